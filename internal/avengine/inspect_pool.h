// The inspection threads every scan shares, so two scans side by side do not take twice the cores.
// A scan hands its files over through a batch, which bounds what it has in flight and lets it wait
// for the rest at its end.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/mutex.h"

namespace veltrane::av::engine {

class InspectBatch {
 public:
  // threads <= 1: each job runs at once on the caller's thread.
  explicit InspectBatch(int threads);
  // Waits for the jobs still running: they use the scan's state.
  ~InspectBatch();
  InspectBatch(const InspectBatch&) = delete;
  InspectBatch& operator=(const InspectBatch&) = delete;

  // Runs job on a pool thread, first waiting while the batch has its fill in flight. The job must
  // not throw.
  void Run(std::function<void()> job);
  void Wait();

 private:
  void finished();

  int threads_;
  int limit_;
  Mutex mu_;
  std::condition_variable cv_;
  int inflight_ GUARDED_BY(mu_) = 0;
};

}  // namespace veltrane::av::engine

#include "internal/avengine/inspect_pool.h"

#include <deque>
#include <thread>

#include "base/mutex.h"
#include "base/task.h"

namespace veltrane::av::engine {
namespace {

// Grows to the largest size asked for and never shrinks; its threads live as long as the process,
// so the pool is never destroyed either.
class pool {
 public:
  void ensure(int threads) {
    MutexLock lk(mu_);
    for (; started_ < threads; ++started_) task::Go("av-inspect", [this] { work(); });
  }
  void push(std::function<void()> job) {
    {
      MutexLock lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lk(mu_);
        cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int started_ GUARDED_BY(mu_) = 0;
};

pool& shared() {
  static pool* p = new pool;
  return *p;
}

}  // namespace

InspectBatch::InspectBatch(int threads) : threads_(threads), limit_(2 * threads) {
  if (threads_ > 1) shared().ensure(threads_);
}

InspectBatch::~InspectBatch() { Wait(); }

void InspectBatch::Run(std::function<void()> job) {
  if (threads_ <= 1) {
    job();
    return;
  }
  {
    MutexLock lk(mu_);
    cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return inflight_ < limit_; });
    ++inflight_;
  }
  shared().push([this, job = std::move(job)] {
    job();
    finished();
  });
}

void InspectBatch::Wait() {
  MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return inflight_ == 0; });
}

void InspectBatch::finished() {
  // Notified under the lock: the batch may be destroyed as soon as its owner sees zero.
  MutexLock lk(mu_);
  --inflight_;
  cv_.notify_all();
}

}  // namespace veltrane::av::engine

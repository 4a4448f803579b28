/*
 * Holds the one process-wide flag that tells whether the background load is running. beginLoad
 * sets it; endLoad clears it and wakes the threads blocked in WaitLoaded. RefuseWhileLoading turns
 * its caller away instead of blocking.
 */
#include "internal/avengine/load.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/mutex.h"

namespace veltrane::av::engine {

namespace {

struct loadGate {
  std::atomic<bool> loading{false};  // read on every lookup: the lock only when it is set
  Mutex mu;
  std::condition_variable done;
};

loadGate& gate() {
  static loadGate g;
  return g;
}

}  // namespace

bool Loading() { return gate().loading.load(std::memory_order_acquire); }

void WaitLoaded() {
  if (!Loading()) return;
  MutexLock lk(gate().mu);
  gate().done.wait(lk.Native(), []() REQUIRES(gate().mu) { return !gate().loading.load(std::memory_order_acquire); });
}

Status RefuseWhileLoading() {
  if (Loading()) return Fail(std::string(kLoadingText));
  return Ok();
}

void beginLoad() {
  MutexLock lk(gate().mu);
  gate().loading.store(true, std::memory_order_release);
}

void endLoad() {
  {
    // Cleared under mu: a waiter that has just seen the flag set but does not sleep yet would
    // otherwise miss the wake-up.
    MutexLock lk(gate().mu);
    gate().loading.store(false, std::memory_order_release);
  }
  gate().done.notify_all();
}

}  // namespace veltrane::av::engine

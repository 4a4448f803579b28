// A value computed once per short interval and shared by every caller in it. A caller that finds
// the value older than the interval computes it again (single flight): callers arriving meanwhile
// take the previous value, or wait for that one result when there is none yet. So a host table read
// by 200 clients at once is read once, and no client waits for the walk but the one that makes it;
// a value handed out is at most the interval and one computation old.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"

namespace veltrane {

template <class T>
class SharedSnapshot {
 public:
  SharedSnapshot(std::chrono::nanoseconds maxAge, std::function<T()> compute)
      : maxAge_(maxAge), compute_(std::move(compute)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  // The value of a computation that ended at most maxAge ago, the previous one while the next is
  // being computed, or the first one.
  std::shared_ptr<const T> Get() {
    MutexLock lk(mu_);
    if (value_ && (computing_ || fresh())) return value_;
    if (computing_) {
      uint64_t flight = flights_;
      ++waiting_;
      done_.wait(lk.Native(), [&]() REQUIRES(mu_) { return flights_ != flight; });
      --waiting_;
      if (value_) return value_;  // else that flight threw: this caller computes
    }
    computing_ = true;
    lk.Unlock();
    std::shared_ptr<const T> v;
    try {
      v = std::make_shared<const T>(compute_());
    } catch (...) {
      lk.Lock();
      computing_ = false;
      ++flights_;
      done_.notify_all();
      throw;
    }
    lk.Lock();
    value_ = v;
    at_ = clock::Now();
    computing_ = false;
    ++flights_;
    ++computed_;
    done_.notify_all();
    return v;
  }

  // Computations finished so far (tests).
  uint64_t Computed() {
    MutexLock lk(mu_);
    return computed_;
  }

  // Callers waiting for the computation in progress (tests).
  size_t Waiting() {
    MutexLock lk(mu_);
    return waiting_;
  }

  // Tests: the next Get computes afresh.
  void Reset() {
    MutexLock lk(mu_);
    value_.reset();
  }

 private:
  bool fresh() const REQUIRES(mu_) {
    auto age = clock::Now().Sub(at_);
    return age >= std::chrono::nanoseconds::zero() && age < maxAge_;  // a clock set back counts as old
  }

  const std::chrono::nanoseconds maxAge_;
  const std::function<T()> compute_;
  Mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<const T> value_ GUARDED_BY(mu_);
  Time at_ GUARDED_BY(mu_);
  bool computing_ GUARDED_BY(mu_) = false;
  uint64_t flights_ GUARDED_BY(mu_) = 0;   // computations ended, thrown ones too
  uint64_t computed_ GUARDED_BY(mu_) = 0;  // computations that gave a value
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace veltrane

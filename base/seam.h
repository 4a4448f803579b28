// A seam tests swap: the value (most often a function) that stands in for the real thing, held by
// the package in its .cpp. Only a Scoped object changes it, and the value before comes back at the
// end of that scope, so no test leaves its stand-in behind for the next one.
#pragma once

#include <atomic>
#include <utility>

#include "base/mutex.h"

namespace veltrane {

template <class T>
class Seam {
 public:
  // A copy, so the caller may use it without holding the lock. Without a stand-in this costs one
  // atomic load: seams sit on paths that run per file.
  T Get() const {
    if (!set_.load(std::memory_order_acquire)) return T{};
    MutexLock lk(mu_);
    return value_;
  }

  class Scoped {
   public:
    Scoped(Seam& s, T v) : seam_(s), previous_(s.exchange(std::move(v))) {}
    ~Scoped() { seam_.exchange(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    // A new stand-in until the end of this scope.
    void Set(T v) { seam_.exchange(std::move(v)); }

   private:
    Seam& seam_;
    T previous_;
  };

 private:
  T exchange(T v) {
    MutexLock lk(mu_);
    T old = std::exchange(value_, std::move(v));
    set_.store(static_cast<bool>(value_), std::memory_order_release);
    return old;
  }

  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
  std::atomic<bool> set_{false};
};

}  // namespace veltrane

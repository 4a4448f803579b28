// A value start-up puts in place once for the life of the program (the chat service a package
// calls): set through a plain setter and read under a mutex, so a task started earlier sees either
// nothing or the whole value. Tests stand in through a Seam beside it (base/seam.h), not through this.
#pragma once

#include <utility>

#include "base/mutex.h"

namespace veltrane {

template <class T>
class Wiring {
 public:
  void Set(T v) {
    MutexLock lk(mu_);
    value_ = std::move(v);
  }
  // A copy, so the caller may use it without holding the lock.
  T Get() const {
    MutexLock lk(mu_);
    return value_;
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace veltrane

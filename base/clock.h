// The program's only source of "now", sleeps, time-outs and tickers. Tests install a FakeClock so
// that a two-minute budget or a day of 30-second ticks runs in milliseconds; code under test never
// knows which clock it has.
//
// Every wait takes a stop token and returns promptly when it is stopped, under either clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"

namespace veltrane::clock {

Time Now();
// False when stopped before the time was up.
bool Sleep(std::chrono::nanoseconds d, std::stop_token st = {});
bool SleepUntil(Time deadline, std::stop_token st = {});

namespace detail {
bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Time deadline,
               std::stop_token st, bool (*pred)(void*), void* ctx);
}

// Waits on cv (lk held) until pred() holds, the deadline passes on the installed clock, or st is
// stopped. Returns pred() as seen last: false means a time-out or a stop (ask st which).
// The code that makes pred true must change its state under lk's mutex and notify cv.
template <class Pred>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Time deadline,
               std::stop_token st, Pred pred) {
  // pred runs with lk held, inside waitUntil, where the analysis cannot follow it.
  return detail::waitUntil(
      cv, lk, deadline, std::move(st),
      [](void* p) NO_THREAD_SAFETY_ANALYSIS { return static_cast<bool>((*static_cast<Pred*>(p))()); }, &pred);
}

template <class Pred>
bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds d,
             std::stop_token st, Pred pred) {
  return WaitUntil(cv, lk, Now().Add(d), std::move(st), std::move(pred));
}

// Ticks every period, the first one period after construction. A loop that falls behind skips
// the ticks it missed rather than running them back to back. Owned by one loop.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  // False when stopped.
  bool Wait(std::stop_token st = {});
  // A new period; the next tick comes one period from now.
  void Reset(std::chrono::nanoseconds period);

 private:
  std::chrono::nanoseconds period_;
  Time next_;
};

// A clock that moves only when told. Sleepers and waiters register with it; moving it wakes those
// whose deadline has come. Thread-safe. End its scope and stop the code using it before destroying it.
class FakeClock {
 public:
  explicit FakeClock(Time start);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock();

  // The fake time, shown in the local zone like the real clock's.
  Time Now() const;
  void Advance(std::chrono::nanoseconds d);
  // Moves to t (backwards too) and wakes whoever is due.
  void Set(Time t);
  // When on, every new sleep or wait moves the clock straight to its deadline, and turning it on
  // releases those already waiting. Waits for an event therefore time out at once: use manual
  // mode for those.
  void SetAutoAdvance(bool on);
  // Sleeps and time-bounded waits now pending.
  size_t Sleepers() const;
  // Blocks (in real time, at most realTimeout) until at least n are pending.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds realTimeout) const;

 private:
  friend bool detail::waitUntil(std::condition_variable_any&, std::unique_lock<std::mutex>&, Time,
                                std::stop_token, bool (*)(void*), void*);
  struct Timer {
    Time deadline;
    std::stop_source wake;
  };
  uint64_t addTimer(Time deadline, std::stop_source wake);
  void removeTimer(uint64_t id);
  // Moves to t and takes out the timers now due, for the caller to wake once it lets go of mu_.
  std::vector<std::stop_source> moveTo(Time t) REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable added_;
  Time now_ GUARDED_BY(mu_);
  bool auto_ GUARDED_BY(mu_) = false;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Timer> timers_ GUARDED_BY(mu_);
};

// Makes c the clock of the whole process for the life of the object; the clock installed before
// (the real one at first) comes back at its end, so scopes nest.
class ScopedClock {
 public:
  explicit ScopedClock(FakeClock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  FakeClock* previous_;
};

}  // namespace veltrane::clock

#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace veltrane::clock {

namespace {

std::atomic<FakeClock*> installed{nullptr};

// A real wait is cut into pieces no longer than this, so that a far deadline cannot overflow
// the steady clock's arithmetic.
constexpr std::chrono::nanoseconds kMaxRealWait = std::chrono::hours(24 * 365);

bool never(void*) { return false; }

// Outside the clock's lock: waking runs the waiters' callbacks, which take their condition
// variables' locks.
void wakeAll(std::vector<std::stop_source>& due) {
  for (auto& s : due) s.request_stop();
}

}  // namespace

ScopedClock::ScopedClock(FakeClock& c) : previous_(installed.exchange(&c)) {}
ScopedClock::~ScopedClock() { installed.store(previous_); }

Time Now() {
  if (FakeClock* f = installed.load()) return f->Now();
  return Time::FromSys(std::chrono::system_clock::now());
}

namespace detail {

bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Time deadline,
               std::stop_token st, bool (*pred)(void*), void* ctx) {
  auto p = [&] { return pred(ctx); };
  if (FakeClock* f = installed.load()) {
    // The fake clock ends the wait by stopping a token of its own; the condition variable's
    // stop-token wait then wakes without a lost notification, and its callback is gone before we
    // return, so the clock never touches cv afterwards.
    std::stop_source wake;
    std::stop_callback relay(st, [&wake] { wake.request_stop(); });
    uint64_t id = f->addTimer(deadline, wake);
    bool r = cv.wait(lk, wake.get_token(), p);
    f->removeTimer(id);
    return r;
  }
  for (;;) {
    if (p()) return true;
    if (st.stop_requested()) return false;
    auto left = deadline.Sub(Now());
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Wall time is re-read after each piece, so a stretched or jumped clock only lengthens a wait.
    if (cv.wait_for(lk, st, std::min(left, kMaxRealWait), p)) return true;
  }
}

}  // namespace detail

bool SleepUntil(Time deadline, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  detail::waitUntil(cv, lk, deadline, st, never, nullptr);
  return !st.stop_requested();
}

bool Sleep(std::chrono::nanoseconds d, std::stop_token st) { return SleepUntil(Now().Add(d), std::move(st)); }

// ---- Ticker -----------------------------------------------------------------------------------

Ticker::Ticker(std::chrono::nanoseconds period) { Reset(period); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  period_ = std::max(period, std::chrono::nanoseconds(1));
  next_ = Now().Add(period_);
}

bool Ticker::Wait(std::stop_token st) {
  if (!SleepUntil(next_, st)) return false;
  Time now = Now();
  next_ = next_.Add(period_);
  if (!next_.After(now)) next_ = next_.Add(period_ * (now.Sub(next_) / period_ + 1));
  return true;
}

// ---- FakeClock --------------------------------------------------------------------------------

FakeClock::FakeClock(Time start) : now_(start) {}

FakeClock::~FakeClock() {
  FakeClock* self = this;
  installed.compare_exchange_strong(self, nullptr);
}

// Local, as the real clock's times are, so texts made under test read as in production.
Time FakeClock::Now() const {
  MutexLock lk(mu_);
  return now_.Local();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  auto due = moveTo(now_.Add(d));
  lk.Unlock();
  wakeAll(due);
}

void FakeClock::Set(Time t) {
  MutexLock lk(mu_);
  auto due = moveTo(t);
  lk.Unlock();
  wakeAll(due);
}

void FakeClock::SetAutoAdvance(bool on) {
  MutexLock lk(mu_);
  auto_ = on;
  if (!on || timers_.empty()) return;
  // Whoever already sleeps would otherwise wait for a manual move that the test no longer makes.
  Time latest = now_;
  for (const auto& [id, t] : timers_) latest = std::max(latest, t.deadline);
  auto due = moveTo(latest);
  lk.Unlock();
  wakeAll(due);
}

size_t FakeClock::Sleepers() const {
  MutexLock lk(mu_);
  return timers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds realTimeout) const {
  MutexLock lk(mu_);
  return added_.wait_for(lk.Native(), realTimeout, [&]() REQUIRES(mu_) { return timers_.size() >= n; });
}

uint64_t FakeClock::addTimer(Time deadline, std::stop_source wake) {
  MutexLock lk(mu_);
  if (!deadline.After(now_)) {
    lk.Unlock();
    wake.request_stop();
    return 0;
  }
  uint64_t id = nextId_++;
  timers_.emplace(id, Timer{deadline, std::move(wake)});
  added_.notify_all();
  if (auto_) {
    auto due = moveTo(deadline);
    lk.Unlock();
    wakeAll(due);
  }
  return id;
}

void FakeClock::removeTimer(uint64_t id) {
  MutexLock lk(mu_);
  timers_.erase(id);
}

std::vector<std::stop_source> FakeClock::moveTo(Time t) {
  now_ = t;
  std::vector<std::stop_source> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.deadline.After(now_)) {
      ++it;
      continue;
    }
    due.push_back(std::move(it->second.wake));
    it = timers_.erase(it);
  }
  return due;
}

}  // namespace veltrane::clock

/*
 * Checks sleeps, waits and tickers, mostly on a fake clock that is installed for the whole process
 * and moved by hand or by auto-advance. A helper thread's wait must be registered before the clock
 * moves, so tests block on WaitForSleepers first; an earlier Advance would only push the thread's
 * own deadline later and leave it asleep. A result of -1 means the thread has not finished, and
 * final values are read after a join. The last test runs wholly on the real clock.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace veltrane::clock {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kStart = Time::Date(2024, 5, 1, 12, 0, 0, 0, Time::Zone::kUTC);
constexpr milliseconds kRealLimit(10'000);  // only ever reached when a wake-up is lost

// Members are built in order and destroyed in reverse: fake_ exists before use_ installs it, and
// use_ brings back the former clock before fake_ goes.
class Fake : public ::testing::Test {
 protected:
  FakeClock fake_{kStart};
  ScopedClock use_{fake_};
};

TEST_F(Fake, SleepEndsExactlyWhenTheClockReachesItsDeadline) {
  EXPECT_EQ(Now(), kStart);
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = Sleep(seconds(120)); });
  ASSERT_TRUE(fake_.WaitForSleepers(1, kRealLimit));

  // 119 of the 120 seconds pass. Advance takes due timers out before it returns, so a count of 1
  // proves the sleep is still pending; result alone might just be late.
  fake_.Advance(seconds(119));
  EXPECT_EQ(fake_.Sleepers(), 1u);
  EXPECT_EQ(result.load(), -1);

  fake_.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(fake_.Sleepers(), 0u);
  EXPECT_EQ(Now(), kStart.Add(seconds(120)));
}

TEST_F(Fake, StopTokenEndsSleepEarly) {
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = Sleep(hours(1), st); });
  ASSERT_TRUE(fake_.WaitForSleepers(1, kRealLimit));
  // Nothing moves the clock here, so only the stop can end the sleep: false is stored as 0.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Now(), kStart);
  EXPECT_EQ(fake_.Sleepers(), 0u);

  // With the token stopped beforehand Sleep must not wait at all, as no other thread would move
  // the clock for this one.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(Sleep(seconds(1), stopped.get_token()));
  EXPECT_TRUE(Sleep(seconds(0)));  // nothing to wait for
  EXPECT_TRUE(SleepUntil(kStart.Add(seconds(-5))));
}

// The event-or-time-out pattern every long wait in the program uses.
struct Mailbox {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  // 1: event, 0: time-out, 2: stopped.
  int Await(Time deadline, std::stop_token st) {
    std::unique_lock lk(mu);
    // An event wins over a stop: the token is asked only when ready was last seen false.
    if (WaitUntil(cv, lk, deadline, st, [&] { return ready; })) return 1;
    return st.stop_requested() ? 2 : 0;
  }
  void Post() {
    {
      // ready changes under mu so that a waiter cannot test it, miss the change and then sleep
      // through the notify.
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_all();
  }
};

TEST_F(Fake, WaitUntilEndsOnEventTimeoutOrStop) {
  // Starts a waiter with the given budget, does `act` once it waits, and returns how it ended.
  auto await = [&](std::chrono::nanoseconds budget, auto act) {
    Mailbox box;
    std::atomic<int> r{-1};
    std::jthread waiter([&](std::stop_token st) { r = box.Await(Now().Add(budget), st); });
    // The waiter of the round before was joined, so a count of 1 can only be this one.
    EXPECT_TRUE(fake_.WaitForSleepers(1, kRealLimit));
    act(box, waiter);
    waiter.join();
    return r.load();
  };
  EXPECT_EQ(await(seconds(120), [](Mailbox& b, std::jthread&) { b.Post(); }), 1);
  EXPECT_EQ(Now(), kStart);
  EXPECT_EQ(await(seconds(120), [&](Mailbox&, std::jthread&) { fake_.Advance(seconds(120)); }), 0);
  EXPECT_EQ(await(hours(1), [](Mailbox&, std::jthread& w) { w.request_stop(); }), 2);

  // An event already there, or a deadline already past, returns at once.
  Mailbox box;
  box.ready = true;
  // The event is looked at before the deadline, so even one a second past gives 1; without the
  // event, a deadline equal to now is already a time-out.
  EXPECT_EQ(box.Await(Now().Add(seconds(-1)), {}), 1);
  box.ready = false;
  EXPECT_EQ(box.Await(Now(), {}), 0);
}

TEST_F(Fake, AdvanceWakesManyWaitersInDeadlineOrderOnly) {
  std::atomic<int> done{0};
  std::vector<std::jthread> ts;
  for (int i = 1; i <= 3; i++) {
    ts.emplace_back([&, i] {
      Sleep(seconds(10 * i));
      done++;
    });
  }
  ASSERT_TRUE(fake_.WaitForSleepers(3, kRealLimit));
  // The deadlines are 10, 20 and 30 s, so at 25 s two are due. Joining those two settles done at 2
  // before it is read.
  fake_.Advance(seconds(25));
  ts[0].join();
  ts[1].join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(fake_.Sleepers(), 1u);
  fake_.Set(kStart.Add(hours(1)));
  ts[2].join();
  EXPECT_EQ(done.load(), 3);
}

TEST_F(Fake, AutoAdvanceRunsADayOfTicksAtOnce) {
  fake_.SetAutoAdvance(true);
  Ticker tick(seconds(30));
  int n = 0;
  while (Now().Before(kStart.Add(hours(24)))) {
    ASSERT_TRUE(tick.Wait());
    n++;
  }
  // A day is 86,400 s, or 2,880 ticks of 30 s; the last lands on the 24-hour mark, where Before
  // turns false.
  EXPECT_EQ(n, 24 * 60 * 2);
  EXPECT_EQ(Now(), kStart.Add(hours(24)));
}

TEST_F(Fake, TickerSkipsTicksItMissed) {
  Ticker tick(seconds(10));
  fake_.Advance(seconds(35));
  ASSERT_TRUE(tick.Wait());  // the 10 s tick is overdue: at once
  std::atomic<int> r{-1};
  std::jthread loop([&] { r = tick.Wait(); });
  ASSERT_TRUE(fake_.WaitForSleepers(1, kRealLimit));
  fake_.Advance(seconds(4));  // 39 s: the 20 s and 30 s ticks are gone, the next is at 40 s
  EXPECT_EQ(r.load(), -1);
  fake_.Advance(seconds(1));
  loop.join();
  EXPECT_EQ(r.load(), 1);
}

TEST_F(Fake, TurningOnAutoAdvanceReleasesSleepersAlreadyWaiting) {
  std::jthread sleeper([] { Sleep(hours(5)); });
  ASSERT_TRUE(fake_.WaitForSleepers(1, kRealLimit));
  // The switch alone carries the clock to the pending 5-hour deadline.
  fake_.SetAutoAdvance(true);
  sleeper.join();
  EXPECT_EQ(Now(), kStart.Add(hours(5)));
}

TEST(FakeClock, WaitForSleepersGivesUpAfterItsRealTimeout) {
  FakeClock fake(kStart);
  // This fake is not installed, so no sleep registers with it and the 1 ms of real time runs out.
  EXPECT_FALSE(fake.WaitForSleepers(1, milliseconds(1)));
}

TEST(FakeClock, ScopesNestAndEachEndBringsBackTheClockBefore) {
  const Time later = kStart.Add(hours(5));
  {
    FakeClock outer(kStart);
    ScopedClock useOuter(outer);
    {
      FakeClock inner(later);
      ScopedClock useInner(inner);
      EXPECT_EQ(Now(), later);
    }
    EXPECT_EQ(Now(), kStart);
  }
  EXPECT_TRUE(Now().After(Time::Date(2020, 1, 1, 0, 0, 0, 0, Time::Zone::kUTC)));
}

TEST(RealClock, StopInterruptsALongSleepAndAWait) {
  std::atomic<int> slept{-1};
  std::jthread sleeper([&](std::stop_token st) { slept = Sleep(hours(1), st); });
  // No registration is awaited: a stop made before the sleep begins must end it too.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(slept.load(), 0);

  Mailbox box;
  std::atomic<int> r{-1};
  std::jthread waiter([&](std::stop_token st) { r = box.Await(Now().Add(hours(1)), st); });
  // Post may run before or after the wait starts; ready stays true, so either order gives 1.
  box.Post();
  waiter.join();
  EXPECT_EQ(r.load(), 1);

  EXPECT_TRUE(Sleep(milliseconds(1)));
  EXPECT_EQ(box.Await(Now().Add(milliseconds(-1)), {}), 1);
  box.ready = false;
  EXPECT_EQ(box.Await(Now().Add(milliseconds(1)), {}), 0);
}

}  // namespace
}  // namespace veltrane::clock

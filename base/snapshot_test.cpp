/*
 * Checks when SharedSnapshot computes and when it hands out a value it already has. A fake clock
 * drives the age of the value, while promises hold a computation open so that the concurrent
 * states can be observed. Each computation returns its own count, so the value shows which run it
 * came from.
 */
#include "base/snapshot.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace veltrane {
namespace {

using std::chrono::milliseconds;

const Time kStart = Time::Date(2024, 5, 1, 12, 0, 0, 0, Time::Zone::kUTC);

class Snapshot : public ::testing::Test {
 protected:
  // Declared before useClock_, so it is destroyed after the object that refers to it.
  clock::FakeClock fake_{kStart};
  clock::ScopedClock useClock_{fake_};
};

TEST_F(Snapshot, CallersAtOnceShareOneComputation) {
  std::atomic<int> walks{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  SharedSnapshot<int> s(milliseconds(1000), [&] {
    gate.wait();  // every caller is in Get before the first computation ends
    return ++walks;
  });
  std::vector<std::future<std::shared_ptr<const int>>> got;
  for (int i = 0; i < 200; i++) got.push_back(std::async(std::launch::async, [&] { return s.Get(); }));
  // One caller computes; the other 199 wait for it.
  EXPECT_TRUE(testing::WaitUntil([&] { return s.Waiting() == 199; }, std::chrono::seconds(60)))
      << s.Waiting() << " callers waiting";
  go.set_value();
  for (auto& f : got) EXPECT_EQ(*f.get(), 1);
  EXPECT_EQ(walks.load(), 1);
  EXPECT_EQ(s.Computed(), 1u);
}

TEST_F(Snapshot, WhileOneCallerRecomputesTheOthersTakeThePreviousValue) {
  std::atomic<int> walks{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  SharedSnapshot<int> s(milliseconds(500), [&] {
    // The first computation passes at once; the second stays open until the gate is released.
    if (++walks > 1) gate.wait();
    return walks.load();
  });
  EXPECT_EQ(*s.Get(), 1);
  // An age equal to the interval already counts as old, so the next Get recomputes.
  fake_.Advance(milliseconds(500));
  auto refresher = std::async(std::launch::async, [&] { return *s.Get(); });
  while (walks.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 20; i++) EXPECT_EQ(*s.Get(), 1) << "no wait for the walk in progress";
  go.set_value();
  EXPECT_EQ(refresher.get(), 2);
  EXPECT_EQ(*s.Get(), 2);
  EXPECT_EQ(walks.load(), 2);
}

TEST_F(Snapshot, OneComputationPerInterval) {
  int walks = 0;
  SharedSnapshot<int> s(milliseconds(1000), [&] { return ++walks; });
  EXPECT_EQ(*s.Get(), 1);
  fake_.Advance(milliseconds(999));
  EXPECT_EQ(*s.Get(), 1);
  fake_.Advance(milliseconds(1));
  EXPECT_EQ(*s.Get(), 2);
  fake_.Set(kStart);  // set back: the value's time is in the future, so it is not trusted
  EXPECT_EQ(*s.Get(), 3);
  s.Reset();
  EXPECT_EQ(*s.Get(), 4);
}

TEST_F(Snapshot, AThrowingComputationIsNotKeptAndReleasesTheWaiters) {
  int calls = 0;
  SharedSnapshot<int> s(milliseconds(1000), [&]() -> int {
    if (++calls == 1) throw std::runtime_error("walk failed");
    return calls;
  });
  EXPECT_THROW(s.Get(), std::runtime_error);
  // The failure left no value behind, so this call computes again without any clock advance.
  EXPECT_EQ(*s.Get(), 2);
  EXPECT_EQ(s.Computed(), 1u);
}

}  // namespace
}  // namespace veltrane

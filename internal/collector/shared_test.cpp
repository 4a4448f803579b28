/*
 * Checks that concurrent and repeated callers share one computation per interval, by comparing the
 * walk counter before and after. The fixture supplies fifty fake processes and a clock that moves
 * only when told to. The snapshots are statics that outlive a fixture, so they are reset on both
 * sides of each test.
 */
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/collector/collector.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"

namespace veltrane::collector {
namespace {

class Shared : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  testing::FakeProc t;
  clock::FakeClock fake{Time::FromUnix(1700000000 + 1000)};
  std::optional<clock::ScopedClock> useClock_;
  void SetUp() override {
    useClock_.emplace(fake);
    // Memory grows with the pid, which fixes the expected order: 149 first, then 148 and 147.
    for (int32_t pid = 100; pid < 150; pid++) {
      m.Write(R"(C:\Apps\p.exe)");
      t.Add({.pid = pid, .exe = m.Host(R"(C:\Apps\p.exe)"), .rssPages = static_cast<uint64_t>(pid) * 256});
    }
    ResetSharedForTest();
  }
  void TearDown() override {
    ResetSharedForTest();
  }
};

TEST_F(Shared, ManyCallersAtOnceWalkTheTableOnce) {
  uint64_t before = SharedWalksForTest();
  std::vector<std::future<size_t>> got;
  for (int i = 0; i < 100; i++) {
    got.push_back(std::async(std::launch::async, [i] {
      auto p = SharedTopProcesses(i % 2 ? 7 : -1);
      return p ? p->size() : 0;
    }));
  }
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[i].get(), i % 2 ? 7u : 50u);
  EXPECT_EQ(SharedWalksForTest() - before, 1u);
}

TEST_F(Shared, TheCutIsTheLargestFirstAndANewIntervalWalksAgain) {
  auto a = SharedTopProcesses(3);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].pid, 149);
  EXPECT_EQ((*a)[2].pid, 147);
  uint64_t walks = SharedWalksForTest();
  // 1000000 pages against 149 * 256 = 38144, so pid 900 must lead once a new walk runs.
  t.Add({.pid = 900, .exe = m.Host(R"(C:\Apps\p.exe)"), .rssPages = 1000000});
  EXPECT_EQ((*SharedTopProcesses(1))[0].pid, 149) << "within the interval: the shared walk";
  fake.Advance(kSharedFor);
  EXPECT_EQ((*SharedTopProcesses(1))[0].pid, 900);
  EXPECT_EQ(SharedWalksForTest(), walks + 1);
}

TEST_F(Shared, OverviewSharedTooWithItsTopProcesses) {
  uint64_t before = SharedWalksForTest();
  Overview a = SharedOverview(), b = SharedOverview();
  ASSERT_TRUE(a.topProcs && b.topProcs);
  EXPECT_EQ(a.topProcs->size(), b.topProcs->size());
  // Both snapshots' counters are summed, so one walk also shows that building the overview leaves
  // the shared process list uncomputed.
  EXPECT_EQ(SharedWalksForTest() - before, 1u);
}

}  // namespace
}  // namespace veltrane::collector

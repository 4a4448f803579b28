/*
 * Checks what status, scans, store jobs and own additions do while the store load is pending and
 * after it ends. HeldLoad blocks the loading task on a future, and a test calls release() to let
 * it go on.
 */
#include "internal/avengine/load.h"

#include <future>

#include <gmock/gmock.h>

#include "base/digest.h"
#include "internal/av/status.h"
#include "internal/av/test_engine.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/own.h"
#include "internal/avengine/scan.h"

namespace veltrane::av {
namespace {

constexpr std::string_view kBad = "this file's digest is in the bootstrap store";

// The engine started with StartInit while its store load is held until release().
class HeldLoad : public FullEngineTest {
 protected:
  // The files and the hook must be in place before StartInit, whose task calls the hook and then
  // reads the stores.
  HeldLoad() {
    ResetForTest();
    engine::detail::ResetScans();
    m_.Write(R"(D:\x\bad.bin)", kBad);
    m_.Write(R"(C:\eng\hashes.tsv)",
             fmt::format("s\t{}\t{}\tTest.Held\t\n", SHA256Hex(kBad), kBad.size()));
    // The future is shared because std::function needs a copyable callable.
    hold_.emplace([f = held_.get_future().share()] { f.wait(); });
    StartInit();
  }
  // Releasing comes first, or WaitLoaded would never return. The hook stays until the load has
  // ended.
  ~HeldLoad() override {
    release();
    engine::WaitLoaded();
    hold_.reset();
    engine::detail::ResetScans();
  }
  // A second set_value would throw, and the destructor calls this again after a test has.
  void release() {
    if (!released_) held_.set_value();
    released_ = true;
  }
  std::promise<void> held_;
  bool released_ = false;
  std::optional<detail::ScopedLoadHook> hold_;
};

TEST_F(HeldLoad, StatusSaysLoadingThenReadyWithTheStore) {
  Summary s = EngineStatus();
  EXPECT_TRUE(s.loading);
  EXPECT_EQ(s.hashCount, 0);
  EXPECT_GT(s.rules, 0) << "the settings are read before StartInit returns";
  release();
  engine::WaitLoaded();
  s = EngineStatus();
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.hashCount, 1);
}

TEST_F(HeldLoad, AScanWaitsForTheStoreAndFindsWhatItHolds) {
  auto t = engine::StartScan("path", R"(D:\x)");
  ASSERT_TRUE(t) << t.error().text();
  // Waiting for this stage proves that the scan reached the gate before the checks below.
  ASSERT_TRUE(engine::eventually([&] { return engine::GetTask(t->id)->stage == "等待病毒库加载"; }));
  EXPECT_FALSE(engine::GetTask(t->id)->done) << "no result while the store is not there";
  EXPECT_EQ(engine::GetTask(t->id)->scanned, 0);
  release();
  engine::Task done = *engine::detail::WaitTask(t->id);
  EXPECT_EQ(done.stage, "已完成");
  ASSERT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.threats[0].name, "Test.Held");
}

TEST_F(HeldLoad, StoreJobsAreRefusedWithTheReason) {
  auto upd = db::StartDBUpdate();
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().text(), engine::kLoadingText);
  auto imp = db::StartDBImport({R"(C:\x.cvd)"});
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().text(), engine::kLoadingText);
}

TEST_F(HeldLoad, AnOwnEntryAddedDuringTheLoadIsKept) {
  std::string sha = SHA256Hex("own");
  // Runs on its own thread because the call blocks until release().
  auto added = std::async(std::launch::async, [&] { return engine::AddOwnSignature("", sha, 3, "Own.Test", {}); });
  EXPECT_EQ(added.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the add waits: the load would read the file over it";
  release();
  ASSERT_TRUE(added.get());
  engine::WaitLoaded();
  EXPECT_EQ(engine::OwnCount(), 1);
}

// Uses no fixture, so no load is pending.
TEST(LoadGate, WithoutALoadNothingWaits) {
  EXPECT_FALSE(av::engine::Loading());
  engine::WaitLoaded();
  EXPECT_TRUE(engine::RefuseWhileLoading());
}

}  // namespace
}  // namespace veltrane::av

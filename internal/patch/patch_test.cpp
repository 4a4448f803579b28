/*
 * Checks the two parsers on literal replies, then the search, its stored result and the scan
 * trigger with PowerShell replaced by a recorder hook. The Search fixture sets a canned reply and
 * a fake clock, so delays, time-outs and the 20-minute lifetime pass by advancing that clock.
 * Tests of overlapping calls start a search on another thread and wait until it sleeps on the
 * clock before they act. The stored result is process-wide, so the fixture clears it after each
 * test.
 */
#include "internal/patch/patch.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::patch {
namespace {

namespace ex = platform::exec;
using std::chrono::minutes;
using std::chrono::seconds;

// Upper bound for WaitForSleepers, so that a search which does not reach its sleep fails the test
// instead of hanging it.
constexpr std::chrono::seconds kRealLimit{10};

TEST(ParseHotfixes, Outcomes) {
  Status none = parseHotfixes("WARNING: nothing\r\n", "2026-12-01 09:00:00");
  EXPECT_EQ(none.note, "补丁查询失败");
  EXPECT_EQ(none.lastChecked, "2026-12-01 09:00:00");
  EXPECT_FALSE(none.hotfixes);
  EXPECT_EQ(*json::Encode(none),
            R"({"osVersion":"","osBuild":"","hotfixCount":0,"hotfixes":null,"lastChecked":"2026-12-01 09:00:00",)"
            R"("autoUpdate":false,"note":"补丁查询失败"})");

  // The trailing comma leaves a span from "{" to "}" that does not decode, so this reaches the
  // second failure branch and not the first.
  Status bad = parseHotfixes(R"({"osVersion":"Windows",})", "t");
  EXPECT_TRUE(bad.note.starts_with("解析失败: ")) << bad.note;
  // Something must follow the prefix: the decoder's own error text.
  EXPECT_GT(bad.note.size(), std::string_view("解析失败: ").size());
  EXPECT_EQ(bad.osVersion, "");

  const std::string fixes =
      R"("hotfix":[{"id":"KB5032189","description":"Security Update","installed":"2023-11-15"},)"
      R"({"id":"KB5031356","description":"Update","installed":""}])";
  Status off = parseHotfixes("\r\n{\"osVersion\":\"Microsoft Windows 10 专业版 10.0.19045\",\"osBuild\":\"19045\"," +
                                 fixes + ",\"autoUpdateDisabled\":true}\r\n",
                             "t");
  EXPECT_EQ(off.osVersion, "Microsoft Windows 10 专业版 10.0.19045");
  EXPECT_EQ(off.osBuild, "19045");
  EXPECT_EQ(off.hotfixCount, 2);
  ASSERT_TRUE(off.hotfixes);
  EXPECT_EQ((*off.hotfixes)[0].id, "KB5032189");
  EXPECT_FALSE(off.autoUpdate);
  EXPECT_EQ(off.note, "系统自动更新已关闭（NoAutoUpdate=1）。补丁只做提示，不会自动安装。");

  // Without osVersion and osBuild the reply must still decode; autoUpdate starts false, so true
  // here proves that it did.
  Status on = parseHotfixes("{" + fixes + ",\"autoUpdateDisabled\":false}", "t");
  EXPECT_TRUE(on.autoUpdate);
  EXPECT_EQ(on.note, "系统自动更新处于默认状态。");
}

TEST(ParsePending, Outcomes) {
  // The count column is also the expected length of items. The reply that states 9 but lists two
  // updates must give 2, and its sizes 0.04 + 0.06 give 0.1. The last three rows have no complete
  // JSON: the run's error comes first, then the notes for unreadable and for blank output.
  const struct {
    std::string out;
    std::optional<Error> err;
    bool ok;
    int count;
    double sizeMB;
    bool items;
    std::string note;
  } cases[] = {
      {R"({"ok":true,"skipped":true,"count":0,"updates":[],"note":"系统自动更新已被策略关闭"})", {}, true, 0, 0, true,
       "系统自动更新已被策略关闭"},
      {R"({"ok":true,"skipped":true})", {}, true, 0, 0, true, "系统自动更新已关闭，跳过待装更新查询"},
      {R"({"ok":true,"skipped":false,"count":9,"updates":[{"title":"a","kb":"KB1","severity":"Critical","sizeMB":0.04},)"
       R"({"title":"b","kb":"","severity":"","sizeMB":0.06}]})",
       {}, true, 2, 0.1, true, "以下更新只做展示，安装请走系统「设置 → Windows 更新」"},
      {R"({"ok":true,"skipped":false,"count":0,"updates":[]})", {}, true, 0, 0, true, "系统当前没有待装更新"},
      {R"({"ok":false,"error":"Exception from HRESULT: 0x8024402C"})", {}, false, 0, 0, false,
       "Exception from HRESULT: 0x8024402C"},
      {R"({"ok":false})", {}, false, 0, 0, false, "Windows 更新查询失败"},
      {"partial {\"ok\":", Error(std::string(kPendingTimeoutText)), false, 0, 0, false, std::string(kPendingTimeoutText)},
      {"garbage", {}, false, 0, 0, false, "返回内容无法解析"},
      {" \r\n", {}, false, 0, 0, false, "查询失败"},
  };
  for (const auto& c : cases) {
    Pending p = parsePending(c.out, c.err, "2026-12-01 09:00:00");
    EXPECT_EQ(p.ok, c.ok) << c.out;
    EXPECT_EQ(p.count, c.count) << c.out;
    EXPECT_EQ(p.sizeMB, c.sizeMB) << c.out;
    EXPECT_EQ(p.items.has_value(), c.items) << c.out;
    if (p.items) EXPECT_EQ(static_cast<int>(p.items->size()), c.count) << c.out;
    EXPECT_EQ(p.note, c.note) << c.out;
    EXPECT_EQ(p.checked, "2026-12-01 09:00:00");
  }
}

// The pending search on a fake clock; PowerShell answers through the exec hook.
class Search : public ::testing::Test {
 protected:
  // The hook can run on the thread of an async search while the test calls Answer, hence the lock
  // around reply_.
  void SetUp() override {
    useClock_.emplace(clock_);
    rec_ = std::make_unique<ex::Recorder>([this](const ex::Command&) {
      std::lock_guard lk(mu_);
      return reply_;
    });
  }
  // The recorder goes first because its hook captures this fixture. The zero duration restores the
  // normal time-out.
  void TearDown() override {
    rec_.reset();
    detail::SetPendingTimeout({});
    detail::Reset();
  }
  // Replaces the reply for later runs; the delay passes on the fake clock.
  void Answer(std::string out, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(mu_);
    reply_ = ex::HookReply{};
    reply_->out.out = std::move(out);
    reply_->delay = delay;
  }
  size_t Searches() const { return rec_->Commands().size(); }

  testing::FakeMachine m_;
  // Declared before useClock_ so that it is destroyed after it, as the scoped clock was built from
  // this one.
  clock::FakeClock clock_{Time::Date(2026, 12, 1, 9, 0, 0, 0, Time::Zone::kLocal)};
  std::optional<clock::ScopedClock> useClock_;
  std::unique_ptr<ex::Recorder> rec_;

 private:
  std::mutex mu_;
  std::optional<ex::HookReply> reply_;
};

constexpr std::string_view kFound = R"({"ok":true,"skipped":false,"count":1,"updates":[{"title":"a","sizeMB":1.5}]})";
constexpr std::string_view kFailed = R"({"ok":false,"error":"COM failed"})";

TEST_F(Search, ASecondCallerIsAnsweredAtOnceAsBusy) {
  // The 30 seconds stay under the 100-second time-out, so advancing by 30 completes the search.
  Answer(std::string(kFound), seconds(30));
  auto first = std::async(std::launch::async, [] { return SearchPending(); });
  // Once the first search sleeps it has set the busy flag. Without this wait the second call could
  // claim the search itself.
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRealLimit));
  Pending busy = SearchPending();
  EXPECT_TRUE(busy.busy);
  // With nothing stored yet, the busy answer is not ok.
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.note, "上一次查询还没结束");
  EXPECT_EQ(busy.checked, "2026-12-01 09:00:00");
  clock_.Advance(seconds(30));
  Pending done = first.get();
  EXPECT_TRUE(done.ok);
  EXPECT_FALSE(done.busy);
  EXPECT_FALSE(done.cached);

  // With a stored result, the busy answer carries it.
  auto again = std::async(std::launch::async, [] { return SearchPending(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRealLimit));
  Pending busy2 = SearchPending();
  EXPECT_TRUE(busy2.busy);
  EXPECT_TRUE(busy2.cached);
  EXPECT_TRUE(busy2.ok);
  EXPECT_EQ(busy2.count, 1);
  clock_.Advance(seconds(30));
  again.get();
  // The two busy answers started no run of their own.
  EXPECT_EQ(Searches(), 2u);
}

// Success at minute 0, failure at minute 1. At minute 19 the stored failure is returned without a
// run; at minute 20 the strict comparison in PendingCached fails and a third search starts.
TEST_F(Search, AStoredFailureIsReusedWhileTheLastSuccessIsFresh) {
  Answer(std::string(kFound));
  EXPECT_TRUE(PendingCached().ok);
  clock_.Advance(minutes(1));
  Answer(std::string(kFailed));
  EXPECT_FALSE(SearchPending().ok);
  clock_.Advance(minutes(18));  // 19 minutes after the success
  Pending stored = PendingCached();
  EXPECT_FALSE(stored.ok);
  EXPECT_TRUE(stored.cached);
  EXPECT_EQ(stored.note, "COM failed");
  EXPECT_EQ(Searches(), 2u);
  clock_.Advance(minutes(1));  // 20 minutes: stale
  PendingCached();
  EXPECT_EQ(Searches(), 3u);
}

// A failure does not set pendingAt, so PendingCached finds no success to measure from and searches
// again.
TEST_F(Search, WithoutASuccessEveryCallSearches) {
  Answer(std::string(kFailed));
  PendingCached();
  PendingCached();
  EXPECT_EQ(Searches(), 2u);
}

// The skipped reply has ok true, so it starts the 20-minute lifetime just as a found list does.
TEST_F(Search, APolicySkipCountsAsASuccess) {
  Answer(R"({"ok":true,"skipped":true,"count":0,"updates":[],"note":"已被策略关闭"})");
  Pending p = PendingCached();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.count, 0);
  ASSERT_TRUE(p.items);
  EXPECT_TRUE(p.items->empty());
  clock_.Advance(minutes(5));
  EXPECT_TRUE(PendingCached().cached);  // pendingAt was set
  EXPECT_EQ(Searches(), 1u);
}

TEST_F(Search, AHungSearchIsEndedAtItsTimeOut) {
  detail::SetPendingTimeout(seconds(2));
  // The one-hour delay far exceeds the 2-second limit, so advancing by 2 seconds can end the run
  // by time-out alone.
  Answer(std::string(kFound), std::chrono::hours(1));
  auto r = std::async(std::launch::async, [] { return SearchPending(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRealLimit));
  clock_.Advance(seconds(2));
  Pending p = r.get();
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.note, kPendingTimeoutText);
  EXPECT_EQ(rec_->Commands()[0].timeout, seconds(2));
  Answer(std::string(kFound));
  // The new reply has no delay. A busy answer here would mean that the timed-out search had left
  // its flag set.
  EXPECT_FALSE(SearchPending().busy);  // the hung search is over
}

TEST(TriggerScan, OutputAndError) {
  testing::FakeMachine m;
  // Runs before the recorder exists, on a fake machine without PowerShell. The run has no output,
  // so the message is the error alone, without " | ".
  ScanOutcome failed = TriggerScan();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "启动 powershell 失败：本机没有 Windows PowerShell");
  ex::Recorder rec([](const ex::Command&) {
    ex::HookReply r;
    r.out.out = "已触发更新扫描（不会自动安装）\r\n";
    return std::optional(r);
  });
  ScanOutcome done = TriggerScan();
  EXPECT_TRUE(done.ok);
  // A successful run's output is returned untrimmed, line ending included.
  EXPECT_EQ(done.message, "已触发更新扫描（不会自动安装）\r\n");
  EXPECT_NE(rec.Commands()[0].args.back().find("UsoClient StartScan"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::patch

/*
 * Checks the Defender front on a fake machine with a fake clock and a recorder that answers for
 * the programs it starts. A test sets the replies, calls the package, then compares the result
 * with the commands the recorder kept. Replies can carry a delay, so moving the clock decides when
 * a command ends and whether a status is reused, shared, given up or read again. The package keeps
 * its cache and scan state for the whole process, so the fixture resets both after each test.
 */
#include "internal/guard/guard.h"

#include <cstdlib>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::guard {
namespace {

namespace ex = platform::exec;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Bounds each wait for a thread to go to sleep on the fake clock, so a thread that does not get
// there fails the test instead of hanging it.
constexpr std::chrono::seconds kRealLimit{10};
// The first of the two Program Files places. It is found because InstallTool writes no Platform
// folder, which would be preferred.
constexpr std::string_view kTool = R"(C:\Program Files\Windows Defender\MpCmdRun.exe)";

// The query's reply as PowerShell 5.1 prints it, with its warning first and a prompt after.
std::string queryOut(std::string_view sig = "1.403.1200.0") {
  // Braces are doubled because fmt takes single ones as placeholders; the one {} receives sig. The
  // blanks around sig and mode check the trimming, and the text on both sides checks that
  // parseQuery cuts the object out.
  return fmt::format(
      "WARNING: The Get-MpThreatDetection cmdlet is slow on this build.\r\n"
      R"({{"ok":true,"rt":true,"av":true,"as":false,"sig":" {} ","sigAt":"\/Date(1700000000000)\/","age":3,)"
      R"("tamper":true,"mode":" Normal ","qs":"","qe":"2024/3/5 10:20:30","threats":null}})"
      "\r\nPS C:\\> \r\n",
      sig);
}

// Runs in UTC+8 on a fake machine and a fake clock; PowerShell and MpCmdRun answer through the
// exec hook with the replies the test sets (an unset one starts for real, and fails here).
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before it is overwritten, so that TearDown can put the process's own zone back.
    if (const char* tz = getenv("TZ")) savedTZ_ = tz;
    // POSIX counts the offset westward, so CST-8 is UTC+8: 1700000000000 ms is 22:13 UTC on 14
    // November 2023 and shows as 06:13 on the 15th.
    setenv("TZ", "CST-8", 1);
    tzset();
    // Built from local fields, so the zone must be set first. The scan times in the tests count
    // from this 09:00:00.
    clock_ = std::make_unique<clock::FakeClock>(Time::Date(2026, 12, 1, 9, 0, 0, 0, Time::Zone::kLocal));
    useClock_.emplace(*clock_);
    // A scan runs in the background while the test changes replies, so the hook takes the same
    // lock as the setters. Whatever is neither PowerShell nor MpCmdRun gets open_.
    rec_ = std::make_unique<ex::Recorder>([this](const ex::Command& c) -> std::optional<ex::HookReply> {
      std::lock_guard lk(mu_);
      if (c.program == "powershell") return query_;
      if (c.program.ends_with("MpCmdRun.exe")) return tool_;
      return open_;
    });
  }
  void TearDown() override {
    clock_->SetAutoAdvance(true);  // lets a scan still sleeping end
    // Comes before the recorder goes: it waits for a running scan, so no scan is left to call a
    // hook that reads this fixture's members.
    detail::Reset();
    rec_.reset();
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Replaces the reply for later commands; one already started keeps the copy the hook returned to
  // it.
  void AnswerQuery(std::optional<ex::HookReply> r) {
    std::lock_guard lk(mu_);
    query_ = std::move(r);
  }
  void AnswerTool(std::optional<ex::HookReply> r) {
    std::lock_guard lk(mu_);
    tool_ = std::move(r);
  }
  void AnswerOpen(std::optional<ex::HookReply> r) {
    std::lock_guard lk(mu_);
    open_ = std::move(r);
  }
  // The delay passes on the fake clock, so such a command ends when the test advances the time or
  // switches auto-advance on.
  static ex::HookReply Printed(std::string out, int code = 0, std::chrono::milliseconds delay = {}) {
    ex::HookReply r;
    r.out.out = std::move(out);
    r.out.exitCode = code;
    r.delay = delay;
    return r;
  }
  // A start that fails has no exit code: the scan reports the error's text, the update reports
  // code -1.
  static ex::HookReply NotStarted() {
    ex::HookReply r;
    r.startError = Error("启动 MpCmdRun.exe 失败：拒绝访问。", Errc::kAccessDenied);
    return r;
  }
  // The commands started for a program ("powershell", or a path ending in the name).
  std::vector<ex::Command> Started(std::string_view program) const {
    std::vector<ex::Command> out;
    for (auto& c : rec_->Commands()) {
      if (c.program == program || c.program.ends_with(program)) out.push_back(c);
    }
    return out;
  }
  // Without this file StartQuickScan and UpdateSignature return kNoMpCmdRun, whatever reply is
  // set.
  void InstallTool() { m_.Write(kTool, "MZ"); }

  testing::FakeMachine m_;
  std::unique_ptr<clock::FakeClock> clock_;
  // Declared after clock_, so it is destroyed first and the clock it refers to is still there.
  std::optional<clock::ScopedClock> useClock_;
  std::unique_ptr<ex::Recorder> rec_;

 private:
  // Guards the three replies, which the hook may read on another thread.
  std::mutex mu_;
  std::optional<ex::HookReply> query_, tool_, open_;
  // Empty when TZ was not set at all; TearDown then unsets it rather than leaving an empty value.
  std::optional<std::string> savedTZ_;
};

// What MpCmdRun answers, whether it hangs past its limit, and the text that comes of it.
struct ToolCase {
  ex::HookReply reply;
  // Turns on auto-advance, so that the fake clock runs to the limit by itself.
  bool hangs;
  std::string_view want;
};

// The year limit is tried on both sides: 1599 gives an empty text, 1600 is shown. A text without
// seconds fits none of the layouts and so comes back as it was, which lets an already formatted
// time pass through a second time.
TEST_F(Guard, PrettyTime) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"/Date(1700000000000)/", "2023-11-15 06:13"},  // shown at +08:00
      {" /Date(1700000000999)/ ", "2023-11-15 06:13"},
      {"/Date(1700000000000+0800)/", "2023-11-15 06:13"},  // digits read from the start
      {"/Date(0)/", ""},
      {"/Date(x)/", ""},
      {"/Date()/", ""},
      {"", ""},
      {"   ", ""},
      {"2024-03-05 10:20:30", "2024-03-05 10:20"},
      {"2024/3/5 10:20:30", "2024-03-05 10:20"},
      {"2024/03/15 10:20:30", "2024-03-15 10:20"},
      {"03/05/2024 10:20:30", "2024-03-05 10:20"},
      {"2024-03-05T10:20:30+02:00", "2024-03-05 10:20"},  // in the zone it carries
      {"2024-03-05T10:20:30", "2024-03-05 10:20"},
      {"0001-01-01T00:00:00Z", ""},
      {"1599-12-31 23:59:59", ""},
      {"1600-01-01 00:00:00", "1600-01-01 00:00"},
      {"2024-03-05 10:20", "2024-03-05 10:20"},  // the query's own form, unchanged
      {"  next Tuesday ", "next Tuesday"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyTime(c.in), c.want) << c.in;
}

TEST(Tail, KeepsTheLastMeaningfulLines) {
  // A ruler is known by its first three characters, so "=== end ===" is dropped although it holds
  // a word.
  EXPECT_THAT(tail("Scan starting...\r\n\r\n------\r\n  Scan finished.  \r\n=== end ===\r\n", 8),
              ElementsAre("Scan starting...", "Scan finished."));
  // Ten lines with room for eight: 1 and 2 go, the order of the rest stays.
  EXPECT_THAT(tail("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 8), ElementsAre("3", "4", "5", "6", "7", "8", "9", "10"));
  EXPECT_TRUE(tail("", 8).empty());
  EXPECT_TRUE(tail("\r\n---\n \n", 8).empty());
}

TEST_F(Guard, ParsesTheQueryBetweenItsBraces) {
  Status st = parseQuery(queryOut());
  EXPECT_TRUE(st.available);
  EXPECT_TRUE(st.realTimeOn);
  EXPECT_TRUE(st.antivirusOn);
  // The only false flag in the reply, so a mix-up with one of the others would show here.
  EXPECT_FALSE(st.antiSpywareOn);
  EXPECT_EQ(st.signatureVersion, "1.403.1200.0");
  EXPECT_EQ(st.signatureUpdatedAt, "2023-11-15 06:13");
  EXPECT_EQ(st.signatureAge, 3);
  EXPECT_TRUE(st.tamperProtected);
  EXPECT_EQ(st.runningMode, "Normal");
  // Taken from qe, the end of the scan; qs is empty in this reply.
  EXPECT_EQ(st.lastQuickScan, "2024-03-05 10:20");
  EXPECT_EQ(st.note, kNote);
  // Pins the key names, their order and null for a list that is not set. The note goes out as
  // plain UTF-8, not as escapes.
  auto text = json::Encode(st);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"available":true,"realTimeOn":true,"antivirusOn":true,"antiSpywareOn":false,)"
            R"("signatureVersion":"1.403.1200.0","signatureUpdatedAt":"2023-11-15 06:13","signatureAge":3,)"
            R"("tamperProtected":true,"runningMode":"Normal","lastQuickScan":"2024-03-05 10:20","scanning":false,)"
            R"("scanStartedAt":"","scanFinishedAt":"","scanResult":"","scanLog":null,"threats":null,)"
            R"("note":"防护由系统 Microsoft Defender 提供，本程序不另装引擎"})");
}

TEST_F(Guard, ThreatsWithoutANameAreLeftOut) {
  Status st = parseQuery(
      R"({"ok":true,"threats":[{"name":"Trojan:Win32/Wacatac.B!ml","path":"file:_C:\\a.exe file:_C:\\b.exe",)"
      R"("time":"/Date(1700000000000)/"},{"name":"  ","path":"x","time":""},)"
      R"({"name":"<img src=x>","path":"C:\\<b>","time":"2024-03-05 10:20"}]})");
  ASSERT_TRUE(st.threats);
  // Three entries go in; the one whose name is two blanks is dropped.
  ASSERT_EQ(st.threats->size(), 2u);
  EXPECT_EQ((*st.threats)[0].name, "Trojan:Win32/Wacatac.B!ml");
  EXPECT_EQ((*st.threats)[0].path, R"(file:_C:\a.exe file:_C:\b.exe)");
  EXPECT_EQ((*st.threats)[0].time, "2023-11-15 06:13");
  EXPECT_EQ((*st.threats)[1].name, "<img src=x>");  // kept as text; the pages escape it

  EXPECT_FALSE(parseQuery(R"({"ok":true,"threats":[]})").threats);  // none is null
}

TEST_F(Guard, UnreadableOutputIsUnavailable) {
  // The braces are missing, reversed or unpaired in the first four. Then come broken JSON and an
  // age given as text, which does not decode into an integer. The last one decodes, but ok is
  // false.
  for (std::string_view out : {"", "no json here", "} then {", "{", "{\"ok\":tru}", "{\"ok\":true,\"age\":\"3\"}",
                               "{\"ok\":false,\"sig\":\"1.2\"}"}) {
    Status st = parseQuery(out);
    EXPECT_FALSE(st.available) << out;
    EXPECT_EQ(st.note, kNote) << out;
  }
}

TEST_F(Guard, WithoutPowerShellDefenderIsUnavailableAndAskedEachTime) {
  // No reply is set, so each query tries a PowerShell this machine lacks. An unavailable status is
  // not reused, hence three queries for three calls.
  for (int i = 0; i < 3; i++) {
    Status st = Get();
    EXPECT_FALSE(st.available);
    EXPECT_EQ(st.note, kNote);
  }
  auto q = Started("powershell");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_TRUE(q[0].combineOutput);
  EXPECT_TRUE(q[0].hidden);
  EXPECT_EQ(q[0].timeout, kQueryLimit);
  EXPECT_NE(q[0].args.back().find("Get-MpComputerStatus"), std::string::npos);
}

TEST_F(Guard, AnAvailableStatusIsKeptForTwoMinutes) {
  AnswerQuery(Printed(queryOut()));
  EXPECT_TRUE(Get().available);
  // 119 seconds is still under kCacheFor, which is 120; the two more below make 121 and force a
  // second query.
  clock_->Advance(seconds(119));
  EXPECT_TRUE(Get().available);
  EXPECT_EQ(Started("powershell").size(), 1u);
  clock_->Advance(seconds(2));
  EXPECT_TRUE(Get().available);
  EXPECT_EQ(Started("powershell").size(), 2u);
}

TEST_F(Guard, CallersDuringAQueryShareIt) {
  AnswerQuery(Printed(queryOut(), 0, seconds(5)));
  auto first = std::async(std::launch::async, [] { return Get(); });
  // Only once the first call sleeps inside its query can the second one find a query running.
  ASSERT_TRUE(clock_->WaitForSleepers(1, kRealLimit));
  auto second = std::async(std::launch::async, [] { return Get(); });
  // The second sleeper is the other caller, waiting for the shared result. If the clock moved
  // earlier, that caller could be served from the cache and the test would prove nothing about
  // sharing.
  ASSERT_TRUE(clock_->WaitForSleepers(2, kRealLimit));
  clock_->Advance(seconds(5));
  EXPECT_TRUE(first.get().available);
  EXPECT_TRUE(second.get().available);
  EXPECT_EQ(Started("powershell").size(), 1u);
}

TEST_F(Guard, AHungQueryIsGivenUp) {
  AnswerQuery(Printed(queryOut(), 0, std::chrono::minutes(10)));
  clock_->SetAutoAdvance(true);
  Time before = clock::Now();
  EXPECT_FALSE(Get().available);
  // The reply would take ten minutes; exactly the 60 seconds of the limit have passed on the fake
  // clock.
  EXPECT_EQ(clock::Now().Sub(before), kQueryLimit);
}

TEST_F(Guard, DuringAScanTheOldStatusStaysThenTheNextCallReadsAgain) {
  InstallTool();
  AnswerQuery(Printed(queryOut("1.1")));
  AnswerTool(Printed("Scan starting...\r\n-----\r\nScan finished.\r\n", 0, seconds(300)));
  // Fills the cache first, since during a scan only an available status is reused.
  ASSERT_TRUE(Get().available);

  auto msg = StartQuickScan();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, "已开始快速扫描，通常 1～3 分钟，进度会在这个页面实时更新");
  // The 300 seconds must start at 09:00:00. Moving the clock before the command sleeps would shift
  // the scan's end.
  ASSERT_TRUE(clock_->WaitForSleepers(1, kRealLimit));
  clock_->Advance(seconds(130));  // older than the cache's two minutes
  Status during = Get();
  // Still one query: the status is 130 seconds old, past the limit of 120, but the running scan
  // keeps it in use.
  EXPECT_EQ(Started("powershell").size(), 1u);
  EXPECT_TRUE(during.available);
  EXPECT_TRUE(during.scanning);
  EXPECT_EQ(during.scanStartedAt, "2026-12-01 09:00:00");
  EXPECT_EQ(during.scanResult, "");
  EXPECT_FALSE(during.scanLog);

  auto again = StartQuickScan();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kScanRunning);
  auto update = UpdateSignature();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), kUpdateDuringScan);

  // Has no effect until the package asks again, so seeing 1.2 later proves a fresh read.
  AnswerQuery(Printed(queryOut("1.2")));
  // 130 + 170 = 300 seconds, the scan's whole length, which puts its end at 09:05:00.
  clock_->Advance(seconds(170));
  // Advancing the clock only lets the command end; the scan's thread still needs real time to
  // store its result.
  detail::WaitIdle();
  Status after = Get();
  EXPECT_EQ(Started("powershell").size(), 2u);
  EXPECT_EQ(after.signatureVersion, "1.2");
  EXPECT_FALSE(after.scanning);
  EXPECT_EQ(after.scanStartedAt, "2026-12-01 09:00:00");
  EXPECT_EQ(after.scanFinishedAt, "2026-12-01 09:05:00");
  EXPECT_EQ(after.scanResult, "扫描完成，没有发现威胁");
  EXPECT_THAT(*after.scanLog, ElementsAre("Scan starting...", "Scan finished."));

  auto scans = Started("MpCmdRun.exe");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_THAT(scans[0].args, ElementsAre("-Scan", "-ScanType", "1"));
  EXPECT_TRUE(scans[0].hidden);
  EXPECT_TRUE(scans[0].combineOutput);
  EXPECT_EQ(scans[0].timeout, kScanLimit);
}

TEST_F(Guard, ScanResultTexts) {
  InstallTool();
  const ToolCase cases[] = {
      {Printed("", 0), false, "扫描完成，没有发现威胁"},
      {Printed("", 1), false, "扫描被中止（可能被其他安全软件拦下，或服务未启动）"},
      {Printed("", 2), false, "扫描完成，发现威胁，Defender 已按策略处理"},
      {Printed("", 7), false, "扫描异常结束（退出码 7）"},
      {NotStarted(), false, "扫描启动失败：启动 MpCmdRun.exe 失败：拒绝访问。"},
      {Printed("", 0, std::chrono::hours(5)), true, "扫描超时（1 小时仍未结束），已停止"},
  };
  for (const auto& c : cases) {
    AnswerTool(c.reply);
    // Only the hanging case needs it: five hours are cut off at kScanLimit, one hour. The others
    // have no delay.
    clock_->SetAutoAdvance(c.hangs);
    // Succeeds even when MpCmdRun cannot start, because that failure arrives later in scanResult.
    ASSERT_TRUE(StartQuickScan());
    detail::WaitIdle();
    clock_->SetAutoAdvance(false);
    Status st = Get();
    EXPECT_EQ(st.scanResult, c.want);
    EXPECT_FALSE(st.scanning);
    EXPECT_FALSE(st.scanLog);  // nothing printed
  }
}

TEST_F(Guard, UpdateMessages) {
  InstallTool();
  // The exit code goes before the text: "No update" with code 1 is a failure, while with code 0 it
  // means nothing new, in upper or lower case.
  const ToolCase cases[] = {
      {Printed("Signature update started . . .\r\nService Version: 4.18\r\nNo Update needed\r\n", 0), false,
       "病毒库已是最新，本次没有新版本"},
      {Printed("NO UPDATE", 0), false, "病毒库已是最新，本次没有新版本"},
      {Printed("Signature update finished.\r\n", 0), false, "病毒库更新完成"},
      {Printed("No update\r\n", 1), false, "更新失败：Defender 服务没在运行，或被其他安全软件接管了"},
      {Printed("", 2), false, "更新中断：网络不通或连不上微软更新服务器"},
      {Printed("", 5), false, "更新失败（退出码 5）"},
      {NotStarted(), false, "更新失败（退出码 -1）"},
      {Printed("", 0, std::chrono::hours(1)), true, "更新超时（15 分钟仍未结束），已停止"},
  };
  for (const auto& c : cases) {
    AnswerTool(c.reply);
    clock_->SetAutoAdvance(c.hangs);
    auto msg = UpdateSignature();
    ASSERT_TRUE(msg) << c.want;
    EXPECT_EQ(*msg, c.want);
  }
  auto runs = Started("MpCmdRun.exe");
  ASSERT_FALSE(runs.empty());
  EXPECT_THAT(runs[0].args, ElementsAre("-SignatureUpdate"));
  EXPECT_EQ(runs[0].timeout, kUpdateLimit);
}

TEST_F(Guard, AnUpdateMakesTheNextCallReadAgain) {
  InstallTool();
  AnswerQuery(Printed(queryOut()));
  AnswerTool(Printed("", 0));
  // Fills the cache. The clock stands still afterwards, so only the update can cause the second
  // query.
  Get();
  ASSERT_TRUE(UpdateSignature());
  Get();
  EXPECT_EQ(Started("powershell").size(), 2u);
}

TEST_F(Guard, FindsMpCmdRun) {
  constexpr std::string_view platformDir = R"(C:\ProgramData\Microsoft\Windows Defender\Platform)";
  auto noTool = mpCmdRun();
  ASSERT_FALSE(noTool);
  EXPECT_EQ(noTool.error().text(), kNoMpCmdRun);
  // Both operations pass the search's error on unchanged, where other failures of the tool become
  // messages.
  EXPECT_EQ(StartQuickScan().error().text(), kNoMpCmdRun);
  EXPECT_EQ(UpdateSignature().error().text(), kNoMpCmdRun);

  // Without a Platform folder, the two Program Files folders in order.
  m_.Write(R"(C:\Program Files (x86)\Windows Defender\MpCmdRun.exe)");
  EXPECT_EQ(mpCmdRun().value(), R"(C:\Program Files (x86)\Windows Defender\MpCmdRun.exe)");
  m_.Write(R"(C:\Program Files\Windows Defender\MpCmdRun.exe)");
  // Written later than the x86 copy and still chosen, so the fixed order decides.
  EXPECT_EQ(mpCmdRun().value(), R"(C:\Program Files\Windows Defender\MpCmdRun.exe)");

  // The newest Platform folder that holds the tool; a file or folder named like it does not count.
  m_.Write(fmt::format(R"({}\4.18.2301.6-0\MpCmdRun.exe)", platformDir));
  m_.Write(fmt::format(R"({}\4.18.2302.7-0\MpCmdRun.exe)", platformDir));
  // 2303 is newer than 2302 but holds a folder under the tool's name, and 9999 below is itself a
  // file; both are passed over and 2302 wins.
  m_.Mkdir(fmt::format(R"({}\4.18.2303.1-0\MpCmdRun.exe)", platformDir));
  m_.Write(fmt::format(R"({}\4.18.9999.0-0)", platformDir));
  EXPECT_EQ(mpCmdRun().value(), R"(C:\ProgramData\Microsoft\Windows Defender\Platform\4.18.2302.7-0\MpCmdRun.exe)");
}

TEST_F(Guard, OpensTheThreatPage) {
  AnswerOpen(Printed(""));
  ASSERT_TRUE(OpenSecurityCenter());
  auto cmds = rec_->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, "cmd");
  // The empty argument is the window title that start expects; without it a quoted address could
  // be taken for the title.
  EXPECT_THAT(cmds[0].args, ElementsAre("/c", "start", "", "windowsdefender://threat"));
  EXPECT_TRUE(cmds[0].hidden);

  AnswerOpen(std::nullopt);  // a real start: there is no cmd on this machine
  auto r = OpenSecurityCenter();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("cmd"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace veltrane::guard

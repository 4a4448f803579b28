/*
 * Runs the watch on a fake machine and a fake clock, so drive space, memory and time are what each
 * test sets. The Watch tests call the steps directly, while the ReportLoop tests run the real loop
 * in a thread and move the clock under it. A counter takes the place of the daily scan. The state
 * under test is shared by the whole process, so it is reset before and after each test; Reset
 * followed by Load plays a restart that keeps the files.
 */
#include "internal/watch/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/task.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::watch {
namespace {

namespace fs = platform::fs;
namespace reg = platform::reg;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
// 1 << 30 still fits an int; the 64-bit type is what keeps products such as 200 * kGiB from
// overflowing.
constexpr uint64_t kGiB = 1 << 30;

// A local time in March 2026: at(2, 10, 0) is 2026-03-02 10:00.
Time at(int day, int hour, int min) { return Time::Date(2026, 3, day, hour, min, 0, 0, Time::Zone::kLocal); }

struct Watch : ::testing::Test {
  // The machine starts healthy, with half of C: and half of the memory free, so a test sees only
  // the alerts it provokes.
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.SetDriveSpace('C', 100 * kGiB, 50 * kGiB);
    m.SetMemory({.total = 8 * kGiB, .avail = 4 * kGiB});
    useClock_.emplace(fc);
    detail::Reset();
  }
  void TearDown() override {
    detail::Reset();
  }
  std::vector<Alert> alerts() { return SnapshotNow().alerts; }
  std::optional<Alert> alert(std::string_view key) {
    for (const Alert& a : alerts())
      if (a.key == key) return a;
    return std::nullopt;
  }
  // Reads the file rather than the state, to show what was saved. A missing file and one that does
  // not parse both give an empty list.
  std::vector<Alert> stored() {
    auto body = fs::ReadFile(alertsPath());
    if (!body) return {};
    return parseAlerts(*body).value_or(std::vector<Alert>{});
  }
  bool reportFile(std::string_view day) { return fs::Exists(winpath::Join(reportsDir(), std::string(day) + ".json")); }

  testing::FakeMachine m;
  clock::FakeClock fc{at(2, 10, 0)};
  // Declared after fc, so the fake clock is still there when its use ends.
  std::optional<clock::ScopedClock> useClock_;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> scans = 0;
  // Declared after scans, which its function refers to, and so destroyed before it.
  detail::ScopedDailyScan dailyScan{[this] { ++scans; }};
};

TEST_F(Watch, MemoryAlertAfterFiveLowSamplesClearedByOneAtTheLimit) {
  m.SetMemory({.total = 8 * kGiB, .avail = 400 * kMiB});
  // The streak counts samples and not time: the clock stands still here, yet the fifth sample
  // reports 5 * 30 = 150 seconds.
  for (int i = 0; i < 4; i++) sample();
  EXPECT_TRUE(alerts().empty()) << "four low samples are not enough";
  sample();
  auto a = alert("mem-high");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->level, "warn");
  EXPECT_EQ(a->title, "内存快见底了");
  EXPECT_EQ(a->detail,
            "可用内存只剩 400 MB，已持续约 150 秒（占用 95%，7792 / 8192 MB）。去「内存」页释放一下，或者看看是谁在吃。");
  EXPECT_EQ(a->time, "2026-03-02 10:00:00");
  fc.Advance(30s);
  sample();
  a = alert("mem-high");
  ASSERT_TRUE(a);
  EXPECT_NE(a->detail.find("约 180 秒"), std::string::npos) << a->detail;
  EXPECT_EQ(a->time, "2026-03-02 10:00:30");
  EXPECT_EQ(stored().size(), 1u);

  // Exactly 500 MB is not below the limit, so this one sample sets the streak to 0 and removes the
  // alert from list and file.
  m.SetMemory({.total = 8 * kGiB, .avail = 500 * kMiB});
  sample();
  EXPECT_FALSE(alert("mem-high"));
  EXPECT_TRUE(stored().empty());
  // The last sample ran at 10:00:30; the seconds are cut off.
  EXPECT_EQ(SnapshotNow().lastCheck, "2026-03-02 10:00");
}

TEST_F(Watch, DiskAlertsRiseChangeLevelAndClear) {
  m.AddDrive('D');
  m.SetDriveSpace('D', 200 * kGiB, 100 * kGiB);
  struct {
    char drive;
    uint64_t freeGiB;
    const char* key;
    const char* level;  // "" when the key is gone
    const char* title;
    const char* detail;
  } steps[] = {
      {'C', 8, "disk-C:", "warn", "C 盘空间偏紧", "只剩 8.0 GB（总 100 GB）。先去「清理」页扫一遍白名单垃圾。"},
      {'C', 4, "disk-C:", "critical", "C 盘空间偏紧", "只剩 4.0 GB（总 100 GB）。系统盘低于 5 GB 会开始出各种怪问题。"},
      {'D', 4, "disk-D:", "critical", "D: 盘快满了", "只剩 4.0 GB（总 200 GB）。系统盘低于 5 GB 会开始出各种怪问题。"},
      {'D', 6, "disk-D:", "", "", ""},  // only C: has the 10 GB warning
      {'C', 20, "disk-C:", "", "", ""},
  };
  // The rows build on each other and their order matters: C: at 4 GB shows the title of the 8 GB
  // row before it, because an update keeps the title, while D: starts out critical and gets the
  // critical one.
  for (const auto& s : steps) {
    m.SetDriveSpace(s.drive, s.drive == 'C' ? 100 * kGiB : 200 * kGiB, s.freeGiB * kGiB);
    sample();
    auto a = alert(s.key);
    if (!*s.level) {
      EXPECT_FALSE(a) << s.key << " at " << s.freeGiB;
      continue;
    }
    ASSERT_TRUE(a) << s.key << " at " << s.freeGiB;
    EXPECT_EQ(a->level, s.level) << s.freeGiB;
    EXPECT_EQ(a->title, s.title) << s.freeGiB;
    EXPECT_EQ(a->detail, s.detail) << s.freeGiB;
  }
}

TEST_F(Watch, OneOffDiskCheckRaisesWithTheShortDetailAndClearsNothing) {
  m.AddDrive('D');
  m.SetDriveSpace('C', 100 * kGiB, 9 * kGiB);
  // 3.5 GiB, below the limit of 5 for every drive; the 9 GiB of C: is only below the 10 that
  // applies to C: alone.
  m.SetDriveSpace('D', 200 * kGiB, 3 * kGiB + kGiB / 2);
  // Memory is in fact fine here, so a sample would remove this alert; it is still there after
  // diskCheck.
  push("warn", "mem-high", "内存快见底了", "x");
  diskCheck();
  auto list = alerts();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, "disk-D:") << "newest first";
  EXPECT_EQ(list[0].detail, "只剩 3.5 GB");
  EXPECT_EQ(list[1].key, "disk-C:");
  EXPECT_EQ(list[1].detail, "只剩 9.0 GB");
  EXPECT_EQ(list[2].key, "mem-high");
  sample();  // the sample's longer detail replaces the short one
  EXPECT_EQ(alert("disk-C:")->detail, "只剩 9.0 GB（总 100 GB）。先去「清理」页扫一遍白名单垃圾。");
}

TEST_F(Watch, ListKeepsFortyAcrossARestartAndADamagedFileIsKeptAside) {
  // k0 to k40 are 41 alerts, one over the limit, so k0 is lost.
  for (int i = 0; i < 41; i++) push("warn", "k" + std::to_string(i), "t", "d");
  auto file = stored();
  ASSERT_EQ(file.size(), kMaxAlerts);
  EXPECT_EQ(file.front().key, "k40");
  EXPECT_EQ(file.back().key, "k1") << "the oldest fell out";
  auto body = fs::ReadFile(alertsPath());
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("[\n  {\n    \"key\": \"k40\",")) << "indented by two spaces";

  // Without the reset Load would return at once and the list would still be the one in memory, not
  // the one from the file.
  detail::Reset();
  detail::Load();
  EXPECT_EQ(alerts().size(), kMaxAlerts);
  EXPECT_TRUE(SnapshotNow().watching);

  // Cut off inside its first entry, so nothing can be salvaged from it.
  ASSERT_TRUE(fs::WriteFile(alertsPath(), "[{\"key\": 5"));
  detail::Reset();
  detail::Load();
  EXPECT_TRUE(alerts().empty());
  push("warn", "mem-high", "t", "d");
  ASSERT_EQ(stored().size(), 1u) << "a fresh file at the next change";
  // The damaged one was kept aside, not saved over.
  auto listed = fs::List(R"(C:\h)");
  ASSERT_TRUE(listed);
  std::string aside;
  for (const auto& i : *listed) {
    // Only the start of the name is fixed, so the folder is searched for it.
    if (i.name.starts_with("alerts.json.damaged-")) aside = i.name;
  }
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\h\)") + aside).value_or(""), "[{\"key\": 5");
}

TEST_F(Watch, DismissalHidesForSixHoursAndIsForgottenOnRestart) {
  // C: stays at 4 GiB throughout, so only the dismissal can keep the alert away.
  m.SetDriveSpace('C', 100 * kGiB, 4 * kGiB);
  sample();
  ASSERT_TRUE(alert("disk-C:"));
  Dismiss("disk-C:");
  EXPECT_FALSE(alert("disk-C:"));
  EXPECT_TRUE(stored().empty());
  // 5:59:59 is still less than six hours; one second more makes it equal, and push lets the alert
  // through.
  fc.Advance(6h - 1s);
  sample();
  EXPECT_FALSE(alert("disk-C:")) << "still dismissed";
  fc.Advance(1s);
  sample();
  EXPECT_TRUE(alert("disk-C:")) << "six hours later";

  Dismiss("disk-C:");
  detail::Reset();
  detail::Load();
  sample();
  EXPECT_TRUE(alert("disk-C:")) << "dismissals are not stored";
}

// The report loop on the test clock: it runs at once, then every 60 s.
struct ReportLoop : Watch {
  // The clock is set and the files loaded before the thread starts, since the loop checks at once.
  // Waiting for a sleeper means that first check is over, so a test can look at its results.
  void startAt(Time t) {
    fc.Set(t);
    detail::Load();
    loop = task::Spawn("watch-report-test", reportLoop);
    ASSERT_TRUE(fc.WaitForSleepers(1, 10s));
  }
  // Returns when the loop sleeps again, so that the checks of the new time are done before the
  // test goes on.
  void advance(std::chrono::nanoseconds d) {
    fc.Advance(d);
    ASSERT_TRUE(fc.WaitForSleepers(1, 10s));
  }
  void TearDown() override {
    // Assigning an empty jthread asks the loop to stop and joins it. This has to come before the
    // base resets the state and the clock goes away.
    loop = {};
    Watch::TearDown();
  }
  std::jthread loop;
};

TEST_F(ReportLoop, StartedBeforeNineReportsAtTheFirstCheckAfterIt) {
  startAt(at(2, 8, 30));
  // 8:30 plus 29 minutes is 8:59, a minute short; the next step lands on 9:00 exactly, which
  // counts.
  advance(29min);
  EXPECT_FALSE(reportFile("2026-03-02"));
  EXPECT_EQ(scans, 0);
  advance(1min);
  EXPECT_TRUE(reportFile("2026-03-02"));
  EXPECT_EQ(SnapshotNow().lastReport->at, "2026-03-02 09:00:00");
  EXPECT_EQ(scans, 1);
  advance(1h);
  EXPECT_EQ(scans, 1) << "once a day";
}

TEST_F(ReportLoop, StartedInTheAfternoonWithOnlyYesterdaysReportReportsAtOnce) {
  // Its name is later than the real report's, so it would be taken as the newest if folders were
  // not passed over.
  ASSERT_TRUE(fs::MkdirAll(winpath::Join(reportsDir(), "2026-03-09.json")));  // a folder is no report
  ASSERT_TRUE(fs::WriteFile(winpath::Join(reportsDir(), "2026-03-01.json"), R"({"at":"2026-03-01 09:00:00","summary":"各项正常"})"));
  // Sorts after the dated names, so only the test for ".json" keeps it out.
  ASSERT_TRUE(fs::WriteFile(winpath::Join(reportsDir(), "notes.txt"), "x"));
  detail::Load();
  ASSERT_TRUE(SnapshotNow().lastReport);
  EXPECT_EQ(SnapshotNow().lastReport->at, "2026-03-01 09:00:00");
  // Clears the started mark too, or the Load in startAt would read nothing.
  detail::Reset();

  auto reportFirst = std::make_shared<bool>(false);
  // Replaces the fixture's counter, so it has to count as well. It notes whether the file was
  // there at the moment of the call, which a look afterwards could not tell.
  dailyScan.Set([this, reportFirst] {
    *reportFirst = reportFile("2026-03-02");
    ++scans;
  });
  startAt(at(2, 15, 0));
  EXPECT_TRUE(reportFile("2026-03-02"));
  EXPECT_EQ(scans, 1);
  EXPECT_TRUE(*reportFirst) << "the report is written before the scan is asked for";
  advance(1min);
  EXPECT_EQ(scans, 1);
}

TEST_F(ReportLoop, ADamagedReportOfTodayLoadsAsNoneAndIsReplaced) {
  ASSERT_TRUE(fs::MkdirAll(reportsDir()));
  const std::string today = winpath::Join(reportsDir(), "2026-03-02.json");
  // The name is today's but the text breaks off. The day is taken from the name only after the
  // text has parsed, so today still counts as open.
  ASSERT_TRUE(fs::WriteFile(today, R"({"at": "2026-03-02 09:00:00", "summ)"));
  detail::Load();
  EXPECT_FALSE(SnapshotNow().lastReport);
  detail::Reset();

  startAt(at(2, 15, 0));
  ASSERT_TRUE(SnapshotNow().lastReport);
  EXPECT_EQ(SnapshotNow().lastReport->at, "2026-03-02 15:00:00");
  auto body = fs::ReadFile(today);
  ASSERT_TRUE(body);
  EXPECT_TRUE(parseReport(*body)) << *body;
  EXPECT_EQ(scans, 1);
}

TEST_F(ReportLoop, ImmediateCheckInTheMorningCountsForTheDay) {
  fc.Set(at(2, 8, 0));
  Report r = RunReportNow();
  EXPECT_EQ(r.at, "2026-03-02 08:00:00");
  EXPECT_TRUE(reportFile("2026-03-02"));
  EXPECT_EQ(SnapshotNow().nextRun, "2026-03-02 09:00");
  // Load finds the 8:00 report on disk, so at 9:01 the check sees today as done and asks for no
  // scan.
  startAt(at(2, 8, 59));
  advance(2min);
  EXPECT_EQ(scans, 0) << "no scan that day";
  EXPECT_EQ(SnapshotNow().lastReport->at, "2026-03-02 08:00:00") << "no second report";
  EXPECT_EQ(SnapshotNow().nextRun, "2026-03-03 09:00");
  // 9:01 on the third: the stored day differs from the date, so report and scan both run.
  advance(24h);
  EXPECT_EQ(scans, 1) << "the next day";
}

TEST_F(Watch, ReportFiguresAndNotes) {
  auto run = reg::OpenKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", reg::AllAccess);
  ASSERT_TRUE(run);
  // Exactly 12 startup entries bring no note; the thirteenth added below does.
  for (int i = 0; i < 12; i++) ASSERT_TRUE(run->SetStringValue("app" + std::to_string(i), R"(C:\a.exe)"));
  Report r = runReport();
  EXPECT_EQ(r.startups, 12);
  EXPECT_EQ(r.signatureAge, 0) << "Defender cannot be read here";
  EXPECT_EQ(r.diskCFreeGB, 50);
  EXPECT_EQ(r.diskCPercent, 50);
  EXPECT_EQ(r.memTotalMB, 8192u);
  EXPECT_EQ(r.summary, "各项正常");

  ASSERT_TRUE(run->SetStringValue("app12", R"(C:\a.exe)"));
  // 7 of 8 GiB used is 87.5%, over the 80 for the memory note.
  m.SetMemory({.total = 8 * kGiB, .avail = kGiB});
  m.SetDriveSpace('C', 100 * kGiB, 9 * kGiB);
  r = runReport();
  EXPECT_EQ(r.summary, "内存偏高 · C 盘偏紧 · 开机启动项偏多");

  // The clock has not moved, so both reports belong to the same day and share one file name.
  auto body = fs::ReadFile(winpath::Join(reportsDir(), "2026-03-02.json"));
  ASSERT_TRUE(body);
  EXPECT_EQ(parseReport(*body)->summary, r.summary) << "a second report of the day replaces the file";
  EXPECT_TRUE(body->starts_with("{\n  \"at\": \"2026-03-02 10:00:00\",\n  \"cpuPercent\":"));

  // Without a C: drive the free space stays 0, which is below 10 but must not bring the note on a
  // tight drive.
  m.mutableProfile().drives.clear();
  m.Apply();
  r = runReport();
  EXPECT_EQ(r.diskCFreeGB, 0) << "no C: drive";
  EXPECT_EQ(r.summary, "内存偏高 · 开机启动项偏多");
}

}  // namespace
}  // namespace veltrane::watch

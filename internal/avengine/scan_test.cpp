/*
 * Drives real scans over a fake machine's folders and checks the finished task record, the history
 * file, the activity log and the requests sent to a fake backend. Most tests lay out files, start
 * a scan through the run helper, which blocks until the background task is done, and compare
 * counts and findings. Planted marker texts matched by extra rules decide each score, so 60, 100
 * or 40 is known in advance. The fixtures build on each other: Scan sets up rules and an empty
 * task list, History adds ready-made records, Cloud adds a login and a backend. Tasks, the file
 * limit and the thread count are process-wide state, so the fixture resets them around every test.
 */
#include "internal/avengine/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/http.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/test_engine.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"
#include "internal/ti/ti.h"
#include "testing/fake_backend.h"

namespace veltrane::av::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Texts the extra rules of these tests look for, each with its score.
constexpr std::string_view kRulesJSON = R"([
  {"id":"t60","name":"六十","value":"zzmark-sixty","score":60},
  {"id":"t100","name":"一百","value":"zzmark-hundred","score":100},
  {"id":"t40","name":"四十","value":"zzmark-forty","score":40}
])";

// Base fixture of the scan tests. Its tests count on task ids starting at av1, on the default file
// limit and on the default pool size.
class Scan : public EngineTest {
 protected:
  Scan() {
    // The rules file has to exist before loadRules, because the engine was already started by the
    // base class without these three rules.
    m_.Write(R"(C:\eng\rules.json)", kRulesJSON);
    loadRules();
    detail::ResetScans();
  }
  // A test may leave with a lowered file limit or a fixed thread count; zero puts both defaults
  // back, so the next test does not inherit them.
  ~Scan() override {
    detail::SetMaxFiles(0);
    detail::SetInspectThreads(0);
    detail::ResetScans();
  }
  // Starts a scan and waits for its end.
  Task run(std::string_view mode, std::string_view path = "") {
    auto t = StartScan(mode, path);
    // A refused start fails the test here but yields an empty Task, so the caller's checks still
    // run. Past this point the id was just issued, which is why the result of WaitTask is
    // dereferenced without a check.
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    if (!t) return {};
    return *detail::WaitTask(t->id);
  }
  std::vector<std::string> paths(const Task& t) {
    std::vector<std::string> out;
    for (const Finding& f : t.threats) out.push_back(f.path);
    return out;
  }
  // truncate gives a file its exact length without writing the content, so the 64 MiB cases stay
  // cheap. A failed ASSERT leaves only this helper, not the calling test.
  void sized(std::string_view path, off_t size) {
    m_.Write(path);
    ASSERT_EQ(::truncate(m_.Host(path).c_str(), size), 0);
  }
};

// The directory is given in full, without a drive, and in mixed case with a dot and a trailing
// backslash. Each spelling must exclude the same files, leaving keep.txt as the one counted.
TEST_F(Scan, TheDataDirectoryIsNeverCountedHoweverItIsNamed) {
  for (std::string dir : {R"(C:\s\eng)", R"(\s\eng)", R"(c:\S\.\ENG\)"}) {
    SCOPED_TRACE(dir);
    m_.SetEnv("VELTRANE_AV_DIR", dir);
    // The marker would score 100 if this file were inspected, so an entry into the data directory
    // shows up as a finding as well as a wrong count.
    m_.Write(R"(C:\s\eng\quarantine\q1.bin)", "zzmark-hundred");
    m_.Write(R"(C:\s\eng\sub\x.exe)", "MZ");
    m_.Write(R"(C:\s\keep.txt)", "plain");
    EXPECT_EQ(run("path", R"(C:\s)").scanned, 1);
    // Starting inside the data directory is accepted, not refused: the task runs to its end and
    // counts nothing, even when the root is a single file.
    for (std::string_view root : {R"(C:\s\eng)", R"(C:\s\eng\sub)", R"(C:\s\eng\quarantine\q1.bin)"}) {
      Task t = run("path", root);
      EXPECT_EQ(t.scanned, 0) << root;
      EXPECT_THAT(t.threats, IsEmpty());
    }
  }
  // The same folder reached through a second mapping.
  m_.SetEnv("VELTRANE_AV_DIR", R"(C:\s\eng)");
  // X: leads to the same host folder, so the paths share no text with the configured directory. A
  // comparison of path strings alone would count the files under eng here.
  m_.Mount(R"(X:\)", m_.Host(R"(C:\s)"));
  EXPECT_EQ(run("path", R"(X:\)").scanned, 1);
  EXPECT_EQ(run("path", R"(X:\eng)").scanned, 0);
}

// The two counted files are ok.exe and bad.exe. An allowed folder drops out of the walk with
// everything below it, while an allowed file still adds to the count and merely yields no finding.
TEST_F(Scan, AllowedFoldersAreSkippedAndAllowedFilesCountedWithoutFinding) {
  m_.Write(R"(C:\s\trusted\a.exe)", "zzmark-hundred");
  m_.Write(R"(C:\s\trusted\deep\b.exe)", "zzmark-hundred");
  m_.Write(R"(C:\s\ok.exe)", "zzmark-hundred");
  m_.Write(R"(C:\s\bad.exe)", "zzmark-hundred");
  ASSERT_TRUE(AllowAdd(R"(C:\s\trusted)", ""));
  ASSERT_TRUE(AllowAdd(R"(C:\s\ok.exe)", ""));
  Task t = run("path", R"(C:\s)");
  EXPECT_EQ(t.scanned, 2);
  EXPECT_THAT(paths(t), ElementsAre(R"(C:\s\bad.exe)"));
  // The allowance also holds when the root is the allowed folder itself or lies deeper inside it.
  EXPECT_EQ(run("path", R"(C:\s\trusted)").scanned, 0);
  EXPECT_EQ(run("path", R"(C:\s\trusted\deep)").scanned, 0);
}

TEST_F(Scan, LinksSpecialAndEmptyFilesAreNotCounted) {
  m_.Write(R"(C:\s\real.txt)", "zzmark-hundred");
  m_.Write(R"(C:\s\empty.exe)", "");
  m_.Write(R"(C:\elsewhere\x.exe)", "zzmark-hundred");
  // Each link target outside this name carries the marker or is endless, so following one would
  // change the count, add a finding or hang the scan.
  ASSERT_EQ(::symlink(m_.Host(R"(C:\s\real.txt)").c_str(), m_.Host(R"(C:\s\link.txt)").c_str()), 0);
  ASSERT_EQ(::symlink(m_.Host(R"(C:\elsewhere)").c_str(), m_.Host(R"(C:\s\dirlink)").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", m_.Host(R"(C:\s\zero.exe)").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the walk has to pass it
  // over by type before any read.
  ASSERT_EQ(::mkfifo(m_.Host(R"(C:\s\fifo.exe)").c_str(), 0644), 0);
  Task t = run("path", R"(C:\s)");
  EXPECT_EQ(t.scanned, 1);
  EXPECT_THAT(paths(t), ElementsAre(R"(C:\s\real.txt)"));
  // A link as root is not followed either.
  EXPECT_EQ(run("path", R"(C:\s\dirlink)").scanned, 0);
  EXPECT_EQ(run("path", R"(C:\s\link.txt)").scanned, 0);
  // A file root takes no filter: empty, it still counts once.
  EXPECT_EQ(run("path", R"(C:\s\empty.exe)").scanned, 1);
}

// quarantineRefusal is filled during the scan: empty means the file could be taken, otherwise it
// holds the reason shown to the user.
TEST_F(Scan, AFindingSaysWhetherTheQuarantineWouldTakeIt) {
  const std::string roots[] = {
      R"(C:\Users\u\Downloads)",
      R"(C:\Users\u\Desktop)",
      R"(C:\Users\u\Documents)",
      R"(C:\Users\u\AppData\Local\Temp)",
      R"(C:\Users\u\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)",
      R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Startup)",
      R"(C:\Windows\Temp)",
  };
  for (const std::string& r : roots) m_.Write(r + R"(\x.exe)", "zzmark-hundred");
  Task q = run("quick");
  // One finding per folder proves that all seven quick-scan folders were walked; without this
  // check the loop below could pass over a short list.
  ASSERT_EQ(q.threats.size(), std::size(roots));
  for (const Finding& f : q.threats) EXPECT_EQ(f.quarantineRefusal, "") << f.path;

  m_.Write(R"(C:\Program Files\X\app.exe)", "zzmark-hundred");
  m_.Write(R"(C:\ProgramData\dropper\x.exe)", "zzmark-hundred");
  Task p = run("path", R"(C:\Program Files\X)");
  ASSERT_EQ(p.threats.size(), 1u);
  EXPECT_EQ(p.threats[0].quarantineRefusal, R"(「C:\Program Files\X\app.exe」位于受保护的位置 C:\Program Files（程序安装目录）之内，不能隔离)");
  // The field goes into the JSON when it has a text and is left out when empty, so a reader must
  // treat its absence as no refusal.
  EXPECT_THAT(json::Encode(p.threats[0]).value(), ::testing::HasSubstr("quarantineRefusal"));
  Task d = run("path", R"(C:\ProgramData\dropper)");
  ASSERT_EQ(d.threats.size(), 1u);
  EXPECT_EQ(d.threats[0].quarantineRefusal, "");
  EXPECT_THAT(json::Encode(d.threats[0]).value(), ::testing::Not(::testing::HasSubstr("quarantineRefusal")));
}

// Entries under /proc are generated by the kernel and do not behave like stored files, so even a
// root that is such a mount gives a count of zero.
TEST_F(Scan, NoPseudoFileSystemIsEntered) {
  m_.Mount(R"(P:\)", "/proc");
  EXPECT_EQ(run("path", R"(P:\)").scanned, 0);
}

// Quick mode counts max.exe at exactly 64 MiB and run.BAT, whose extension matches despite its
// case. It leaves out over.exe, one byte larger, and note.txt, which has no risky extension. Path
// mode counts all four and so finds the marker in note.txt.
TEST_F(Scan, QuickModeTakesRiskyFilesUpTo64MiBAndPathModeEverything) {
  const std::string dl = R"(C:\Users\u\Downloads\)";
  sized(dl + "max.exe", quickMax);
  sized(dl + "over.exe", quickMax + 1);
  m_.Write(dl + "note.txt", "zzmark-hundred");
  m_.Write(dl + "run.BAT", "echo");
  Task q = run("quick");
  EXPECT_EQ(q.mode, "quick");
  EXPECT_EQ(q.scanned, 2);
  EXPECT_THAT(paths(q), IsEmpty());

  Task p = run("path", dl);
  EXPECT_EQ(p.scanned, 4);
  EXPECT_THAT(paths(p), ElementsAre(dl + "note.txt"));
}

// Four starts succeed and take av1 to av4. The mode is trimmed and compared without case, and an
// unknown one such as "full" falls back to the quick folders, ignoring the path given with it.
TEST_F(Scan, StartPicksTheModeAndRefusesWhatItCannotScan) {
  m_.Write(R"(C:\s\a.txt)", "x");
  m_.Write(R"(C:\Users\u\Desktop\a.exe)", "x");
  struct {
    std::string mode, path, wantMode, wantRoot;
  } ok[] = {
      {" CUSTOM ", R"(C:\s)", "path", R"(C:\s)"},
      {"Path", R"(C:\s\a.txt)", "path", R"(C:\s\a.txt)"},
      {"full", R"(C:\s)", "quick", ""},
      {"", "", "quick", ""},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.mode);
    auto t = StartScan(c.mode, c.path);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->mode, c.wantMode);
    if (!c.wantRoot.empty()) {
      EXPECT_EQ(t->root, c.wantRoot);
    }
    EXPECT_FALSE(t->started.IsZero());
    // Waiting here keeps the scans from overlapping, and none is still running when the
    // environment is changed further down.
    detail::WaitTask(t->id);
  }
  EXPECT_EQ(GetTask("av4")->id, "av4");
  EXPECT_FALSE(GetTask("av5"));
  EXPECT_FALSE(GetTask("nope"));

  auto noPath = StartScan("path", "  ");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().text(), "请先选择要扫描的目录");
  // The message repeats the path as it was passed, with its trailing blank.
  auto missing = StartScan("custom", R"(C:\s\gone )");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(路径不存在：C:\s\gone )");
  // The user and ProgramData folders are located through these two variables; with both gone
  // nothing is left to scan, and the quick start is refused instead of ending with zero files.
  m_.UnsetEnv("USERPROFILE");
  m_.UnsetEnv("PROGRAMDATA");
  auto none = StartScan("quick", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "没找到可扫描的位置");
  EXPECT_FALSE(GetTask("av5")) << "a refused start creates no task";
}

// The limit covers the whole task, not each root: Downloads uses up four of the five, Desktop adds
// one, and the remaining files are not counted.
TEST_F(Scan, TheLimitStopsEveryLaterRoot) {
  for (std::string_view dir : {"Downloads", "Desktop"})
    for (int i = 0; i < 4; ++i) m_.Write(fmt::format(R"(C:\Users\u\{}\f{}.exe)", dir, i), "x");
  detail::SetMaxFiles(5);
  Task t = run("quick");
  EXPECT_TRUE(t.root.starts_with(R"(C:\Users\u\Downloads | C:\Users\u\Desktop | )")) << t.root;
  EXPECT_EQ(t.scanned, 5);
}

// The files are named so that walk order gives 60, 100, 40, which makes the final order 100, 60,
// 40 proof of the sort. The score of 100 counts as a threat, 60 and 40 as suspicious.
TEST_F(Scan, FindingsEndByScoreAndTheResultNamesThem) {
  m_.Write(R"(C:\s\a.txt)", "zzmark-sixty");
  m_.Write(R"(C:\s\b.txt)", "zzmark-hundred");
  m_.Write(R"(C:\s\c.txt)", "zzmark-forty");
  std::optional<Task> before;
  // The hook runs inside the scan just before the cloud step and copies the record. Reading the
  // copy after run is sound because run waits for the task to finish.
  detail::ScopedEnrichHook hook([&](const std::string& id) { before = GetTask(id); });
  Task t = run("path", R"(C:\s)");
  std::vector<int> scores;
  for (const Finding& f : t.threats) scores.push_back(f.score);
  EXPECT_THAT(scores, ElementsAre(100, 60, 40));
  EXPECT_EQ(t.stage, "已完成");
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.current, "");
  EXPECT_EQ(t.error, "");
  // The fake clock stands still unless advanced, so the end time can be compared exactly.
  EXPECT_EQ(t.ended, clk_.Now());
  const std::string result = "扫描 3 个文件，发现 1 个威胁、2 个可疑";
  EXPECT_EQ(LastScan(), std::make_pair(clk_.Now(), result));
  auto hist = LoadHistory(1);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].result, result);
  EXPECT_EQ(hist[0].malware, 1);
  EXPECT_EQ(hist[0].suspicious, 2);
  EXPECT_EQ(hist[0].mode, "path");
  EXPECT_EQ(hist[0].root, R"(C:\s)");

  // The copy handed out before the end is not the record: the pool adds findings as they come.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->stage, "扫描中");
  EXPECT_EQ(before->current, R"(C:\s\c.txt)");
  EXPECT_FALSE(before->done);
  std::vector<std::string> names;
  for (const Finding& f : before->threats) names.push_back(winpath::Base(f.path));
  // All three findings are present by the cloud step, so the pool has finished by then. Their
  // order is left open because it depends on which inspection ended first.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.txt", "b.txt", "c.txt"));
}

// The stage moves on with the first admitted file, not with the start of the walk. An empty file
// is filtered out, so the record goes from preparing straight to finished, and the last result is
// still set.
TEST_F(Scan, AScanWithoutFilesStaysPreparingUntilItEnds) {
  m_.Write(R"(C:\s\empty.exe)", "");
  std::optional<Task> before;
  detail::ScopedEnrichHook hook([&](const std::string& id) { before = GetTask(id); });
  Task t = run("path", R"(C:\s)");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->stage, "准备中");
  EXPECT_THAT(before->threats, IsEmpty());
  EXPECT_EQ(t.stage, "已完成");
  EXPECT_EQ(t.scanned, 0);
  EXPECT_EQ(LastScan().second, "扫描 0 个文件，没有发现威胁");
  auto j = nlohmann::json::parse(*json::Encode(t));
  EXPECT_TRUE(j["threats"].is_array()) << "an empty list, never null";
}

// Findings arrive in a different order with each pool size, and many share a score, so the sort
// must settle ties the same way each time. The five texts fall on 12 files each; the 12 plain ones
// give no finding, which leaves 48.
TEST_F(Scan, AnyPoolSizeGivesTheSameRecord) {
  const char* marks[] = {"zzmark-sixty", "zzmark-hundred", "zzmark-forty", "plain", "zzmark-sixty zzmark-forty"};
  for (int i = 0; i < 60; ++i)
    m_.Write(fmt::format(R"(C:\s\d{}\f{:02}.txt)", i % 4, i), marks[i % std::size(marks)]);
  auto record = [&](int threads) {
    detail::SetInspectThreads(threads);
    Task t = run("path", R"(C:\s)");
    // The id grows with every scan and the times belong to the run, so they are cleared before the
    // records are compared as text.
    t.id.clear();
    t.started = t.ended = Time{};
    return *json::Encode(t);
  };
  std::string one = record(1);
  EXPECT_EQ(record(8), one);
  EXPECT_EQ(record(3), one);
  EXPECT_EQ(nlohmann::json::parse(one)["threats"].size(), 48u);
}

// An exception in the background task must end as a failed record that waiters can see, not escape
// its thread. Neither the history nor the last-scan values change, so a failed scan does not pass
// for a finished one.
TEST_F(Scan, AWalkThatFaultsFailsTheTaskAndWritesNoHistory) {
  m_.Write(R"(C:\s\a.txt)", "x");
  detail::ScopedWalkHook hook([](const std::string& p) {
    if (p.ends_with("a.txt")) throw std::runtime_error("walk broke");
  });
  Task t = run("path", R"(C:\s)");
  EXPECT_EQ(t.stage, "扫描失败");
  EXPECT_EQ(t.error, "walk broke");
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.ended, clk_.Now());
  EXPECT_THAT(LoadHistory(0), IsEmpty());
  EXPECT_TRUE(LastScan().first.IsZero());
}

class History : public Scan {
 protected:
  // The root is left empty and the counts of malware and suspicious files stay at zero; the number
  // n in scanned tells the records apart.
  ScanRecord rec(int n) {
    return {.time = clk_.Now(), .mode = "quick", .scanned = n, .result = fmt::format("扫描 {} 个文件，没有发现威胁", n)};
  }
};

// The 301st append pushes out record 1, so the newest is 301 and the oldest still kept is 2.
TEST_F(History, KeepsTheNewest300) {
  for (int i = 1; i <= 301; ++i) appendScanHistory(rec(i));
  std::string body = read(historyPath());
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 300);
  EXPECT_TRUE(body.starts_with(R"({"time":")"));
  auto newest = LoadHistory(300);
  ASSERT_EQ(newest.size(), 300u);
  EXPECT_EQ(newest.front().scanned, 301);
  EXPECT_EQ(newest.back().scanned, 2);
  EXPECT_EQ(body.find("\"root\""), std::string::npos) << "an empty root is left out";
}

TEST_F(History, LoadsNewestFirstPastBadLines) {
  for (int i = 1; i <= 30; ++i) {
    appendScanHistory(rec(i));
    // Three kinds of line are slipped in after record 25: one that does not decode, blank ones,
    // and one that decodes but has no time. The next append already reads the file back for
    // trimming, so it meets them before LoadHistory does.
    if (i == 25) platform::fs::AppendFile(historyPath(), "{broken\n\n  \n{\"mode\":\"quick\"}\n");
  }
  auto got = LoadHistory(0);
  // Zero asks for the default of 20, which is records 30 down to 11. The inserted lines take up no
  // places: index 5 is still record 25.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].scanned, 30);
  EXPECT_EQ(got[5].scanned, 25);
  EXPECT_EQ(got[19].scanned, 11);
  EXPECT_THAT(LoadHistory(-1).size(), 20u);
  EXPECT_EQ(LoadHistory(2).size(), 2u);
  EXPECT_TRUE(HistoryDamage()) << "the bad line is kept aside";
}

TEST_F(History, TheAutoScanSwitch) {
  EXPECT_FALSE(LoadAutoScan());
  ASSERT_TRUE(SetAutoScan(true));
  EXPECT_EQ(read(autoScanPath()), R"({"enabled":true})");
  EXPECT_TRUE(LoadAutoScan());
  ASSERT_TRUE(SetAutoScan(false));
  EXPECT_FALSE(LoadAutoScan());
  // A string in place of the boolean does not decode, and the switch then reads as off, as it does
  // for a missing file.
  m_.Write(R"(C:\eng\autoscan.json)", R"({"enabled":"yes"})");
  EXPECT_FALSE(LoadAutoScan());
}

// The wait is measured from the last history record. At 19 h 59 min nothing starts and no task
// exists; one minute later, at exactly 20 hours, a scan does. The scan that ran then starts the
// wait again.
TEST_F(History, DailyAutoScanWaitsTwentyHoursAfterAnyScan) {
  m_.Write(R"(C:\Users\u\Downloads\a.exe)", "x");
  EXPECT_FALSE(DailyAutoScan()) << "off, even without history";
  ASSERT_TRUE(SetAutoScan(true));
  appendScanHistory(rec(1));
  clk_.Advance(19h + 59min);
  EXPECT_FALSE(DailyAutoScan());
  EXPECT_FALSE(GetTask("av1"));
  clk_.Advance(1min);
  EXPECT_TRUE(DailyAutoScan());
  auto t = detail::WaitTask("av1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mode, "quick");
  EXPECT_EQ(t->scanned, 1);
  EXPECT_FALSE(DailyAutoScan()) << "the scan just written counts";

  clk_.Advance(20h);
  m_.UnsetEnv("USERPROFILE");
  m_.UnsetEnv("PROGRAMDATA");
  // The 20 hours have passed and the switch is on, so the missing folders alone make this call
  // return false.
  EXPECT_FALSE(DailyAutoScan()) << "no quick-scan folder";

  // The scan it started left the line a scan from the page leaves; the ones it let be left none.
  std::vector<std::string> lines;
  for (const actlog::Entry& e : actlog::Load(0)) lines.push_back(e.kind + "|" + e.text);
  EXPECT_THAT(lines, ::testing::ElementsAre("扫描|快速扫描", "设置|巡检后自动快扫：true"));
}

// A logged-in user and the fake device backend answering reports and verdicts.
class Cloud : public Scan {
 protected:
  // The certificate and base address of the fake backend are set before the API and reporting
  // state is reset, so nothing kept from an earlier test is used. Of the two files, eicar.com
  // counts as malware and odd.txt, with 60, as suspicious.
  Cloud() {
    m_.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(be.CAFile());
    guardapi::SetBase(be.URL());
    guardapi::detail::Reset();
    ti::detail::Reset();
    EXPECT_TRUE(secure::SaveToken("tok-1"));
    be.Answer(kReport, 200, R"({"code":0,"data":{"accepted":1}})");
    m_.Write(R"(C:\s\eicar.com)", eicarText());
    m_.Write(R"(C:\s\odd.txt)", "zzmark-sixty");
  }
  // The address and certificate are cleared while the backend is still alive, since members are
  // destroyed only after this body has run.
  ~Cloud() override {
    ti::detail::Reset();
    guardapi::detail::Reset();
    guardapi::SetBase("");
    http::SetTestCA("");
  }
  static constexpr std::string_view kReport = "/api/v1/sample/report";
  static constexpr std::string_view kVerdicts = "/api/v1/sample/verdicts";
  testing::FakeBackend be;
};

// The answer is matched to a finding by its hash. Sorting puts eicar.com first, so index 0 gets
// the verdict, while odd.txt, which the answer does not name, keeps empty cloud fields.
TEST_F(Cloud, VerdictsFillTheCloudFields) {
  std::string sum = SHA256Hex(eicarText());
  be.Answer(kVerdicts, 200,
            R"({"code":0,"data":{"items":[{"sha256":")" + sum +
                R"(","verdict":"malicious","risk_score":90,"virus_name":"EICAR","queued":true}]}})");
  Task t = run("path", R"(C:\s)");
  ASSERT_EQ(t.threats.size(), 2u);
  const Finding& f = t.threats[0];
  EXPECT_EQ(f.sha256, sum);
  EXPECT_EQ(f.cloudVerdict, "malicious");
  EXPECT_EQ(f.cloudRisk, 90);
  EXPECT_EQ(f.cloudName, "EICAR");
  EXPECT_TRUE(f.cloudQueued);
  EXPECT_EQ(t.threats[1].cloudVerdict, "");
  auto reports = be.RequestsTo(kReport);
  ASSERT_EQ(reports.size(), 1u);
  auto items = nlohmann::json::parse(reports[0].body)["items"];
  ASSERT_EQ(items.size(), 1u) << "only the malware finding goes out";
  EXPECT_EQ(items[0]["file_name"], "eicar.com");
  auto asked = nlohmann::json::parse(be.RequestsTo(kVerdicts).at(0).body);
  EXPECT_NE(asked.dump().find(sum), std::string::npos);
}

// The cloud step is an addition to the local result: an HTTP 500 leaves both findings in place
// with no verdict and adds one log entry under 情报.
TEST_F(Cloud, AFailedVerdictRequestIsLoggedAndTheFindingsStay) {
  be.Answer(kVerdicts, 500, "{}");
  Task t = run("path", R"(C:\s)");
  ASSERT_EQ(t.threats.size(), 2u);
  EXPECT_EQ(t.threats[0].cloudVerdict, "");
  auto logs = actlog::Load(0);
  auto it = std::find_if(logs.begin(), logs.end(), [](const actlog::Entry& e) { return e.kind == "情报"; });
  ASSERT_NE(it, logs.end());
  EXPECT_EQ(it->text, "云端判定回填失败：后台 HTTP 500");
}

// Two separate reasons for silence are checked: first the switch is off although a malware finding
// exists, then the switch is on but both files are merely suspicious.
TEST_F(Cloud, NothingIsAskedWhileReportingIsOff) {
  ASSERT_TRUE(ti::SetLocalEnabled(false));
  Task t = run("path", R"(C:\s)");
  EXPECT_EQ(t.threats.size(), 2u);
  EXPECT_THAT(be.Requests(), IsEmpty());
  ASSERT_TRUE(ti::SetLocalEnabled(true));
  m_.Write(R"(C:\s\eicar.com)", "zzmark-forty");
  run("path", R"(C:\s)");
  EXPECT_THAT(be.Requests(), IsEmpty()) << "no malware finding, no request";
}

// The engine's fixed tables.
TEST(EngineTables, RiskyAndPowerShellExtensions) {
  const char* risky[] = {".exe", ".dll", ".sys",  ".scr", ".com", ".pif", ".bat", ".cmd",
                         ".ps1", ".psm1", ".vbs", ".vbe", ".js",  ".jse", ".hta", ".jar",
                         ".msi", ".msp",  ".cpl", ".lnk", ".reg", ".wsf", ".wsh", ".chm"};
  for (std::string ext : risky) {
    EXPECT_TRUE(riskyFile("C:\\a\\x" + ext)) << ext;
    EXPECT_TRUE(riskyFile("C:\\a\\X" + text::ToUpper(ext))) << ext;
  }
  // Near misses such as ".ex" and ".exe_" show that the whole extension is compared. ".psd1" is
  // not risky by itself, yet the module check below accepts it under the PowerShell modules
  // folder.
  for (std::string_view ext : {".psd1", ".txt", ".docx", ".zip", ".ex", ".exe_"})
    EXPECT_FALSE(riskyFile("C:\\a\\x" + std::string(ext))) << ext;
  EXPECT_TRUE(isPSModuleScript(R"(C:\Program Files\WindowsPowerShell\Modules\M\m.psd1)"));
}

}  // namespace
}  // namespace veltrane::av::engine

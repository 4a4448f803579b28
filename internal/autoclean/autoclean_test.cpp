/*
 * Checks the unattended clean in two layers. The parsers and the truncation take literal text from
 * tables and touch no machine, while the fixture tests set up files, environment or program path
 * on a fake machine, call the public functions, and judge them by the commands recorded, the files
 * left and the log lines read back. A Recorder only watches commands, which the emulated scheduler
 * still answers; a ScopedHook answers them itself, so failures can be staged. The edition outlives
 * a test, so the fixture puts it back.
 */
#include "internal/autoclean/autoclean.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "internal/cleaner/run.h"
#include "internal/cleaner/scan.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::autoclean {
namespace {

namespace exec = platform::exec;
namespace fs = platform::fs;

// File sizes are whole multiples of this, so the freed space comes out exact: the 2 and 3 planted
// for the run test make its expected 5.0.
constexpr int64_t kMiB = 1048576;
constexpr std::string_view kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

class AutoCleanTest : public ::testing::Test {
 protected:
  void SetUp() override { cleaner::invalidate(); }
  // The edition is process-wide. Left at "dev", it would make the next test look for a task under
  // the other name.
  void TearDown() override {
    cleaner::invalidate();
    SetEdition("release");
  }

  // A sparse file: the scan reads sizes, never contents.
  void writeSized(std::string_view winPath, int64_t bytes) {
    // resize_file fails on a path that does not exist, so the file is created first and then
    // stretched through its host path.
    m.Write(winPath);
    std::filesystem::resize_file(m.Host(winPath), static_cast<uintmax_t>(bytes));
  }
  bool exists(std::string_view winPath) { return fs::Exists(winPath); }

  // A missing log gives no entries. A line that does not decode fails the test but still adds an
  // entry, so the size stays the number of lines. Trimming first removes the final newline, which
  // would otherwise split off an empty last line.
  std::vector<LogEntry> logLines() {
    std::vector<LogEntry> out;
    auto body = fs::ReadFile(logPath());
    if (!body) return out;
    for (const std::string& line : text::Split(text::TrimSpace(*body), "\n")) {
      LogEntry e;
      EXPECT_TRUE(json::Decode(line, e)) << line;
      out.push_back(e);
    }
    return out;
  }

  // The task file the emulated scheduler keeps.
  std::string storedTask() {
    std::string xml;
    // Each file overwrites the text of the one before, and directory order is unspecified, so the
    // result means something only while a single task is stored.
    for (const auto& e : std::filesystem::directory_iterator(m.StateDir() + "/tasks")) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      xml = ss.str();
    }
    return xml;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both run with the
  // machine in place.
  testing::FakeMachine m;
};

TEST(ValidTime, ParsesAsTheSchedulePageExpects) {
  struct row {
    const char* in;
    const char* want;  // the normalised time, or the error text
  };
  // Blanks are trimmed at the ends only, the ideographic space included, so "3 :05" is refused. A
  // leading plus is accepted, but a sign alone or an empty half is no number, and a number too
  // large to hold is an invalid time like 24:00. No colon or two colons give the format error
  // instead.
  for (const row& r : std::vector<row>{
           {"3:5", "03:05"},
           {"+3:05", "03:05"},
           {" 03:00\t", "03:00"},
           {"00:00", "00:00"},
           {"23:59", "23:59"},
           {"24:00", "时间不合法：24:00"},
           {"12:60", "时间不合法：12:60"},
           {"-1:30", "时间不合法：-1:30"},
           {"3 :05", "时间不合法：3 :05"},
           {"3:+", "时间不合法：3:+"},
           {":", "时间不合法：:"},
           {"0x3:05", "时间不合法：0x3:05"},
           {"99999999999999999999999:00", "时间不合法：99999999999999999999999:00"},
           {"0300", "时间要写成 03:00 这种格式"},
           {"03:00:00", "时间要写成 03:00 这种格式"},
           {"  ", "时间不能为空"},
           {"\u3000", "时间不能为空"},
       }) {
    // Success and failure fold into one string, so a row that wrongly passes shows up as a text
    // difference just as a wrong message does.
    auto got = validTime(r.in);
    EXPECT_EQ(got ? *got : got.error().text(), r.want) << r.in;
  }
}

TEST(TruncMB, KeepsOneDecimalWithoutRounding) {
  EXPECT_EQ(truncMB(2.99), 2.9);
  // The double nearest 2.9 lies slightly below it, but multiplying by 10 rounds to exactly 29
  // before the cast. A value truncated once therefore survives a second pass, which happens when
  // an already cut figure is logged.
  EXPECT_EQ(truncMB(2.9), 2.9);
  // This sum is slightly above 0.3 in binary; the excess is cut off, leaving exactly 0.3.
  EXPECT_EQ(truncMB(0.1 + 0.2), 0.3);
  EXPECT_EQ(truncMB(0.09), 0);
  EXPECT_EQ(truncMB(1234.56), 1234.5);
}

TEST(LastRunIn, WalksBackOverTaskAndDamagedLines) {
  std::string run1 = R"({"kind":"run","time":"2026-01-01 03:00:00","freedMB":1.5,"count":2,"note":"a"})";
  std::string run2 = R"({"kind":"run","time":"2026-01-02 03:00:00","freedMB":0,"count":0,"note":"b"})";
  std::string task = R"({"kind":"task","time":"2026-01-03 10:00:00","freedMB":0,"count":0,"note":"关闭定时清理"})";
  struct row {
    std::string log;
    const char* wantNote;  // nullptr: none
  };
  // The long row ends in blanks, garbage, a cut-off run line and a task line, and all are passed
  // over to reach "b". An entry with an empty time or a count of the wrong type is skipped in the
  // same way, falling back to the older "a" rather than ending the search.
  for (const row& r : std::vector<row>{
           {"", nullptr},
           {"\n\n", nullptr},
           {task + "\n", nullptr},
           {run1 + "\n" + run2 + "\n", "b"},
           {run1 + "\n" + run2 + "\n" + task + "\n{\"kind\":\"run\",\"ti\n" + "garbage\n\n  ", "b"},
           {run1 + "\n" + R"({"kind":"run","time":"","count":1})" + "\n", "a"},
           {run1 + "\n" + R"({"kind":"run","time":"x","count":"many"})" + "\n", "a"},
           {run1 + "\r\n", "a"},
       }) {
    auto e = lastRunIn(r.log);
    if (!r.wantNote) {
      EXPECT_FALSE(e) << r.log;
    } else {
      ASSERT_TRUE(e) << r.log;
      EXPECT_EQ(e->note, r.wantNote) << r.log;
    }
  }
  // Without a final newline the whole text is one line and must still be read.
  auto e = lastRunIn(run1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->freedMB, 1.5);
  EXPECT_EQ(e->count, 2);
  EXPECT_EQ(e->time, "2026-01-01 03:00:00");
}

TEST(ParseTaskXML, ReadsTimeAndProgram) {
  struct row {
    std::string xml;
    bool found;
    const char* time;
    const char* program;
  };
  // Finding the task and reading its fields are separate: once "<Task" is seen, found is true even
  // if an element is unclosed or empty. "2026-01-01T3:5" has 14 bytes, fewer than the 16 needed to
  // cut out the time, so the time stays empty.
  for (const row& r : std::vector<row>{
           {"", false, "", ""},
           {"<Tsk><Command>x</Command></Tsk>", false, "", ""},
           {"<Task><StartBoundary>2026-01-01T03:05:00</StartBoundary><Command> \"C:\\a b\\v.exe\" </Command></Task>",
            true, "03:05", "\"C:\\a b\\v.exe\""},
           {"<Task><StartBoundary>2026-01-01T3:5</StartBoundary><Command></Command></Task>", true, "", ""},
           {"<Task><StartBoundary>2026-01-01T03:05:00<Command>c</Command>", true, "", "c"},
           {"<Task><Command>c", true, "", ""},
           // The program's text is XML: entities and character references decoded, then trimmed.
           {"<Task><Command>C:\\R&amp;D\\x.exe</Command></Task>", true, "", "C:\\R&D\\x.exe"},
           {"<Task><Command>&#xD;&#xA;C:\\R&#38;D\\x.exe&#xD;&#xA;</Command></Task>", true, "", "C:\\R&D\\x.exe"},
           {"<Task><Command>C:\\a&#0;b.exe</Command></Task>", true, "", "C:\\a&#0;b.exe"},
       }) {
    TaskInfo t = parseTaskXML(r.xml);
    EXPECT_EQ(t.found, r.found) << r.xml;
    EXPECT_EQ(t.time, r.time) << r.xml;
    EXPECT_EQ(t.program, r.program) << r.xml;
  }
}

TEST(MissingTask, KnowsTheMissingTaskInEachLanguage) {
  EXPECT_TRUE(missingTask("错误: 系统找不到指定的文件。\r\n"));
  // These bytes are no valid UTF-8, so the match has to be made on the raw console output.
  EXPECT_TRUE(missingTask("\xB4\xED\xCE\xF3: \xCF\xB5\xCD\xB3\xD5\xD2\xB2\xBB\xB5\xBD\xD6\xB8\xB6\xA8"));  // GBK
  EXPECT_TRUE(missingTask("ERROR: The system CANNOT FIND the file specified.\r\n"));
  // A refusal must not read as a missing task, or Disable would report success while the task
  // still stands.
  EXPECT_FALSE(missingTask("错误: 拒绝访问。\r\n"));
  EXPECT_FALSE(missingTask(""));
}

TEST_F(AutoCleanTest, EnableCreatesTheDailyTaskAndStateShowsIt) {
  exec::Recorder rec;
  ASSERT_TRUE(Enable("3:5"));
  // Counted before GetState is called, so the one command is Enable's own.
  ASSERT_EQ(rec.Argvs().size(), 1u);
  // The time reaches the scheduler padded, not as typed. The program is quoted because its path
  // holds a space, and /F makes a second Enable replace the task instead of stopping at the
  // existing one.
  EXPECT_THAT(rec.Argvs()[0],
              ::testing::ElementsAre("schtasks", "/Create", "/TN", "Qarvel电脑管家-定时清理", "/SC", "DAILY", "/ST",
                                     "03:05", "/TR", "\"C:\\Program Files\\Veltrane\\veltrane.exe\" --auto-clean", "/F",
                                     "/RL", "LIMITED"));
  EXPECT_TRUE(rec.Commands()[0].hidden);
  std::string xml = storedTask();
  // The date part is matched loosely, since only the time of day is set by Enable.
  EXPECT_THAT(xml, ::testing::ContainsRegex("<StartBoundary>[0-9-]+T03:05:00</StartBoundary>"));
  // The scheduler keeps the quotes of the command line's program.
  EXPECT_THAT(xml, ::testing::HasSubstr("<Command>\"C:\\Program Files\\Veltrane\\veltrane.exe\"</Command>"));
  EXPECT_THAT(xml, ::testing::HasSubstr("<Arguments>--auto-clean</Arguments>"));

  State s = GetState();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.time, "03:05");
  EXPECT_EQ(s.exec, "\"C:\\Program Files\\Veltrane\\veltrane.exe\"");
  EXPECT_EQ(s.arg, "--auto-clean");
  EXPECT_EQ(s.note, "计划任务每天 03:05 静默清一次安全档缓存");
  // Enable has written a line by now, but of kind "task", which does not count as a run.
  EXPECT_EQ(s.lastRun, "");

  // Enabling again replaces the task; each change is a line.
  ASSERT_TRUE(Enable("22:30"));
  EXPECT_EQ(GetState().time, "22:30");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "task");
  EXPECT_EQ(lines[0].note, "开启定时清理：每天 03:05");
  EXPECT_EQ(lines[1].note, "开启定时清理：每天 22:30");
  EXPECT_EQ(lines[1].count, 0);

  ASSERT_TRUE(Disable());
  s = GetState();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.time, "");
  EXPECT_EQ(s.exec, "");
  EXPECT_EQ(s.arg, "");
  EXPECT_EQ(s.note, "没开。开了只在半夜清缓存类，回收站和日志不碰");
  EXPECT_EQ(logLines().back().note, "关闭定时清理");
}

TEST_F(AutoCleanTest, ABadTimeOrNoProgramPathNeverReachesTheScheduler) {
  exec::Recorder rec;
  EXPECT_EQ(Enable("24:00").error().text(), "时间不合法：24:00");
  EXPECT_EQ(Enable("0300").error().text(), "时间要写成 03:00 这种格式");
  m.SetExePath("");
  // rfind with position 0 is a prefix test; the reason after the colon is left open.
  EXPECT_EQ(Enable("03:00").error().text().rfind("取不到程序路径：", 0), 0u);
  EXPECT_TRUE(rec.Argvs().empty());
  EXPECT_FALSE(exists(logPath()));
}

TEST_F(AutoCleanTest, TheDevEditionManagesATaskOfItsOwn) {
  SetEdition("dev");
  exec::Recorder rec;
  ASSERT_TRUE(Enable("01:00"));
  EXPECT_EQ(rec.Argvs()[0][3], "Qarvel电脑管家-定时清理（内测）");
  EXPECT_EQ(GetState().taskName, "Qarvel电脑管家-定时清理（内测）");
  // Changing the edition changes only which task is looked up. The dev task is still stored, so
  // false here shows that the release name does not find it.
  SetEdition("release");
  EXPECT_FALSE(GetState().enabled);
}

TEST_F(AutoCleanTest, DisablingAMissingTaskSucceedsWithoutALine) {
  ASSERT_TRUE(Disable());  // the emulated scheduler's own answer
  EXPECT_FALSE(exists(logPath()));

  struct row {
    std::string out;
    int code;
    std::optional<Error> startError;
    const char* want;  // nullptr: success
  };
  // Only the command's output decides whether the task was missing. The last row's start error
  // also says the file was not found, yet it has to fail, because the scheduler never ran. Its
  // expected text ends in a space: the message and the output are joined by one, and the output is
  // empty.
  for (const row& r : std::vector<row>{
           {"\xB4\xED\xCE\xF3: \xCF\xB5\xCD\xB3\xD5\xD2\xB2\xBB\xB5\xBD\xD6\xB8\xB6\xA8\xB5\xC4\xCE\xC4\xBC\xFE\xA1\xA3\r\n", 1,
            std::nullopt, nullptr},
           {"ERROR: The system cannot find the file specified.\r\n", 1, std::nullopt, nullptr},
           {"错误: 拒绝访问。\r\n", 1, std::nullopt, "删计划任务失败：exit status 1 错误: 拒绝访问。"},
           {"", 0, Error("启动 schtasks 失败：系统找不到指定的文件。", Errc::kNotFound),
            "删计划任务失败：启动 schtasks 失败：系统找不到指定的文件。 "},
       }) {
    exec::ScopedHook hook([&](const exec::Command& c) -> std::optional<exec::HookReply> {
      // The scheduler's message is looked for in a single output text, so the error stream has to
      // be merged into it.
      EXPECT_TRUE(c.combineOutput);
      exec::HookReply h;
      h.out.exitCode = r.code;
      h.out.out = r.out;
      h.startError = r.startError;
      return h;
    });
    auto st = Disable();
    if (!r.want) {
      EXPECT_TRUE(st) << r.out;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), r.want);
    }
  }
  // Neither the failures nor the deletions of an absent task may leave a line here.
  EXPECT_FALSE(exists(logPath()));
}

TEST_F(AutoCleanTest, AFailedCreateCarriesTheSchedulersOutput) {
  // The hook answers every command with the same failure, so the query behind GetState below fails
  // too.
  exec::ScopedHook hook([](const exec::Command&) -> std::optional<exec::HookReply> {
    exec::HookReply h;
    h.out.exitCode = 1;
    h.out.out = "错误: 拒绝访问。\r\n";
    return h;
  });
  EXPECT_EQ(Enable("03:00").error().text(), "建计划任务失败：exit status 1 错误: 拒绝访问。");
  EXPECT_FALSE(exists(logPath()));
  EXPECT_FALSE(GetState().enabled);  // a failed query reads as not enabled
}

TEST_F(AutoCleanTest, RunOnceCleansOnlySafeSystemTargetsOfAMegabyteOrMore) {
  writeSized(R"(C:\Users\u\AppData\Local\Temp\big.tmp)", 2 * kMiB);
  // The 1 MB limit applies to the whole target, not to each file: this one byte goes along with
  // big.tmp, and its folder is removed as well.
  m.Write(R"(C:\Users\u\AppData\Local\Temp\sub\small.tmp)", "x");
  writeSized(R"(C:\Windows\Temp\w.tmp)", 3 * kMiB);
  std::string bin = std::string(R"(C:\$Recycle.Bin\)") + std::string(kSid);
  // The bin, the Windows log and the browser cache are all well above 1 MB, so only their group or
  // level can keep them out of the clean.
  writeSized(bin + R"(\$RABC123.bin)", 5 * kMiB);
  writeSized(R"(C:\Windows\Logs\cbs.log)", 5 * kMiB);
  m.Write(R"(C:\Users\u\AppData\Local\D3DSCache\shader.bin)", std::string(1000, 's'));  // safe, under 1 MB
  writeSized(R"(C:\Users\u\AppData\Local\Google\Chrome\User Data\Default\Cache\Cache_Data\f)", 4 * kMiB);

  auto [count, freed] = RunOnce();
  EXPECT_EQ(count, 2);
  EXPECT_DOUBLE_EQ(freed, 5.0);
  EXPECT_FALSE(exists(R"(C:\Users\u\AppData\Local\Temp\big.tmp)"));
  EXPECT_FALSE(exists(R"(C:\Users\u\AppData\Local\Temp\sub)"));
  EXPECT_FALSE(exists(R"(C:\Windows\Temp\w.tmp)"));
  EXPECT_TRUE(exists(bin + R"(\$RABC123.bin)"));
  EXPECT_TRUE(exists(R"(C:\Windows\Logs\cbs.log)"));
  EXPECT_TRUE(exists(R"(C:\Users\u\AppData\Local\D3DSCache\shader.bin)"));
  EXPECT_TRUE(exists(R"(C:\Users\u\AppData\Local\Google\Chrome\User Data\Default\Cache\Cache_Data\f)"));

  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "run");
  EXPECT_EQ(lines[0].count, 2);
  EXPECT_EQ(lines[0].freedMB, 5);
  EXPECT_EQ(lines[0].note, "清理 2 项（usertemp/wintemp）");
  State s = GetState();
  EXPECT_EQ(s.lastRun, lines[0].time);
  EXPECT_EQ(s.lastCount, 2);
  EXPECT_EQ(s.lastFreedMB, 5);
  // What the scheduled task runs leaves the clean's line in the activity log, as the page's clean does.
  auto acts = actlog::Load(0);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].kind, "清理");
  EXPECT_EQ(acts[0].text, "开始清理 2 项");
}

TEST_F(AutoCleanTest, NoEligibleTargetStillWritesARunLine) {
  m.Write(R"(C:\Users\u\AppData\Local\Temp\small.tmp)", "x");
  auto [count, freed] = RunOnce();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(freed, 0);
  EXPECT_TRUE(exists(R"(C:\Users\u\AppData\Local\Temp\small.tmp)"));
  ASSERT_TRUE(Enable("03:00"));  // a later "task" line does not hide the run
  State s = GetState();
  EXPECT_NE(s.lastRun, "");
  EXPECT_EQ(s.lastCount, 0);
  EXPECT_EQ(s.lastFreedMB, 0);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].note, "没有够格清理的缓存（系统组安全档 1 MB 以上）");
  // No clean was started; the schedule's change has its line.
  auto acts = actlog::Load(0);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].text, "开启定时清理，每天 03:00");
}

TEST_F(AutoCleanTest, ATempFolderSetToTheProfileEmptiesNothing) {
  // At 2 MB the document is above the size limit, so being too small cannot be what saves it.
  writeSized(R"(C:\Users\u\Documents\thesis.docx)", 2 * kMiB);
  m.Write(R"(C:\Users\u\AppData\Local\Temp\old.tmp)", "x");
  // The other case and the trailing backslash still name the profile folder, so a plain text
  // comparison would not recognise it.
  m.SetEnv("TEMP", R"(C:\Users\U\)");
  m.SetEnv("TMP", R"(C:\Users\U\)");
  (void)RunOnce();
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\thesis.docx)"));
  EXPECT_TRUE(exists(R"(C:\Users\u\AppData\Local\Temp\old.tmp)"));
  // And when the measurement did take it, the clean's root check still refuses the profile.
  auto r = cleaner::Run({"usertemp"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].freedMB, 0);
  // The refusal is reported as one failure, not as a clean that found nothing.
  EXPECT_EQ(r[0].failed, 1);
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\thesis.docx)"));
}

TEST_F(AutoCleanTest, WriteLogTruncatesAndKeepsKeyOrder) {
  writeLog("run", 1, "n", 2.99);
  auto body = fs::ReadFile(logPath());
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->starts_with(R"({"kind":"run","time":")")) << *body;
  // The opening text is 22 bytes and the time 19, so the time starts at byte 22 and the rest of
  // the line at 41.
  EXPECT_TRUE(ParseInLocal("2006-01-02 15:04:05", body->substr(22, 19))) << *body;
  EXPECT_EQ(body->substr(41), R"(","freedMB":2.9,"count":1,"note":"n"})" "\n");
  // A log that cannot be written is skipped.
  fs::FaultScope faults(logPath(), fs::Fault::kAccessDenied);
  writeLog("run", 1, "lost", 1);
  // logLines reads the same path, so the fault has to be lifted first. The single line then shows
  // that the dropped entry was neither half written nor retried.
  faults.Clear();
  EXPECT_EQ(logLines().size(), 1u);
}

}  // namespace
}  // namespace veltrane::autoclean

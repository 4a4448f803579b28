/*
 * Runs the start-up item list and its on/off switch against a fake machine holding registry Run
 * values, start-up folders and scheduled tasks. Tests seed that machine, call List, Disable or
 * Enable, and then look at the registry, the files or the captured commands. Switching an item off
 * leaves a record in startup-backup.json and switching it on uses that record up, so many tests
 * check the live item and the record together. External commands pass through a hook that SetUp
 * fills with an empty, successful reply; clearing the hook lets them reach the fake machine
 * instead.
 */
#include "internal/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::startup {
namespace {

namespace fs = platform::fs;
namespace reg = platform::reg;
namespace ex = platform::exec;

constexpr const char* kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* kUserStartup = R"(C:\Users\u\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)";
constexpr const char* kCommonStartup = R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Startup)";

// Shared set-up and registry helpers. Item ids have the form scope|name, such as HKCU|Mine, and
// Disable and Enable take the same two parts as separate arguments.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the records file and the folder of parked shortcuts under C:\data, where the tests look
    // for them.
    m_.SetEnv("VELTRANE_HOME", R"(C:\data)");
    // No tasks unless a test answers the query.
    hook_.Set([](const ex::Command&) -> std::optional<ex::HookReply> {
      // Exit code 0 with no output reads as a query that found no tasks. That differs from an
      // empty hook, with which listing turns to the schtasks store.
      return ex::HookReply{.out = {.exitCode = 0, .out = ""}};
    });
  }
  // The view bits are ORed into the access mask, so the same path under HKLM opens the 64-bit or
  // the 32-bit key. HKCU tests leave the view at 0.
  reg::Key run(reg::Root root, reg::View view = 0, reg::Access access = reg::AllAccess) {
    auto k = reg::OpenKey(root, kRun, access | view);
    EXPECT_TRUE(k) << k.error().text();
    return *k;
  }
  // Opens for reading only, so it also works for HKLM while the machine is not elevated. A value
  // that can't be read becomes nullopt, which lets a test check for absence.
  std::optional<reg::Value> value(reg::Root root, reg::View view, std::string_view name) {
    auto v = run(root, view, reg::Read).GetValue(name);
    if (!v) return std::nullopt;
    return *v;
  }
  // The pointer points into the given vector and is stale once that vector is assigned again; an
  // id that isn't there gives nullptr.
  const Item* find(const std::vector<Item>& items, std::string_view id) {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
  }

  testing::FakeMachine m_;
  // Declared after m_, so it is destroyed first and the hook never outlives the fake machine.
  ex::ScopedHook hook_;
};

// Unquoted paths with blanks are the hard part: C:\Program Files\A B\app.exe /s has to be cut
// before /s and not at the first blank. Variables expand in the %x%, $x and ${x} forms, an unknown
// %NOPE% stays as written, and . and .. are folded away.
TEST_F(StartupTest, ResolveExeFindsTheProgramACommandStarts) {
  m_.Write(R"(C:\Program Files\A B\app.exe)");
  m_.Write(R"(C:\Tools\My Tool.cmd)");
  m_.Write(R"(C:\Windows\system32\x.exe)");
  m_.Write(R"(C:\Users\u\bin\t.exe)");
  // A folder whose name ends in .exe, to show that the path must be a file and not just be there.
  m_.Mkdir(R"(C:\Dir.exe)");
  m_.SetEnv("HOME", R"(C:\Users\u)");
  struct Case {
    const char* command;
    // Expected even when nothing is found: rundll32 shell32.dll still gives rundll32, and a blank
    // command gives an empty target.
    std::string target;
    bool exists;
  } cases[] = {
      {R"(C:\Program Files\A B\app.exe /s)", R"(C:\Program Files\A B\app.exe)", true},
      {R"("C:\Tools\My Tool.cmd" --min)", R"(C:\Tools\My Tool.cmd)", true},
      {R"(  "C:\Program Files\A B\app.exe" /x)", R"(C:\Program Files\A B\app.exe)", true},
      {R"("C:\Tools\x.exe -q)", R"("C:\Tools\x.exe)", false},  // the quote is never closed
      {R"(%windir%\system32\x.exe -k)", R"(C:\Windows\system32\x.exe)", true},
      {R"(%NOPE%\x.exe)", R"(%NOPE%\x.exe)", false},
      {R"($HOME\bin\t.exe)", R"(C:\Users\u\bin\t.exe)", true},
      {R"(${HOME}\bin\t.exe)", R"(C:\Users\u\bin\t.exe)", true},
      {R"(C:\Program Files\A B\..\A B\.\app.exe)", R"(C:\Program Files\A B\app.exe)", true},
      {R"(C:\Dir.exe)", R"(C:\Dir.exe)", false},  // a folder is no program
      {"rundll32 shell32.dll", "rundll32", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    auto [target, exists] = resolveExe(c.command);
    EXPECT_EQ(target, c.target) << c.command;
    EXPECT_EQ(exists, c.exists) << c.command;
  }
}

TEST_F(StartupTest, TextHelpers) {
  // The folder half keeps its backslash at both ends, so joining the two halves gives the full
  // task path again.
  EXPECT_EQ(splitTask(R"(\Vendor\Updater)"), (std::pair<std::string, std::string>{R"(\Vendor\)", "Updater"}));
  // Blanks around the name are trimmed, and a name with no folder belongs to the root folder.
  EXPECT_EQ(splitTask(" Updater "), (std::pair<std::string, std::string>{"\\", "Updater"}));
  // A missing leading backslash is added.
  EXPECT_EQ(splitTask(R"(Vendor\Sub\T)"), (std::pair<std::string, std::string>{R"(\Vendor\Sub\)", "T"}));
  EXPECT_EQ(psLit("it's"), "'it''s'");
  // PowerShell also takes the curly quotes U+2018 to U+201B as single quotes, so each must be
  // doubled like the plain one or it would end the literal early. The C++ literal is split before
  // b because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(psLit("a\xE2\x80\x99" "b\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9B"),
            "'a\xE2\x80\x99\xE2\x80\x99" "b\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'");
  auto get = [](std::string_view n) { return n == "A" ? std::string("x") : std::string(); };
  // Piece by piece: $A and ${A} give x, the unknown $B and the empty ${} give nothing, and a $
  // with no name after it, before the slash or at the end, stays a plain $.
  EXPECT_EQ(expandDollar("$A/${A}/$B/${}/$/a$", get), "x/x///$/a$");
}

// The query's output counts only if the run succeeded and the whole text is JSON, either an array
// or one bare object. A warning line before the object spoils it, and valid JSON with exit code 1
// is ignored.
TEST_F(StartupTest, TaskQueryOutputs) {
  struct Case {
    const char* what;
    std::string out;
    int exitCode;
    // In List's order, not the query's: the first row sends Up before T but expects \T first. A
    // path of \Vendor without its closing backslash still gives \Vendor\Up.
    std::vector<std::string> ids;
  } cases[] = {
      {"array", R"([{"name":"Up","path":"\\Vendor\\","cmd":"C:\\u.exe"},{"name":"T","path":"\\","cmd":""}])", 0,
       {R"(TaskScheduler|\T)", R"(TaskScheduler|\Vendor\Up)"}},
      {"one object", R"(warning
{"name":"Up","path":"\\Vendor","cmd":"x"})", 0, {}},
      {"one object alone", R"({"name":"Up","path":"\\Vendor","cmd":"x"})", 0, {R"(TaskScheduler|\Vendor\Up)"}},
      {"empty array", " [] \r\n", 0, {}},
      {"nothing", "", 0, {}},
      {"garbage", "Get-ScheduledTask : not recognised", 0, {}},
      {"failed run", R"([{"name":"Up","path":"\\","cmd":""}])", 1, {}},
  };
  for (const auto& c : cases) {
    hook_.Set([&](const ex::Command&) -> std::optional<ex::HookReply> {
      return ex::HookReply{.out = {.exitCode = c.exitCode, .out = c.out}};
    });
    std::vector<std::string> ids;
    for (const auto& i : List()) ids.push_back(i.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  // With neither a hook nor a stored task, the fallback listing has nothing to return either.
  hook_.Set({});
  EXPECT_TRUE(List().empty()) << "no PowerShell here: the tasks are left out";
}

TEST_F(StartupTest, WithoutPowerShellTheProgramsOwnTaskStoreIsListed) {
  hook_.Set({});
  // ASSERT macros leave by a plain return, so the lambda returns void and a failure ends only the
  // lambda, not the test.
  auto schtasks = [](std::vector<std::string> args) {
    ex::Command c;
    c.program = "schtasks";
    c.args = std::move(args);
    auto o = ex::Run(c);
    ASSERT_TRUE(o) << o.error().text();
    ASSERT_EQ(o->exitCode, 0) << o->out << o->err;
  };
  // Only this program exists on the fake disk; u.exe is never written, which gives the two tasks
  // opposite exists flags.
  m_.Write(R"(C:\Program Files\Q\veltrane.exe)");
  // The name is not ASCII and the command holds &, < and >, so both must come through the XML
  // listing and its escapes unchanged.
  schtasks({"/Create", "/TN", "Qarvel电脑管家-定时清理", "/SC", "DAILY", "/ST", "03:00", "/TR",
            R"("C:\Program Files\Q\veltrane.exe" --auto-clean & <x>)", "/F"});
  schtasks({"/Create", "/TN", R"(\Vendor\Up)", "/SC", "ONLOGON", "/TR", R"(C:\gone\u.exe)", "/F"});
  schtasks({"/Create", "/TN", R"(\Microsoft\Windows\Defrag)", "/SC", "DAILY", "/TR", R"(C:\Windows\d.exe)", "/F"});

  std::vector<Item> items = List();
  ASSERT_EQ(items.size(), 2u);
  const Item* clean = find(items, R"(TaskScheduler|\Qarvel电脑管家-定时清理)");
  ASSERT_NE(clean, nullptr);
  // The name shown is the full task path, with the leading backslash that /TN did not have.
  EXPECT_EQ(clean->name, R"(\Qarvel电脑管家-定时清理)");
  EXPECT_EQ(clean->command, R"("C:\Program Files\Q\veltrane.exe" --auto-clean & <x>)");
  EXPECT_EQ(clean->source, "计划任务 · 自启");
  EXPECT_TRUE(clean->exists);
  EXPECT_TRUE(clean->enabled);
  const Item* up = find(items, R"(TaskScheduler|\Vendor\Up)");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->command, R"(C:\gone\u.exe)");
  EXPECT_FALSE(up->exists);
}

// A comment gives each task's path and the Task element after it gives the command. Of the three,
// \Off is dropped because its Settings say false, although its trigger says true, and \microsoft\x
// is dropped although it is in lower case.
TEST_F(StartupTest, TaskStoreXmlRows) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Tasks>\r\n"
      "  <!-- \\A\\B -->\r\n<Task><Actions><Exec><Command>a.exe</Command></Exec></Actions></Task>\r\n"
      "  <!-- \\Off -->\r\n<Task><Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
      "<Settings><Enabled>false</Enabled></Settings><Actions><Exec><Command>o.exe</Command></Exec></Actions></Task>\r\n"
      "  <!-- \\microsoft\\x -->\r\n<Task><Actions><Exec><Command>m.exe</Command></Exec></Actions></Task>\r\n"
      "</Tasks>\r\n";
  auto rows = parseTaskStore(out);
  // The row that stays has no Settings element at all, so a missing Enabled counts as on.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "\\A\\");
  EXPECT_EQ(rows[0].name, "B");
  EXPECT_EQ(rows[0].cmd, "a.exe");
  EXPECT_TRUE(parseTaskStore("").empty());
}

TEST_F(StartupTest, StartupFolderShortcutOffAndOn) {
  m_.Write(std::string(kUserStartup) + R"(\Notes.lnk)", "shortcut");
  m_.Write(std::string(kUserStartup) + R"(\tool.exe)");
  auto items = List();
  // Only the shortcut is listed; tool.exe in the same folder is not.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "UserStartup|Notes.lnk");
  EXPECT_EQ(items[0].name, "Notes");
  EXPECT_EQ(items[0].source, "当前用户 · 启动文件夹");
  EXPECT_TRUE(items[0].exists);
  EXPECT_TRUE(items[0].enabled);

  // The file is moved, not deleted, so switching it on again can bring back the same bytes.
  ASSERT_TRUE(Disable("UserStartup", "Notes.lnk"));
  EXPECT_FALSE(fs::Exists(std::string(kUserStartup) + R"(\Notes.lnk)"));
  EXPECT_TRUE(fs::Exists(R"(C:\data\startup-disabled\Notes.lnk)"));
  items = List();
  ASSERT_EQ(items.size(), 1u);
  // While enabled the item is named Notes; once disabled it is listed from its record, which holds
  // the file name with its extension, and its command is the parked path.
  EXPECT_EQ(items[0].name, "Notes.lnk");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[0].command, R"(C:\data\startup-disabled\Notes.lnk)");

  ASSERT_TRUE(Enable("UserStartup", "Notes.lnk"));
  EXPECT_EQ(*fs::ReadFile(std::string(kUserStartup) + R"(\Notes.lnk)"), "shortcut");
  // The first Enable used the record up, so a second one has nothing to restore and must leave the
  // restored shortcut alone.
  auto again = Enable("UserStartup", "Notes.lnk");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "没有找到这个启动项的禁用记录");
  EXPECT_EQ(List().size(), 1u);
}

// Both shortcuts are parked under the same home folder, so the second must not overwrite the
// first. The contents differ to show that each Enable finds its own file by scope as well as by
// name.
TEST_F(StartupTest, SameShortcutNameInBothFoldersKeepsBoth) {
  m_.Write(std::string(kUserStartup) + R"(\Notes.lnk)", "mine");
  m_.Write(std::string(kCommonStartup) + R"(\Notes.lnk)", "everyone's");
  ASSERT_TRUE(Disable("UserStartup", "Notes.lnk"));
  ASSERT_TRUE(Disable("CommonStartup", "Notes.lnk"));
  ASSERT_TRUE(Enable("UserStartup", "Notes.lnk"));
  ASSERT_TRUE(Enable("CommonStartup", "Notes.lnk"));
  EXPECT_EQ(*fs::ReadFile(std::string(kUserStartup) + R"(\Notes.lnk)"), "mine");
  EXPECT_EQ(*fs::ReadFile(std::string(kCommonStartup) + R"(\Notes.lnk)"), "everyone's");
}

TEST_F(StartupTest, FolderNamesMustBeBareFileNames) {
  // The file that ..\x.lnk would reach from the start-up folder. It must still be there after the
  // refused calls.
  m_.Write(R"(C:\Users\u\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\x.lnk)");
  m_.Write(std::string(kUserStartup) + R"(\b.lnk)");
  // Covers both separators, the parent folder by itself and a drive-relative name, which holds no
  // separator yet still leaves the folder.
  for (const char* name : {"../x.lnk", R"(..\x.lnk)", R"(a\b.lnk)", "..", R"(C:x.lnk)"}) {
    auto st = Disable("UserStartup", name);
    EXPECT_FALSE(st) << name;
  }
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\x.lnk)"));
  // The names are refused before a record is written.
  EXPECT_FALSE(fs::Exists(R"(C:\data\startup-backup.json)"));
  // A well-formed name with no file behind it gets a message of its own.
  auto missing = Disable("UserStartup", "gone.lnk");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("找不到启动项文件：")) << missing.error().text();
}

TEST_F(StartupTest, RunValuesOffAndOnInEachScope) {
  // Writing below HKLM needs elevation.
  m_.SetElevated(true);
  m_.Write(R"(C:\Windows\a.exe)");
  ASSERT_TRUE(run(reg::HKLM, reg::Wow64_64Key).SetStringValue("Same", R"(C:\Windows\a.exe)"));
  // Same name, other data: if the views were mixed up, the wrong command would come back in the
  // checks below.
  ASSERT_TRUE(run(reg::HKLM, reg::Wow64_32Key).SetStringValue("Same", R"(C:\x86\b.exe -q)"));
  ASSERT_TRUE(run(reg::HKCU).SetExpandStringValue("Mine", R"(%windir%\a.exe)"));
  ASSERT_TRUE(run(reg::HKCU).SetDWordValue("Number", 1));

  auto items = List();
  ASSERT_EQ(items.size(), 3u) << "a DWORD is no start-up command";
  EXPECT_EQ(find(items, "HKLM64|Same")->source, "系统级 · 64 位");
  EXPECT_TRUE(find(items, "HKLM64|Same")->exists);
  EXPECT_FALSE(find(items, "HKLM32|Same")->exists);
  // The command is shown as stored, with %windir% unexpanded, while exists is judged on the
  // expanded path.
  EXPECT_EQ(find(items, "HKCU|Mine")->command, R"(%windir%\a.exe)");
  EXPECT_TRUE(find(items, "HKCU|Mine")->exists);

  ASSERT_TRUE(Disable("HKLM32", "Same"));
  EXPECT_FALSE(value(reg::HKLM, reg::Wow64_32Key, "Same"));
  EXPECT_TRUE(value(reg::HKLM, reg::Wow64_64Key, "Same")) << "the 64-bit view is another key";
  ASSERT_TRUE(Disable("HKCU", "Mine"));
  ASSERT_TRUE(Disable("HKLM64", "Same"));
  items = List();
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const Item& i) { return !i.enabled; }), 3);

  ASSERT_TRUE(Enable("HKLM32", "Same"));
  ASSERT_TRUE(Enable("HKCU", "Mine"));
  ASSERT_TRUE(Enable("HKLM64", "Same"));
  EXPECT_EQ(value(reg::HKLM, reg::Wow64_32Key, "Same")->data, R"(C:\x86\b.exe -q)");
  EXPECT_EQ(value(reg::HKLM, reg::Wow64_64Key, "Same")->data, R"(C:\Windows\a.exe)");
  auto mine = value(reg::HKCU, 0, "Mine");
  EXPECT_EQ(mine->type, reg::EXPAND_SZ) << "an expandable command must keep expanding at log-on";
  EXPECT_EQ(mine->data, R"(%windir%\a.exe)");
  // After the last record is used up the file stays, holding an empty list.
  EXPECT_EQ(*fs::ReadFile(R"(C:\data\startup-backup.json)"), "[]");
}

TEST_F(StartupTest, RecordsFileFormatAndOlderRecords) {
  ASSERT_TRUE(run(reg::HKCU).SetExpandStringValue("E", R"(%windir%\e.exe)"));
  ASSERT_TRUE(Disable("HKCU", "E"));
  auto data = fs::ReadFile(R"(C:\data\startup-backup.json)");
  ASSERT_TRUE(data);
  // Pins the indentation and the order of the first fields, so that a change in the encoder that
  // alters the file on disk shows up.
  EXPECT_NE(data->find("[\n  {\n    \"scope\": \"HKCU\",\n    \"name\": \"E\",\n    \"command\": "), std::string::npos)
      << *data;
  EXPECT_NE(data->find("\"valueType\": \"REG_EXPAND_SZ\""), std::string::npos);
  // A registry item has no parked file, so the field is left out rather than written empty.
  EXPECT_EQ(data->find("filePath"), std::string::npos);
  EXPECT_EQ(fs::Stat(R"(C:\data\startup-backup.json)")->readOnly, false);

  // A record written before the type was kept restores as a plain string.
  ASSERT_TRUE(fs::WriteFile(R"(C:\data\startup-backup.json)",
                            R"([{"scope":"HKCU","name":"Old","command":"C:\\o.exe","disabledAt":"2024-01-01 00:00:00"}])"));
  // The registry holds no value named Old: Enable works from the record alone.
  ASSERT_TRUE(Enable("HKCU", "Old"));
  EXPECT_EQ(value(reg::HKCU, 0, "Old")->type, reg::SZ);
}

TEST_F(StartupTest, TwoRecordsForOneItem) {
  // No Disable has run yet to create the home folder.
  ASSERT_TRUE(fs::MkdirAll(R"(C:\data)"));
  ASSERT_TRUE(fs::WriteFile(R"(C:\data\startup-backup.json)",
                            R"([{"scope":"HKCU","name":"A","command":"one","disabledAt":""},)"
                            R"({"scope":"HKCU","name":"A","command":"two","disabledAt":""}])"));
  ASSERT_TRUE(Enable("HKCU", "A"));
  // Records are taken in file order, one for each Enable, so "one" returns and "two" stays
  // disabled.
  EXPECT_EQ(value(reg::HKCU, 0, "A")->data, "one");
  auto items = List();
  // The restored value and the record left over share scope and name but are listed as two items,
  // the enabled one first.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].command, "two");
  EXPECT_FALSE(items[1].enabled);
}

TEST_F(StartupTest, FailuresChangeNothing) {
  ASSERT_TRUE(run(reg::HKCU).SetStringValue("Keep", R"(C:\k.exe)"));
  // Not elevated: the machine's keys do not open for writing.
  {
    // Raised just long enough to seed the value, then dropped so that Disable meets the refusal.
    m_.SetElevated(true);
    ASSERT_TRUE(run(reg::HKLM, reg::Wow64_64Key).SetStringValue("Sys", R"(C:\s.exe)"));
    m_.SetElevated(false);
    auto st = Disable("HKLM64", "Sys");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "打开注册表失败（系统级项需要管理员）：拒绝访问。");
    EXPECT_TRUE(value(reg::HKLM, reg::Wow64_64Key, "Sys"));
    // The key is opened before a record is written, so a refusal leaves no record behind.
    EXPECT_FALSE(fs::Exists(R"(C:\data\startup-backup.json)"));
  }
  {
    // Here the key opens but has no such value, which is a different error from the one above.
    auto st = Disable("HKCU", "Nope");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("读取启动项失败：")) << st.error().text();
  }
  // The records file cannot be written: the command is not deleted.
  {
    ASSERT_TRUE(fs::MkdirAll(R"(C:\data)"));
    // Covers the rest of the block, so both the registry item and the shortcut meet the refused
    // write.
    fs::FaultScope refused(R"(C:\data\startup-backup.json)", fs::Fault::kAccessDenied);
    EXPECT_FALSE(Disable("HKCU", "Keep"));
    EXPECT_EQ(value(reg::HKCU, 0, "Keep")->data, R"(C:\k.exe)");
    m_.Write(std::string(kUserStartup) + R"(\n.lnk)");
    EXPECT_FALSE(Disable("UserStartup", "n.lnk"));
    EXPECT_TRUE(fs::Exists(std::string(kUserStartup) + R"(\n.lnk)"));
  }
  // A damaged records file counts as none, and the next switch-off replaces it.
  ASSERT_TRUE(fs::WriteFile(R"(C:\data\startup-backup.json)", "{not json"));
  // Keep, Sys and n.lnk, all still enabled; the unreadable text adds no disabled item and does not
  // make List fail.
  EXPECT_EQ(List().size(), 3u);
  ASSERT_TRUE(Disable("HKCU", "Keep"));
  auto items = List();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].id, "HKCU|Keep");
  EXPECT_FALSE(items[2].enabled);
}

TEST_F(StartupTest, TasksSwitchThroughPowerShellWithQuotedNames) {
  // Holds a plain and a curly apostrophe, both of which have to be doubled inside the script.
  std::string name = "\\Vendor\\It's \xE2\x80\x99" "x";
  {
  // Captures the commands while answering ok. The inner block ends its life before the hook is set
  // again below.
  ex::Recorder rec([](const ex::Command&) -> std::optional<ex::HookReply> {
    return ex::HookReply{.out = {.exitCode = 0, .out = "ok\r\n"}};
  });
  ASSERT_TRUE(Disable("TaskScheduler", name));
  auto cmds = rec.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  // The script is the last argument passed to PowerShell.
  std::string script = cmds[0].args.back();
  EXPECT_NE(script.find("Disable-ScheduledTask -TaskPath '\\Vendor\\' -TaskName 'It''s \xE2\x80\x99\xE2\x80\x99x' | Out-Null; 'ok'"),
            std::string::npos)
      << script;
  // PowerShell's error text has to arrive in the output, since that is what the failure message
  // quotes.
  EXPECT_TRUE(cmds[0].combineOutput);
  ASSERT_TRUE(Enable("TaskScheduler", name));
  EXPECT_NE(rec.Commands().back().args.back().find("Enable-ScheduledTask"), std::string::npos);
  }

  hook_.Set([](const ex::Command&) -> std::optional<ex::HookReply> {
    // The blanks and the line end around the text must be trimmed away in the message checked
    // below.
    return ex::HookReply{.out = {.exitCode = 1, .out = " 拒绝访问 \r\n"}};
  });
  auto st = Disable("TaskScheduler", "\\T");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "禁用计划任务失败：exit status 1 拒绝访问");
  EXPECT_EQ(*fs::ReadFile(R"(C:\data\startup-backup.json)"), "[]") << "the record is taken back";
  // With no hook there is no PowerShell to start, so switching a task fails too; the store
  // fallback serves listing only.
  hook_.Set({});
  st = Disable("TaskScheduler", "\\T");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("禁用计划任务失败：")) << st.error().text();
}

// Each switch reads, changes and rewrites the same records file. If two overlapped, one record
// would be lost, and with its value already gone from the registry that item would vanish from the
// list, giving fewer than 16.
TEST_F(StartupTest, ConcurrentTogglesLoseNoRecord) {
  constexpr int kN = 16;
  for (int i = 0; i < kN; i++) ASSERT_TRUE(run(reg::HKCU).SetStringValue("v" + std::to_string(i), "c"));
  std::vector<std::thread> ts;
  // i is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < kN; i++) ts.emplace_back([i] { EXPECT_TRUE(Disable("HKCU", "v" + std::to_string(i))); });
  for (auto& t : ts) t.join();
  auto items = List();
  EXPECT_EQ(items.size(), static_cast<size_t>(kN));
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const Item& i) { return i.enabled; }));
}

// aardvark sorts first by name but is disabled, so it must come last.
TEST_F(StartupTest, EnabledFirstThenByName) {
  ASSERT_TRUE(run(reg::HKCU).SetStringValue("beta", "b"));
  ASSERT_TRUE(run(reg::HKCU).SetStringValue("Alpha", "a"));
  ASSERT_TRUE(run(reg::HKCU).SetStringValue("aardvark", "z"));
  ASSERT_TRUE(Disable("HKCU", "aardvark"));
  std::vector<std::string> names;
  for (const auto& i : List()) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "aardvark"}));
}

}  // namespace
}  // namespace veltrane::startup

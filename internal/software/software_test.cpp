/*
 * Checks the software list, its path guesses, the cache and the uninstall commands against a fake
 * machine instead of the real one. Tests that need installed programs build a Machine, which seeds
 * the registry from the shared fixture, and then add files or keys of their own. Time comes from a
 * fake clock in the cache test, and started processes are caught by a recorder or hook. The
 * expected ids and texts follow the fixture, so a change there has to be carried into the tables
 * here.
 */
#include "internal/software/software.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/exec.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "internal/software/software_fixture_test.h"
#include "testing/fake_machine.h"

namespace veltrane::software {
namespace {

namespace reg = platform::reg;
namespace exec = platform::exec;


// Sets the three variables that installRoots reads, then seeds the registry. m is constructed
// before the constructor's body runs, though it is declared below it, so the body can already use
// it.
struct Machine {
  Machine() {
    m.SetEnv("ProgramFiles", R"(C:\Program Files)");
    m.SetEnv("ProgramFiles(x86)", R"(C:\Program Files (x86))");
    m.SetEnv("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
    EXPECT_TRUE(reg::Seed(testdata::uninstallFixture()));
  }
  testing::FakeMachine m;
};

TEST(SoftwareList, FixtureRowsInOrder) {
  Machine fm;
  auto list = List();
  std::vector<std::string> ids;
  // Id and size are joined so that one comparison covers the filtering, the rounding and the
  // order. Rows of equal size, such as the two at 10, must follow their lower-case names, not
  // their ids.
  for (auto& a : list) ids.push_back(a.id + " " + fmt::format("{}", a.sizeMB));
  std::vector<std::string> want = {
      "HKLM32|{0E2D4C6B-8A9F-4B31-A2C3-D4E5F6071829} 300",
      "HKCU|UserApp 150",
      "HKLM64|Fabrikam Player 97",
      "HKLM32|Inno App_is1 20",
      "HKCU|Chat & Share 10",
      "HKLM64|WrongType 10",
      "HKCU|Dup App 2 3",
      "HKLM64|Dup App 2",
      "HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91} 1.5",
      "HKCU|{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A} 1.5",
      "HKLM64|Notepad Plus 0.1",
      "HKLM64|KB5002520 0",
      "HKLM64|Runtime Shown 0",
      "HKLM64|Google Chrome 0",
  };
  EXPECT_EQ(ids, want);

  auto office = Find("HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}");
  ASSERT_TRUE(office);
  // The encoded text has no icon fields, although the record carries an icon path, as the check
  // after it shows. The key order is part of the comparison.
  EXPECT_EQ(json::Encode(*office).value(),
            R"({"id":"HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}","name":"Contoso Office 2021",)"
            R"("version":"16.0.17126","publisher":"Contoso Ltd.","location":"C:\\Program Files\\Contoso Office\\",)"
            R"("sizeMB":1.5,"installDate":"2024-01-15","scope":"HKLM64",)"
            R"("uninstallString":"MsiExec.exe /X{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}"})");
  EXPECT_EQ(office->iconPath, R"(C:\Program Files\Contoso Office\office.exe)");

  // The odd date of Notepad Plus comes from cutting eight characters by position: "2023.1.5"
  // splits into "2023", ".1" and ".5".
  struct {
    const char* id;
    std::string name, version, publisher, date;
  } rows[] = {
      {"HKLM64|Fabrikam Player", " Fabrikam Player", "3.1", "", ""},  // name kept as stored
      {"HKLM64|Notepad Plus", "Notepad Plus", "8.6.2", "", "2023-.1-.5"},
      {"HKLM64|Google Chrome", "Google Chrome", "120.0.6099.217", "Google LLC", "2024-01-16"},
      {"HKLM64|WrongType", "Typed Values", "", "", ""},  // values of another type read as empty
      {"HKLM32|Inno App_is1", "Inno App 3.2", "3.2", "Inno Co", "2023-09-07"},
  };
  for (auto& r : rows) {
    auto a = Find(r.id);
    ASSERT_TRUE(a) << r.id;
    EXPECT_EQ(a->name, r.name) << r.id;
    EXPECT_EQ(a->version, r.version) << r.id;
    EXPECT_EQ(a->publisher, r.publisher) << r.id;
    EXPECT_EQ(a->installDate, r.date) << r.id;
  }
  auto chrome = Find("HKLM64|Google Chrome");
  EXPECT_EQ(chrome->iconPath, R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
  EXPECT_EQ(chrome->iconIndex, 0);
  auto user = Find("HKCU|UserApp");
  EXPECT_EQ(user->location, R"(%LOCALAPPDATA%\Programs\User App)");
  EXPECT_EQ(user->iconPath, R"(%LOCALAPPDATA%\Programs\User App\userapp.ico)");
}

TEST(SoftwareList, Helpers) {
  testing::FakeMachine m;
  m.SetEnv("ProgramFiles", R"(C:\Program Files)");
  // In the first row -3 is raised to 0. The unset %NOPE% expands to nothing, and the "\a.exe" left
  // over is joined to the location. Quotes around nothing give an empty path before the location
  // is looked at, and a blank location leaves "a.ico" relative. With ",x" there is no number, so
  // the comma stays in the path.
  struct {
    const char* icon;
    const char* loc;
    std::string path;
    int index;
  } refs[] = {
      {R"("%ProgramFiles%\App\a.exe",-3)", "", R"(C:\Program Files\App\a.exe)", 0},
      {R"(C:\App\a.exe, 2 )", "", R"(C:\App\a.exe)", 2},
      {"a.ico", R"(C:\App)", R"(C:\App\a.ico)", 0},
      {"a.ico", "  ", "a.ico", 0},
      {R"(C:\App\a.exe,x)", "", R"(C:\App\a.exe,x)", 0},
      {R"(%NOPE%\a.exe)", R"(C:\L)", R"(C:\L\a.exe)", 0},
      {R"( "" )", R"(C:\L)", "", 0},
      {"  ", R"(C:\L)", "", 0},
  };
  for (auto& r : refs) {
    auto [p, i] = iconRef(r.icon, r.loc);
    EXPECT_EQ(p, r.path) << r.icon;
    EXPECT_EQ(i, r.index) << r.icon;
  }
  // The second row runs through the dropped characters, including the full-width brackets and
  // colon, and leaves only the letters, in lower case.
  struct {
    const char* in;
    const char* out;
  } names[] = {{" Foo Pro (x64) ", "fooprox64"},
               {"A·B（C）：D_E-F.G/H\\I'J:K", "abcdefghijk"},
               {"腾讯 QQ", "腾讯qq"}};
  for (auto& n : names) EXPECT_EQ(normName(n.in), n.out) << n.in;
  EXPECT_EQ(normalizeDate("20240115"), "2024-01-15");
  EXPECT_EQ(normalizeDate("2024-01-15"), "2024-01-15");
  EXPECT_EQ(normalizeDate("2024115"), "2024115");
}

TEST(SoftwareGuess, CandidatesAndFolders) {
  Machine fm;
  auto& m = fm.m;
  // AppUpdate.exe falls to the word filter and readme.txt to its extension, while Tool.EXE passes
  // because the extension ignores case. Ap.exe is too short for a prefix match and lands in the
  // last group with Tool.EXE and unins000.exe, whose name contains none of the filtered words.
  for (auto f : {"AppUpdate.exe", "unins000.exe", "App.exe", "readme.txt", "Tool.EXE", "Appx.exe", "Ap.exe"})
    m.Write(std::string(R"(C:\Program Files\App\)") + f, "MZ");
  // A folder whose name ends in ".exe" must not become a candidate.
  m.Mkdir(R"(C:\Program Files\App\sub.exe)");
  auto c = exeCandidates(R"(C:\Program Files\App)", "app", "");
  std::vector<std::string> want = {R"(C:\Program Files\App\App.exe)", R"(C:\Program Files\App\Appx.exe)",
                                   R"(C:\Program Files\App\Ap.exe)", R"(C:\Program Files\App\Tool.EXE)",
                                   R"(C:\Program Files\App\unins000.exe)"};
  EXPECT_EQ(c, want);
  EXPECT_TRUE(exeCandidates(R"(C:\nope)", "app", "").empty());

  // Located through the install roots: the folder starts with the wanted name.
  m.Write(R"(C:\Users\u\AppData\Local\Programs\User App\userapp.ico)", "ico");
  // The folder itself holds only an icon, so the scan has to go on to "bin".
  m.Write(R"(C:\Users\u\AppData\Local\Programs\User App\bin\UserApp.exe)", "MZ");
  App a;
  a.name = "User App";
  EXPECT_EQ(MainExe(a).value_or(""), R"(C:\Users\u\AppData\Local\Programs\User App\bin\UserApp.exe)");
  // Without a recorded location the folder is that of the executable, hence "bin"; once location
  // is set below, the recorded folder wins.
  EXPECT_EQ(InstallDir(a).value_or(""), R"(C:\Users\u\AppData\Local\Programs\User App\bin)");
  a.location = R"(C:\Users\u\AppData\Local\Programs\User App)";
  a.iconPath = a.location + R"(\userapp.ico)";
  EXPECT_EQ(InstallDir(a).value_or(""), a.location);
  auto icon = IconFile(a);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->first, a.iconPath);
  // With the icon file gone, IconFile scans the location and returns the executable found there.
  a.iconPath = R"(C:\gone.ico)";
  icon = IconFile(a);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->first, R"(C:\Users\u\AppData\Local\Programs\User App\bin\UserApp.exe)");
  App none;
  none.name = "Nowhere";
  EXPECT_FALSE(MainExe(none));
  EXPECT_FALSE(InstallDir(none));
  EXPECT_FALSE(IconFile(none));
  EXPECT_EQ(OpenFolder(none).error().text(), "这个软件没登记安装位置，也不在常见安装目录里，找不到它的目录");
  EXPECT_EQ(OpenApp(none).error().text(), "这个软件没登记安装位置，也不在常见安装目录里，找不到它的目录");
}

TEST(SoftwareCache, SixtySecondsAndMatchName) {
  Machine fm;
  clock::FakeClock fc(Time::FromUnix(1700000000));
  clock::ScopedClock useClock(fc);
  fc.Advance(std::chrono::hours(1));  // past any list cached by an earlier test
  ASSERT_TRUE(FindCached("HKLM64|Google Chrome"));
  // Added after the list was cached: Find sees the new key at once, FindCached only when the
  // cached list has expired.
  ASSERT_TRUE(reg::Seed(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\New]
"DisplayName"="Foo"
)"));
  EXPECT_TRUE(Find("HKCU|New"));
  EXPECT_FALSE(FindCached("HKCU|New"));
  fc.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(FindCached("HKCU|New"));
  // The age is now exactly 60 s, which no longer counts as fresh; at 59 s the old list was still
  // served.
  fc.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(FindCached("HKCU|New"));

  // The "Foo" row relies on the refresh just above, as MatchName reads the same cached list. " --
  // " normalises to nothing and must match no program rather than every one.
  struct {
    const char* name;
    const char* id;
  } cases[] = {
      {"Foo", "HKCU|New"},
      {"go", "HKLM64|Google Chrome"},  // a short name takes the longer program that starts with it
      {"Contoso", "HKLM64|Runtime Shown"},  // the shortest normalised name among the candidates
      {"Notepad Plus Portable", "HKLM64|Notepad Plus"},
      {" -- ", ""},
      {"Nothing", ""},
  };
  for (auto& c : cases) {
    auto a = MatchName(c.name);
    EXPECT_EQ(a ? a->id : "", c.id) << c.name;
  }
}

TEST(SoftwareCutName, UpgradeFindsItsRow) {
  std::vector<App> apps = {
      {.id = "HKLM64|{A1}", .name = "Contoso Visual Studio Build Tools 2022"},
      {.id = "HKLM64|Zip x64", .name = "Fabrikam Zip Archiver (x64)"},
      {.id = "HKLM32|Zip x86", .name = "Fabrikam Zip Archiver (x86)"},
      {.id = "HKCU|Pinyin", .name = "微软拼音输入法增强版"},
      {.id = "HKCU|Vendor.Tool_winget", .name = "Tool"},
      {.id = "HKCU|Short", .name = "Lat"},
  };
  std::string pinyin = "微软拼音输入法增强版";
  // Five characters of three bytes make 15 bytes, and two more belong to the sixth. cutPrefix must
  // drop those two, or the prefix would end in a broken character.
  std::string midRune = pinyin.substr(0, 3 * 5 + 2) + "…";  // two of the three bytes of 入
  // Vendor.Tool_winget is found by its key although the cut name shares nothing with "Tool".
  // "Vendor.To" fails because the key goes on with "o" instead of "_". The rows with nothing
  // usable before the cut stay empty even though "Vendor.Tool" would fit a key, since the prefix
  // is checked before the id.
  struct {
    std::string name, pkgId, want;
  } cases[] = {
      {"Contoso Visual Studio Buil…", "Contoso.BuildTools", "HKLM64|{A1}"},
      {"contoso visual studio buil…", "Contoso.BuildTools", "HKLM64|{A1}"},  // case is not the name
      {"微软拼音输…", "Vendor.Pinyin", "HKCU|Pinyin"},
      {midRune, "Vendor.Pinyin", "HKCU|Pinyin"},
      {"Fabrikam Zip Archiver …", "Fabrikam.Zip", ""},  // fits both: neither
      {"Fabrikam Zip Archiver (x8…", "Fabrikam.Zip", "HKLM32|Zip x86"},
      {"Some Long Portable Na…", "vendor.tool", "HKCU|Vendor.Tool_winget"},  // the key is the id
      {"Some Long Portable Na…", "Vendor.To", ""},  // a key only starting with the id is another
      {"Fabrikam Zip Archiver (x64)", "Fabrikam.Zip", ""},  // a whole name is matched by name
      {"Lat", "Vendor.Lat", ""},
      {"Nothing Installed Like T…", "Vendor.None", ""},
      {"…", "Vendor.Tool", ""},
      {"\xE5\xBE…", "Vendor.Tool", ""},  // nothing left before the cut but a broken character
  };
  for (auto& c : cases) EXPECT_EQ(RowOfCutName(c.name, c.pkgId, apps), c.want) << c.name << " " << c.pkgId;
}

TEST(SoftwareUninstall, ArgvNeverThroughCmd) {
  Machine fm;
  auto& m = fm.m;
  m.SetEnv("SystemRoot", R"(C:\Windows)");
  // These two files decide where an unquoted line is split. The folder "Gone" is not created, so
  // its line falls back to the first word, "C:\Program".
  m.Write(R"(C:\Program Files\A B\u.exe)", "MZ");
  m.Write(R"(C:\Program Files\A B\unins.exe)", "MZ");
  // Unlike expandVars, the expansion used here leaves an unknown reference such as %NOPE% as it
  // stands. "&" stays inside the program path, and a missing closing quote makes the rest of the
  // line the program.
  struct {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {R"("C:\A B\u.exe" "/x")", {R"(C:\A B\u.exe)", "/x"}},
      {R"(C:\Program Files\A B\u.exe /S)", {R"(C:\Program Files\A B\u.exe)", "/S"}},
      {R"(C:\Program Files\A B\unins /S)", {R"(C:\Program Files\A B\unins)", "/S"}},
      {R"(C:\Program Files\Gone\u.exe /S)", {R"(C:\Program)", R"(Files\Gone\u.exe)", "/S"}},
      {"MsiExec.exe /X{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}", {"MsiExec.exe", "/X{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}"}},
      {R"(%SystemRoot%\uninst.exe "a b" %NOPE%)", {R"(C:\Windows\uninst.exe)", "a b", "%NOPE%"}},
      {R"(C:\Users\u\Chat&Share\Update.exe --uninstall -s)", {R"(C:\Users\u\Chat&Share\Update.exe)", "--uninstall", "-s"}},
      {R"("C:\x\u.exe)", {R"(C:\x\u.exe)"}},
  };
  for (auto& c : cases) EXPECT_EQ(uninstallArgv(c.line), c.argv) << c.line;

  {
  // The recorder answers each start with a default reply and keeps the argv for the comparison
  // below. The block ends its life before the failing hook is installed.
  exec::Recorder rec([](const exec::Command&) -> std::optional<exec::HookReply> { return exec::HookReply{}; });
  auto msg = Uninstall("HKLM64|Fabrikam Player");
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, "已启动「 Fabrikam Player」的卸载程序，请在弹出的窗口里按提示完成");
  auto u = Uninstall("HKCU|UserApp");
  ASSERT_TRUE(u);
  std::vector<std::vector<std::string>> want = {
      {R"(C:\Program Files\Fabrikam Player\uninst.exe)", "/S"},
      {R"(C:\Users\u\AppData\Local\Programs\User App\Uninstall User App.exe)", "/currentuser"}};
  EXPECT_EQ(rec.Argvs(), want);
  }
  // This call and the next fail before anything is started: the first finds no entry, the second
  // an entry without an uninstall command.
  EXPECT_EQ(Uninstall("HKLM64|gone").error().text(), "没找到这个软件，列表可能已经变化，请刷新后再试");
  EXPECT_EQ(Uninstall("HKLM64|Runtime Shown").error().text(),
            "这个软件没有提供卸载命令，建议到它的安装目录或用系统「设置 → 应用」处理");
  // A start that fails must reach the user as the fixed Chinese prefix followed by the system's
  // own message.
  exec::ScopedHook hook([](const exec::Command&) -> std::optional<exec::HookReply> {
    return exec::HookReply{.startError = Error("系统找不到指定的文件。")};
  });
  EXPECT_EQ(Uninstall("HKLM64|Notepad Plus").error().text(), "启动卸载程序失败：系统找不到指定的文件。");
}

}  // namespace
}  // namespace veltrane::software

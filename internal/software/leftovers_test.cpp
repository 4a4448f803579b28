/*
 * Checks the leftover flow end to end against a fake machine: a record goes into the watch file, a
 * scan reports what is still there, and a removal exports the key, deletes it and then takes the
 * folder. The fixture seeds a registry and drives, and its helpers write the watch file directly,
 * so a test can start from a state no real uninstall produced. Expected texts are compared whole,
 * which ties the tests to the user messages, the JSON field order and the frozen clock.
 */
#include "internal/software/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/cleaner/guardrail.h"
#include "internal/software/software.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "internal/software/software_fixture_test.h"
#include "testing/fake_machine.h"
#include "testing/wine.h"

namespace veltrane::software {
namespace {

namespace reg = platform::reg;
namespace fs = platform::fs;
namespace exec = platform::exec;

constexpr std::string_view kHome = R"(D:\Data\Veltrane)";
// Must stay kHome plus the file name used by the code under test, which finds its folder through
// VELTRANE_HOME; if the two drift apart, watch() writes a file that no scan reads.
constexpr std::string_view kWatch = R"(D:\Data\Veltrane\uninstall-watch.json)";
// The path as regRef holds it, without WOW6432Node: the 32-bit view is chosen by a flag when the
// key is opened, not by the path.
constexpr std::string_view kUninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";


// The shared uninstall fixture on a machine with C: and D:, elevated so that HKLM keys can go.
struct Leftovers : ::testing::Test {
  // The drive and VELTRANE_HOME come first because kHome lies on D:. The protected-place reset is
  // made here and again in TearDown, so state from one fake machine is not carried into the next
  // test.
  void SetUp() override {
    m.AddDrive('D');
    m.SetElevated(true);
    m.SetEnv("VELTRANE_HOME", kHome);
    cleaner::resetProtectedForTest();
    ASSERT_TRUE(reg::Seed(testdata::uninstallFixture()));
  }
  void TearDown() override {
    cleaner::resetProtectedForTest();
  }
  // An uninstall key of a scope ("HKLM64", "HKLM32", "HKCU") with registry script value lines.
  void key(std::string_view scope, std::string_view sub, std::string_view values = "") {
    // A 32-bit key is seeded at its physical place under WOW6432Node, while the code under test
    // reaches it by the plain path with the 32-bit view. A scope name other than HKCU or HKLM32
    // falls through to the 64-bit path.
    std::string root = scope == "HKCU"     ? R"(HKEY_CURRENT_USER\Software\)"
                       : scope == "HKLM32" ? R"(HKEY_LOCAL_MACHINE\Software\WOW6432Node\)"
                                           : R"(HKEY_LOCAL_MACHINE\Software\)";
    // The values are pasted in as script text, so callers must double the backslashes inside
    // quoted data. A failed assertion here leaves this helper but not the calling test, which runs
    // on with the failure recorded.
    auto st = reg::Seed(fmt::format("[{}Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}]\n{}\n", root, sub, values));
    ASSERT_TRUE(st) << st.error().text();
  }
  // Replaces the whole file; records from an earlier call in the same test are gone.
  void watch(std::vector<watchRec> recs) { m.Write(kWatch, json::EncodeIndent(recs).value()); }
  // Parses the file itself instead of going through the module's loader, so looking cannot repair
  // or move a damaged file. A missing or unparsable file comes back as an empty list, the same as
  // a file with no records.
  std::vector<watchRec> watched() {
    auto body = fs::ReadFile(kWatch);
    if (!body) return {};
    return parseWatch(*body).value_or(std::vector<watchRec>{});
  }
  std::vector<std::string> watchedIDs() {
    std::vector<std::string> ids;
    for (auto& r : watched()) ids.push_back(r.id);
    return ids;
  }
  testing::FakeMachine m;
  // Time stands still at 16:45:03 unless a test advances it, which makes backup names end in
  // 20261215_164503. It is given in local time because backup names are formatted in local time.
  // The clock must be declared before useClock, which is built from it.
  clock::FakeClock fc{Time::Date(2026, 12, 15, 16, 45, 3, 0, Time::Zone::kLocal)};
  clock::ScopedClock useClock{fc};
};

TEST(LeftoverText, WatchFileShapesAndBackupNames) {
  using Ids = std::vector<std::string>;
  // One wrongly typed field, such as a text in "at", makes parseWatch refuse the whole array;
  // saving the good records is a later step of the loader. A lone object counts just when it has
  // an id.
  struct {
    std::string text;
    bool ok;
    Ids ids;
  } files[] = {
      {R"([{"id":"HKCU|A","name":"A","location":"","at":1},{"id":"HKCU|B"}])", true, Ids{"HKCU|A", "HKCU|B"}},
      {"\xEF\xBB\xBF" R"([{"id":"HKCU|A"}])", true, Ids{"HKCU|A"}},
      {R"({"id":"HKCU|One","at":5})", true, Ids{"HKCU|One"}},
      {"null", true, Ids{}},
      {"[]", true, Ids{}},
      {R"({"name":"no id"})", false, Ids{}},
      {R"([{"id":"HKCU|A","at":"soon"}])", false, Ids{}},
      {"[{", false, Ids{}},
      {"", false, Ids{}},
  };
  for (auto& f : files) {
    auto got = parseWatch(f.text);
    ASSERT_EQ(got.has_value(), f.ok) << f.text;
    if (!got) continue;
    Ids ids;
    for (auto& r : *got) ids.push_back(r.id);
    EXPECT_EQ(ids, f.ids) << f.text;
  }

  std::string longName = "HKCU_";
  // 30 rounds of two 3-byte characters after the 5-byte prefix give 185 bytes, far over the
  // 60-byte limit.
  for (int i = 0; i < 30; ++i) longName += "软件";
  struct {
    std::string in, out;
  } names[] = {
      {"HKCU_Tool: A/B", "HKCU_Tool__A_B"},
      {R"(_"*/:<>?\|_)", "leftover"},
      {"", "leftover"},
      {" HKLM64_x ", "HKLM64_x"},
      {longName, longName.substr(0, 59)},  // 5 + 18 characters of 3 bytes: the 19th would pass 60
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (auto& n : names) {
    EXPECT_EQ(regFileSafe(n.in), n.out) << n.in;
    EXPECT_TRUE(text::ValidUTF8(regFileSafe(n.in)));
  }

  auto ref = regRefOf("HKLM32|Legacy Tool");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Display(), R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Legacy Tool（32 位视图）)");
  // The id is split at its first bar, so a subkey name may contain further bars.
  EXPECT_EQ(regRefOf("HKCU|a|b")->path, std::string(kUninstall) + R"(\a|b)");
  // Scope names are matched exactly and with case, and both sides of the bar must be non-empty.
  for (auto id : {"HKLM|x", "hkcu|x", "|x", "HKCU|", "HKCU", ""}) EXPECT_FALSE(regRefOf(id)) << id;
}

TEST_F(Leftovers, ScanLooksOnlyWhereItLooked) {
  m.Mkdir(R"(D:\Apps\Empty)");
  m.Mkdir(R"(C:\Users\u\AppData\Local\Programs\KeyOnly)");
  // No uninstall command and no WindowsInstaller value: the key exists but counts as a ghost, so
  // the scan reports it even though it is there. The "Both" key below is one too.
  key("HKCU", "KeyOnly", R"("DisplayIcon"="x.ico")");
  key("HKLM32", "Both", R"("Publisher"="P")");
  m.Write(R"(D:\Apps\Both\a.bin)", std::string(1048576, 'x'));
  // 30000 files of 100 bytes in three folders: only the first 20000 count.
  for (int d = 0; d < 3; ++d) {
    // The files are created through the host path of the fake drive. They are equal in size, so
    // the result does not depend on which folder the walk enters first: 20000 * 100 bytes /
    // 1048576 = 1.907, shown as 1.9.
    std::string host = m.Host(fmt::format(R"(D:\Big\d{})", d));
    std::filesystem::create_directories(host);
    for (int i = 0; i < 10000; ++i) std::ofstream(fmt::format("{}/{:05}", host, i)) << std::string(100, 'x');
  }
  // The blanks around the KeyOnly location must be trimmed before the folder is looked up.
  // "Nowhere" is no scope, so that record has no key to check and can be reported for its folder
  // alone.
  watch({
      {"HKLM64|Gone", "Gone", R"(D:\Apps\Gone)", 1},               // removed cleanly
      {"HKLM64|Empty", "Empty", R"(D:\Apps\Empty)", 2},            // an empty folder is nothing
      {"HKLM64|Notepad Plus", "Notepad Plus", "", 3},              // still installed
      {"HKLM64|Runtime Shown", "Contoso Runtime", "", 4},          // listed, but offers nothing to run
      {"HKCU|KeyOnly", "Key Only", R"( C:\Users\u\AppData\Local\Programs\KeyOnly )", 5},
      {"HKLM32|Big", "Big", R"(D:\Big)", 6},
      {"HKLM32|Both", "Both", R"(D:\Apps\Both)", 7},
      {"Nowhere|x", "Odd", R"(D:\Apps\Both)", 8},
  });
  // Sorted by rounded size: 1.9, 1, 1, 0, 0. Both and Odd tie with existing folders and keep their
  // recorded order. KeyOnly and Runtime Shown tie at 0, and KeyOnly moves ahead of the earlier
  // record because its folder exists.
  std::string want = std::string(R"([{"id":"HKLM32|Big","name":"Big","location":"D:\\Big","sizeMB":1.9,"files":20000,)")
      + R"("kind":"dir","registry":"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Big（32 位视图）",)"
      + R"("keyExists":false,"dirExists":true,"ghost":false,"at":6},)"
      + R"({"id":"HKLM32|Both","name":"Both","location":"D:\\Apps\\Both","sizeMB":1,"files":1,"kind":"both",)"
      + R"("registry":"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Both（32 位视图）",)"
      + R"("keyExists":true,"dirExists":true,"ghost":true,"at":7},)"
      + R"({"id":"Nowhere|x","name":"Odd","location":"D:\\Apps\\Both","sizeMB":1,"files":1,"kind":"dir","registry":"",)"
      + R"("keyExists":false,"dirExists":true,"ghost":false,"at":8},)"
      + R"({"id":"HKCU|KeyOnly","name":"Key Only","location":"C:\\Users\\u\\AppData\\Local\\Programs\\KeyOnly",)"
      + R"("sizeMB":0,"files":0,"kind":"registry",)"
      + R"("registry":"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KeyOnly",)"
      + R"("keyExists":true,"dirExists":true,"ghost":true,"at":5},)"
      + R"({"id":"HKLM64|Runtime Shown","name":"Contoso Runtime","location":"","sizeMB":0,"files":0,"kind":"registry",)"
      + R"("registry":"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Runtime Shown",)"
      + R"("keyExists":true,"dirExists":false,"ghost":true,"at":4}])";
  EXPECT_EQ(json::Encode(CheckLeftovers()).value(), want);
  // Nothing is forgotten by looking: the clean removals stay recorded.
  EXPECT_EQ(watched().size(), 8u);

  ASSERT_TRUE(fs::Remove(kWatch));
  EXPECT_EQ(json::Encode(CheckLeftovers()).value(), "[]");
}

TEST_F(Leftovers, WatchRecordsTheFolderTheEntryNames) {
  m.Mkdir(R"(C:\Program Files\Contoso Office)");
  m.Write(R"(C:\Program Files\Notepad Plus\notepad-plus.exe)", "MZ");
  // "Go" has no folder of its own; the install-root guess would take Google's.
  key("HKLM64", "Go", R"("DisplayName"="Go")" "\n" R"("UninstallString"="C:\\Go\\uninstall.exe")");
  m.Write(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", "MZ");
  m.Write(R"(C:\Program Files\Google\go.exe)", "MZ");
  // Proves the trap is set: the general lookup does pick Google's go.exe. Without this the empty
  // location expected for Go below would show nothing.
  ASSERT_EQ(MainExe(*Find("HKLM64|Go")).value_or(""), R"(C:\Program Files\Google\go.exe)");

  // One second passes after each call, so the calls run at offsets 0 to 5. The unlisted id at
  // offset 4 leaves no record, and the second Notepad Plus call replaces the one from offset 1.
  for (auto id : {"HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}", "HKLM64|Notepad Plus", "HKLM64|Go",
                  "HKLM64|Google Chrome", "HKLM64|gone", "HKLM64|Notepad Plus"}) {
    WatchUninstall(id);
    fc.Advance(std::chrono::seconds(1));
  }
  std::vector<watchRec> want = {
      {"HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91}", "Contoso Office 2021", R"(C:\Program Files\Contoso Office)", 0},
      {"HKLM64|Go", "Go", "", 2},
      {"HKLM64|Google Chrome", "Google Chrome", R"(C:\Program Files\Google\Chrome\Application)", 3},
      {"HKLM64|Notepad Plus", "Notepad Plus", R"(C:\Program Files\Notepad Plus)", 5},  // replaced, newest last
  };
  // Six calls moved the clock six seconds on, so this is the time of the first call and the
  // offsets in the table become absolute times.
  int64_t t0 = fc.Now().Unix() - 6;
  for (auto& w : want) w.at += t0;
  EXPECT_EQ(json::Encode(watched()).value(), json::Encode(want).value());
  EXPECT_TRUE(fs::ReadFile(kWatch)->starts_with("[\n  {\n    \"id\": "));

  // A file that is no list is kept beside, not saved over.
  m.Write(kWatch, R"([{"id":"HKCU|Kept","at":"x"}])");
  // The bad record cannot be salvaged, so the list starts empty and gets the new one. That it is
  // saved at all shows the old file was put aside first; otherwise the save would have been
  // skipped.
  WatchUninstall("HKLM64|Go");
  EXPECT_EQ(watchedIDs(), std::vector<std::string>{"HKLM64|Go"});
  {
    // Kept as "<name>.damaged-<time>", as every stored list of the user's is.
    std::string dir(kWatch);
    dir = dir.substr(0, dir.rfind('\\'));
    auto listed = fs::List(dir);
    ASSERT_TRUE(listed);
    std::string aside;
    for (const auto& i : *listed) {
      if (i.name.starts_with("uninstall-watch.json.damaged-")) aside = dir + "\\" + i.name;
    }
    EXPECT_EQ(fs::ReadFile(aside).value_or(""), R"([{"id":"HKCU|Kept","at":"x"}])");
  }

  // An unknown id matches no record and leaves the rest as they were.
  ForgetLeftover("HKCU|none");
  ForgetLeftover("HKLM64|Go");
  EXPECT_TRUE(watchedIDs().empty());
}

TEST_F(Leftovers, RemovalBacksTheKeyUpFirst) {
  key("HKLM32", "Legacy Tool", R"("DisplayVersion"="1.0")" "\n" R"("Size"=dword:0000002a)" "\n" R"("Note"="备份")");
  m.Write(R"(D:\Apps\Legacy\a.bin)", std::string(1048576, 'x'));
  m.Write(R"(D:\Apps\Legacy\sub\b.txt)");
  key("HKCU", "Twin A");
  key("HKCU", "Twin B");
  // The trailing backslash on the Legacy location is there to be cleaned before the depth is
  // counted: D:\Apps\Legacy has two backslashes, the fewest the guard accepts.
  watch({{"HKLM32|Legacy Tool", "Legacy: Tool", R"(D:\Apps\Legacy\)", 1},
         {"HKCU|Twin A", "Twin", "", 2},
         {"HKCU|Twin B", "Twin", "", 3},
         {"HKCU|Vanished", "Vanished", R"(D:\Apps\Vanished)", 4},
         {"HKLM64|Notepad Plus", "Notepad Plus", "", 5}});
  // Built from the scope and the recorded program name, not the subkey: in "HKLM32_Legacy: Tool"
  // the colon and the blank each become "_", then the time is added.
  std::string backup = R"(D:\Data\Veltrane\leftover-backup\HKLM32_Legacy__Tool_20261215_164503.reg)";
  exec::Recorder rec;
  auto msg = RemoveLeftover("HKLM32|Legacy Tool");
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, "已清掉「Legacy: Tool」留下的残留：删掉了残留注册表键（备份在 " + backup +
                      "）；删掉了残留目录，释放 1.0 MB（2 个文件）");
  std::vector<std::vector<std::string>> argv = {
      {"reg", "export", std::string(R"(HKLM\)") + std::string(kUninstall) + R"(\Legacy Tool)", backup, "/reg:32"}};
  // The export is the one command run, and /reg:32 makes it read the view the key lives in.
  // Deleting the key goes through the registry API.
  EXPECT_EQ(rec.Argvs(), argv);
  EXPECT_FALSE(regRefOf("HKLM32|Legacy Tool")->Exists());
  EXPECT_FALSE(fs::Exists(R"(D:\Apps\Legacy)"));
  // The first removal dropped the record, so the second call stops at the lookup and touches
  // nothing.
  EXPECT_EQ(RemoveLeftover("HKLM32|Legacy Tool").error().text(), "找不到这条残留记录");

  // The backup restores the key to the 32-bit view it came from.
  ASSERT_TRUE(reg::ImportFile(backup));
  auto k = reg::OpenKey(reg::HKLM, std::string(kUninstall) + R"(\Legacy Tool)", reg::QueryValue | reg::Wow64_32Key);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->GetStringValue("Note").value_or(""), "备份");

  // Two leftovers of one name in one second keep two backups.
  ASSERT_TRUE(RemoveLeftover("HKCU|Twin A"));
  ASSERT_TRUE(RemoveLeftover("HKCU|Twin B"));
  EXPECT_TRUE(fs::Exists(R"(D:\Data\Veltrane\leftover-backup\HKCU_Twin_20261215_164503.reg)"));
  EXPECT_TRUE(fs::Exists(R"(D:\Data\Veltrane\leftover-backup\HKCU_Twin_20261215_164503_2.reg)"));

  // With neither key nor folder left, the call fails before the record is dropped, which is why
  // Vanished is still listed below.
  EXPECT_EQ(RemoveLeftover("HKCU|Vanished").error().text(), "这条残留已经不在了，刷新一下再看看");
  EXPECT_EQ(RemoveLeftover("HKLM64|Notepad Plus").error().text(), "「Notepad Plus」最近又被装回来了，先别再删");
  EXPECT_EQ(watchedIDs(), (std::vector<std::string>{"HKCU|Vanished", "HKLM64|Notepad Plus"}));
}

TEST_F(Leftovers, WineReadsTheBackup) {
  auto* wine = testing::Wine::Get();
  // A machine without wine fails this test rather than skipping it.
  if (!wine) FAIL() << "wine is not installed";
  key("HKLM32", "Wine Tool", R"("DisplayVersion"="2.0")" "\n" R"("Size"=dword:0000002a)" "\n"
                             R"("Paths"=hex(7):61,00,00,00,62,00,00,00,00,00)");
  watch({{"HKLM32|Wine Tool", "Wine Tool", "", 1}});
  ASSERT_TRUE(RemoveLeftover("HKLM32|Wine Tool"));
  std::string backup = m.Host(R"(D:\Data\Veltrane\leftover-backup\HKLM32_Wine_Tool_20261215_164503.reg)");
  // substr(9) cuts the leading "Software\" so that WOW6432Node can be put in after it; wine is
  // asked for the physical path instead of a view.
  std::string wineKey = std::string(R"(HKLM\Software\WOW6432Node\)") + std::string(kUninstall).substr(9) + R"(\Wine Tool)";
  ASSERT_EQ(wine->run({"wine", "reg", "import", testing::Wine::Z(backup)}), 0);
  std::string back = wine->dir() + "/back.reg";
  ASSERT_EQ(wine->run({"wine", "reg", "export", wineKey, testing::Wine::Z(back), "/y"}), 0);
  std::ifstream f(back, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // The removal deleted the key from the fake registry, so the values read below can only have
  // come back through wine's own import and export.
  ASSERT_TRUE(reg::ImportText(ss.str()));
  auto k = reg::OpenKey(reg::HKLM, std::string(kUninstall) + R"(\Wine Tool)", reg::QueryValue | reg::Wow64_32Key);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->GetStringValue("DisplayVersion").value_or(""), "2.0");
  EXPECT_EQ(k->GetIntegerValue("Size").value_or(0), 42u);
  EXPECT_EQ(k->GetStringsValue("Paths").value_or(std::vector<std::string>{}), (std::vector<std::string>{"a", "b"}));
}

// Refused folders stay whole; a key found beside them goes first, as the removal order says.
TEST_F(Leftovers, FolderGuard) {
  key("HKCU", "Tools");
  key("HKCU", "Suite Part", R"("DisplayName"="Suite Part")" "\n" R"("UninstallString"="D:\\Suite\\All\\Part\\u.exe")" "\n"
                            R"("InstallLocation"="D:\\Suite\\All\\Part")");
  m.Write(R"(D:\Suite\All\Part\u.exe)");
  constexpr std::string_view shallowErr = "路径太浅或不是绝对路径，不敢删", critical = "这个位置太关键，不敢删";
  // D:\Tools has one backslash and is too shallow; Apps\Tool\x has two but is not absolute.
  // D:\Suite\All is the case of another installed program, Suite Part, lying inside the folder.
  struct {
    std::string id, location;
    std::string_view err;
  } cases[] = {
      {"HKCU|Tools", R"(D:\Tools)", shallowErr},
      {"HKCU|Rel", R"(Apps\Tool\x)", shallowErr},
      {"HKCU|Local", R"(c:\USERS\u\appdata\LOCAL)", critical},
      {"HKCU|AppData", R"(C:\Users\u\AppData)", critical},
      {"HKCU|InWindows", R"(C:\Windows\Tool)", critical},
      {"HKCU|Documents", R"(C:\Users\u\Documents)", critical},
      {"HKCU|InDocuments", R"(C:\Users\u\Documents\Tool)", critical},
      {"HKCU|UnderProfile", R"(C:\Users\u\.tool)", critical},
      {"HKCU|Common", R"(C:\Program Files\Common Files)", critical},
      {"HKCU|Data", std::string(kHome), critical},
      {"HKCU|Own", R"(C:\Program Files\Veltrane)", critical},
      {"HKCU|Suite", R"(D:\Suite\All)", critical},
  };
  std::vector<watchRec> recs;
  for (auto& c : cases) {
    recs.push_back({c.id, c.id, c.location, 1});
    // The folder must exist with something in it: a missing one would skip the guard and give a
    // different error. The relative path is refused before its folder is looked up, so it needs
    // none.
    if (winpath::IsAbs(c.location)) m.Write(winpath::Join(c.location, "keep.txt"), "keep");
  }
  watch(recs);
  for (auto& c : cases) {
    auto r = RemoveLeftover(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.err) << c.id;
    if (winpath::IsAbs(c.location)) {
      EXPECT_TRUE(fs::Exists(winpath::Join(c.location, "keep.txt"))) << c.id;
    }
  }
  // The removal failed on the folder, yet the key is already gone, since the key step comes before
  // the folder check. Its backup exists, with HKCU twice in the name because the id also served as
  // the program name.
  EXPECT_FALSE(regRefOf("HKCU|Tools")->Exists());
  EXPECT_TRUE(fs::Exists(R"(D:\Data\Veltrane\leftover-backup\HKCU_HKCU_Tools_20261215_164503.reg)"));
  EXPECT_EQ(watched().size(), std::size(cases));  // every record stays

  // A program's folder in Program Files goes; a link inside it goes as a link, and what it points at
  // stays whole.
  m.Write(R"(C:\Users\u\Documents\thesis.docx)", "thesis");
  m.Write(R"(C:\Program Files\Gone\a.txt)", "a");
  std::filesystem::create_directory_symlink(m.Host(R"(C:\Users\u\Documents)"),
                                            m.Host(R"(C:\Program Files\Gone)") + "/docs");
  watch({{"HKCU|Gone", "Gone", R"(C:\Program Files\Gone)", 1}});
  auto msg = RemoveLeftover("HKCU|Gone");
  ASSERT_TRUE(msg) << msg.error().text();
  // The two items are a.txt and the link itself; folders are not counted, as the Legacy removal
  // with its subfolder shows.
  EXPECT_EQ(*msg, "已清掉「Gone」留下的残留：删掉了残留目录，释放 0.0 MB（2 个文件）");
  EXPECT_FALSE(fs::Exists(R"(C:\Program Files\Gone)"));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\thesis.docx)").value_or(""), "thesis");
  // Left there by the refused Documents case above.
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\Documents\keep.txt)"));
}

}  // namespace
}  // namespace veltrane::software

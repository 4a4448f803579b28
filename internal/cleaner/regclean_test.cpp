/*
 * Tests the orphaned uninstall entries from the naming rules up to the full clean, on a simulated
 * registry and disk. A test seeds entries as registry script, lets ScanReg list them and usually
 * hands that list to CleanReg, then compares the records with the keys, the backup files and the
 * recorded reg.exe commands. Tests that predict a backup path must fix the clock first, because
 * the folder name comes from the current time. Those that expect a machine-wide key to be deleted
 * must also run elevated.
 */
#include "internal/cleaner/regclean.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "internal/cleaner/cleaner_fixture_test.h"
#include "internal/paths/paths.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace veltrane::cleaner {
namespace {

namespace reg = platform::reg;
namespace fs = platform::fs;
namespace exec = platform::exec;

// The moment held by clock_, in the form CleanReg names its backup folder with. The two must
// change together.
constexpr std::string_view kStamp = "20261215-164503";

// The stored section name of an entry as each root's view sees it.
std::string section(std::string_view label, std::string_view name) {
  // The 32-bit view of HKLM\Software is stored under WOW6432Node, so a 32-bit entry has to be
  // seeded there to be seen through that view. HKCU is scanned through a single view and needs no
  // such branch.
  std::string_view base = label == "HKCU"     ? R"(HKEY_CURRENT_USER\Software\)"
                          : label == "HKLM32" ? R"(HKEY_LOCAL_MACHINE\Software\WOW6432Node\)"
                                              : R"(HKEY_LOCAL_MACHINE\Software\)";
  return fmt::format("{}Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", base, name);
}

// The path is relative to the hive and the same for both HKLM views; only the label tells such
// twins apart.
std::string keyPathOf(std::string_view name) { return fmt::format("{}\\{}", uninstallRootPath, name); }

// Has to agree with the views in the scan's root table. Any label other than "HKCU" and "HKLM32"
// counts as the 64-bit one.
reg::View viewOf(std::string_view label) {
  return label == "HKCU" ? 0 : label == "HKLM32" ? reg::Wow64_32Key : reg::Wow64_64Key;
}

// Opens the key in the label's own view, so a twin in the other view is not mistaken for it. A key
// that cannot be opened for any reason counts as absent.
bool keyExists(std::string_view label, std::string_view name) {
  return reg::OpenKey(label == "HKCU" ? reg::HKCU : reg::HKLM, keyPathOf(name), reg::Read | viewOf(label))
      .has_value();
}

// Adds a data directory, one installed program and a clock that can be fixed to the cleaner
// fixture.
class RegCleanTest : public CleanerTest {
 protected:
  // The base set-up runs first because the lines after it use the machine m. The program written
  // here is what the living entries point at; entries naming C:\Gone are the orphans.
  void SetUp() override {
    CleanerTest::SetUp();
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.Write(R"(C:\Program Files\X\unins.exe)");
  }
  // values: registry script lines, e.g. "UninstallString"="C:\\Gone\\u.exe".
  void seed(std::string_view label, std::string_view name, std::string_view values = "") {
    // A failed ASSERT leaves only this function, not the calling test, and needs it to return
    // void.
    auto st = reg::Seed(fmt::format("[{}]\n{}\n", section(label, name), values));
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Matches what CleanReg produces only after fixClock(), since the stamp is part of the path.
  std::string backupPath(std::string_view file) const {
    return paths::Join("regbackups", kStamp, file);
  }

  // Held in an optional member so that the fixed time lasts until the fixture is destroyed, and
  // tests that don't need it keep the ordinary clock.
  void fixClock() { useClock_.emplace(clock_); }

  // Given in local time because CleanReg formats local time, so the stamp is the same in every
  // time zone. It is declared before useClock_: members are destroyed in reverse order, so the
  // scoped clock goes before the clock it was given.
  clock::FakeClock clock_{Time::Date(2026, 12, 15, 16, 45, 3, 0, Time::Zone::kLocal)};
  std::optional<clock::ScopedClock> useClock_;
};

// ---- the pure rules ------------------------------------------------------------------------------

TEST(RegCleanRules, ProtectedSubKeyNames) {
  // Blanks around a name are ignored, as "  WIC " shows, while "wic2" shows that this name must
  // match whole. "MicrosoftFoo" and "PCManager_x" are protected although they carry a suffix.
  struct Case {
    std::string_view name;
    bool protectedName;
  } cases[] = {
      {"MicrosoftFoo", true}, {"  WIC ", true},      {"wic2", false},           {"MSHTML", true},
      {"Connection Manager", true}, {"EdgeUpdate", true}, {"AddressBook", false},
      {"{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}", false}, {"PCManager_x", true}, {"WinRAR", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProtectedSubKey(c.name), c.protectedName) << c.name;
}

TEST(RegCleanRules, SafeFileName) {
  // The path is 90 bytes long: 51 for the uninstall root, one separator and 38 for the braced
  // name. Keeping the last 80 drops "Software\M" from the front.
  std::string longPath = keyPathOf("{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}");
  std::string longWant = safeFileName(longPath);
  // Windows reserves device names in any case and even with an extension, so "nul.reg" and "Com7"
  // get a leading underscore, while COM10 is no device. Trailing dots are replaced because Windows
  // would drop them, and an empty path still has to give a usable name.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"(Software\X)", "Software_X"},
      {R"(a b:c*d?e"f)", "a_b_c_d_e_f"},
      {"a<b>c|d/e\x01", "a_b_c_d_e_"},
      {"CON", "_CON"},
      {"nul.reg", "_nul.reg"},
      {"Com7", "_Com7"},
      {"LPT1 .x", "LPT1_.x"},  // the blank became "_", so no device name is left
      {"COM10", "COM10"},
      {"name..", "name__"},
      {"", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;

  EXPECT_EQ(longWant.size(), 80u);
  // Cutting from the front keeps the sub-key name, the part that tells one backup from another.
  EXPECT_TRUE(longWant.ends_with("_{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}"));
  // A cut that would split a character keeps the whole character out.
  std::string chinese = std::string("x") + std::string(30, 'a') + "卸载残留卸载残留卸载残留卸载残留";
  std::string cut = safeFileName(chinese);
  EXPECT_LE(cut.size(), 80u);
  EXPECT_TRUE(text::ValidUTF8(cut)) << cut;
  EXPECT_TRUE(chinese.ends_with(cut));
  EXPECT_EQ(cut.size(), 79u);  // 30 + 48 bytes fit, the "x" does not; 1 byte of a character would
}

TEST_F(RegCleanTest, CommandTargetStatus) {
  // This path splits at its blanks into eight fields, one more than the candidates join, so the
  // last one tested is "C:\a b c d e f g".
  m.Write(R"(C:\a b c d e f g h\u.exe)");
  m.Mkdir(R"(C:\Loop)");
  std::filesystem::remove(m.Host(R"(C:\Loop)"));
  // The link points at itself, so following it ends in an error other than "not found". That must
  // give kUnknown, or a program that merely can't be checked would look removed.
  std::filesystem::create_directory_symlink(m.Host(R"(C:\)") + "/Loop", m.Host(R"(C:\)") + "/Loop");
  using enum TargetStatus;
  struct Case {
    std::string_view command;
    TargetStatus status;
    std::string_view target;
  } cases[] = {
      {R"(C:\Program Files\X\unins.exe /S)", kExists, R"(C:\Program Files\X\unins.exe)"},
      {R"("C:\Program Files\X\unins.exe" /S)", kExists, R"(C:\Program Files\X\unins.exe)"},
      {R"("C:\Program Files\X\unins.exe)", kExists, R"(C:\Program Files\X\unins.exe)"},
      {R"(  "C:\Program Files\X"  )", kExists, R"(C:\Program Files\X)"},
      {R"(%ProgramFiles%\X\unins.exe)", kExists, R"(C:\Program Files\X\unins.exe)"},
      {R"(C:/Program Files/X/unins.exe)", kExists, R"(C:/Program Files/X/unins.exe)"},
      {R"("C:\Program Files\Gone\u.exe" /S)", kMissing, R"(C:\Program Files\Gone\u.exe)"},
      {R"(C:\Program Files\Gone\u.exe /S)", kMissing, R"(C:\Program Files\Gone\u.exe /S)"},
      {R"(%ProgramFiles%\Gone\u.exe)", kMissing, R"(C:\Program Files\Gone\u.exe)"},
      {R"(C:\Gone\u.exe /log="C:\l.txt")", kMissing, R"(C:\Gone\u.exe /log="C:\l.txt")"},
      // At most seven fields are joined.
      {R"(C:\a b c d e f g h\u.exe)", kMissing, R"(C:\a b c d e f g)"},
      {"MsiExec.exe /X{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}", kUnknown, ""},
      {"", kUnknown, ""},
      {"  \u3000 ", kUnknown, ""},
      {R"(%NOSUCHVAR%\u.exe)", kUnknown, ""},
      {R"(Gone\u.exe)", kUnknown, ""},
      {R"(C:u.exe)", kUnknown, ""},
      {R"(\Gone\u.exe)", kUnknown, ""},
      {R"(\\server\share\u.exe)", kUnknown, ""},
      {R"(// u.exe)", kUnknown, ""},
      {R"("\\?\C:\Gone\u.exe")", kUnknown, ""},
      {R"(\\.\C:\Gone\u.exe)", kUnknown, ""},
      // A check that fails for another reason than "not there" proves nothing.
      {R"(C:\Loop\u.exe)", kUnknown, R"(C:\Loop\u.exe)"},
  };
  for (const Case& c : cases) {
    CommandTarget t = commandTargetStatus(c.command);
    EXPECT_EQ(t.status, c.status) << c.command;
    EXPECT_EQ(t.target, c.target) << c.command;
  }
}

// ---- the scan ------------------------------------------------------------------------------------

TEST_F(RegCleanTest, ScanListsOrphansOnly) {
  constexpr std::string_view kGuid = "{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}";
  // Entries that must stay off the list are mixed with real orphans, so the size check further
  // down catches a wrong listing as well as a missed one.
  seed("HKLM64", "Alive", R"("DisplayName"="Alive"
"UninstallString"="C:\\Program Files\\X\\unins.exe /S")");
  // hex(2) is the script form of an expandable string, the type whose variables have to be
  // expanded before the disk is asked.
  seed("HKLM64", "Expanded", R"("DisplayName"="Expanded"
"UninstallString"=hex(2):25,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,46,00,69,00,6c,00,65,00,73,00,25,00,5c,00,59,00,5c,00,75,00,2e,00,65,00,78,00,65,00,00,00)");
  // No values at all and a name that does not look like the system's: the only entry here listed
  // as an empty leftover.
  seed("HKLM64", kGuid);
  // Equally empty, but this name and the next are protected, so both are kept.
  seed("HKLM64", "MicrosoftFoo");
  seed("HKLM64", "WIC");
  // One value and no command: it is not empty, and nothing shows that its program is gone.
  seed("HKLM64", "NameOnly", R"("DisplayName"="Only a name")");
  // The MsiExec command cannot be judged, and one unknown is enough to keep the entry, even though
  // the quiet command's program is missing.
  seed("HKLM64", "Msi", R"("UninstallString"="MsiExec.exe /X{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}"
"QuietUninstallString"="C:\\Gone\\q.exe")");
  // A blank command is skipped rather than judged, which leaves the quiet one to decide.
  seed("HKLM64", "QuietOnly", R"("UninstallString"="  "
"QuietUninstallString"="\"C:\\Gone\\q.exe\" /S")");
  // Every command has to be missing; one living program keeps the entry.
  seed("HKLM64", "OneAlive", R"("UninstallString"="C:\\Gone\\u.exe"
"QuietUninstallString"="C:\\Program Files\\X\\unins.exe /S")");
  // Each flag set to 1 must by itself hide an entry that would otherwise be listed as missing.
  for (std::string_view flag : {"WindowsInstaller", "NoRemove", "SystemComponent"}) {
    seed("HKLM64", fmt::format("Flag{}", flag), fmt::format(R"("{}"=dword:00000001
"UninstallString"="C:\\Gone\\u.exe")", flag));
  }
  // Only the value 1 hides an entry, so a flag that is present but zero changes nothing.
  seed("HKLM64", "FlagZero", R"("SystemComponent"=dword:00000000
"UninstallString"="C:\\Gone\\u.exe")");
  // The twins share one key path, so their display names prove that each was read through its own
  // view.
  seed("HKLM64", "Twin", R"("DisplayName"="Twin 64"
"UninstallString"="C:\\Gone\\twin.exe")");
  seed("HKLM32", "Twin", R"("DisplayName"="Twin 32"
"UninstallString"="C:\\Gone\\twin.exe")");
  seed("HKCU", "UserApp", R"("DisplayName"="用户程序"
"UninstallString"="\"C:\\Users\\u\\AppData\\Local\\Gone\\uninst.exe\"")");

  std::vector<RegIssue> got = ScanReg();
  // The order matters: roots in scan order, then the enumeration order within each root.
  struct Want {
    std::string_view hive, name, displayName, reason;
  } want[] = {
      {"HKLM64", "Expanded", "Expanded", reasonMissing},
      {"HKLM64", "FlagZero", "", reasonMissing},
      {"HKLM64", "QuietOnly", "", reasonMissing},
      {"HKLM64", "Twin", "Twin 64", reasonMissing},
      {"HKLM64", kGuid, "", reasonEmpty},  // sub-keys enumerate by their upper-cased names
      {"HKLM32", "Twin", "Twin 32", reasonMissing},
      {"HKCU", "UserApp", "用户程序", reasonMissing},
  };
  // Stops the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].hive, want[i].hive) << i;
    EXPECT_EQ(got[i].keyPath, keyPathOf(want[i].name)) << i;
    EXPECT_EQ(got[i].displayName, want[i].displayName) << i;
    EXPECT_EQ(got[i].reason, want[i].reason) << i;
    EXPECT_EQ(got[i].backup, "") << i;
  }

  // The two-field candidate was what kept "Alive" off the list.
  std::filesystem::remove(m.Host(R"(C:\Program Files\X\unins.exe)"));
  bool listed = false;
  for (const RegIssue& r : ScanReg()) listed |= r.keyPath == keyPathOf("Alive") && r.reason == reasonMissing;
  EXPECT_TRUE(listed);
}

// A root that cannot be opened is skipped, so missing keys give an empty result rather than an
// error.
TEST_F(RegCleanTest, ScanOfAMachineWithoutUninstallKeysIsEmpty) {
  EXPECT_TRUE(ScanReg().empty());
}

// ---- the clean -----------------------------------------------------------------------------------

std::u16string utf16le(std::string_view bytes) {
  std::u16string out;
  // Stops before an odd last byte, which would have no partner.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first. Going through unsigned char keeps bytes of 0x80 and above from
    // being sign-extended and spilling into the other half.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

TEST_F(RegCleanTest, CleanBacksUpDeletesAndTheBackupRestores) {
  // Opening the parent key under HKLM with the delete right needs elevation.
  m.SetElevated(true);
  fixClock();
  seed("HKLM64", "Gone64", R"("DisplayName"="Gone 64"
"UninstallString"="C:\\Gone\\u.exe")");
  seed("HKLM32", "Gone32", R"("UninstallString"="C:\\Gone\\u.exe")");
  // Given no reply function, the recorder only notes the commands; the export still has to produce
  // the files read below.
  exec::Recorder rec;
  std::vector<RegIssue> got = CleanReg(ScanReg());
  ASSERT_EQ(got.size(), 2u);

  struct Want {
    std::string_view label, name;
    std::vector<std::string> argvTail;
  } want[] = {{"HKLM64", "Gone64", {}}, {"HKLM32", "Gone32", {"/reg:32"}}};
  auto argvs = rec.Argvs();
  ASSERT_EQ(argvs.size(), 2u);
  for (size_t i = 0; i < got.size(); i++) {
    const Want& w = want[i];
    std::string file = backupPath(safeFileName(keyPathOf(w.name)) + ".reg");
    // After a successful removal the reason stays the one the entry was listed for; a failure
    // would replace it.
    EXPECT_EQ(got[i].reason, reasonMissing) << w.name;
    EXPECT_EQ(got[i].backup, file) << w.name;
    EXPECT_FALSE(keyExists(w.label, w.name));

    // Both views are exported as "HKLM", so "/reg:32" alone selects the 32-bit key. The exact
    // comparison also makes sure that no "/y" is passed.
    std::vector<std::string> argv = {"reg", "export", "HKLM\\" + keyPathOf(w.name), file};
    argv.insert(argv.end(), w.argvTail.begin(), w.argvTail.end());
    EXPECT_EQ(argvs[i], argv);
    EXPECT_TRUE(rec.Commands()[i].hidden);

    auto bytes = fs::ReadFile(file);
    ASSERT_TRUE(bytes.has_value());
    // The first two bytes are the UTF-16 little-endian byte order mark, which is cut off before
    // decoding.
    ASSERT_TRUE(bytes->starts_with("\xFF\xFE"));
    std::string text = text::FromUTF16(utf16le(bytes->substr(2)));
    EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\r\n\r\n")) << text;
    // Looking at j - 1 is within range because the text was just checked to begin with the header.
    for (size_t j = text.find('\n'); j != std::string::npos; j = text.find('\n', j + 1)) {
      ASSERT_EQ(text[j - 1], '\r') << "bare LF at " << j;
    }
    // The key was confirmed gone above, so its return can only come from the backup.
    ASSERT_TRUE(reg::ImportFile(file).has_value());
    EXPECT_TRUE(keyExists(w.label, w.name)) << w.name << " back in its own view";
  }
  // The 32-bit entry must not have been restored into the 64-bit view.
  EXPECT_FALSE(keyExists("HKLM64", "Gone32"));
}

TEST_F(RegCleanTest, TwinsInBothViewsGetTwoBackupsAndNoBackupIsReplaced) {
  m.SetElevated(true);
  fixClock();
  for (std::string_view label : {"HKLM64", "HKLM32"}) seed(label, "Twin", R"("UninstallString"="C:\\Gone\\t.exe")");
  std::string base = safeFileName(keyPathOf("Twin"));
  // Takes the plain name in advance. The 64-bit twin then gets "_2", and the 32-bit twin, whose
  // key path gives the same base name, finds both taken and gets "_3".
  m.Write(backupPath(base + ".reg"), "earlier");

  std::vector<RegIssue> got = CleanReg(ScanReg());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].backup, backupPath(base + "_2.reg"));
  EXPECT_EQ(got[1].backup, backupPath(base + "_3.reg"));
  EXPECT_EQ(fs::ReadFile(backupPath(base + ".reg")).value_or(""), "earlier");
  for (const RegIssue& r : got) {
    EXPECT_EQ(r.reason, reasonMissing);
    EXPECT_TRUE(fs::Exists(r.backup));
  }
  EXPECT_FALSE(keyExists("HKLM64", "Twin"));
  EXPECT_FALSE(keyExists("HKLM32", "Twin"));
}

TEST_F(RegCleanTest, DeletionFailuresKeepTheBackup) {
  // Without elevation the HKLM entry can still be listed and exported, but its parent key cannot
  // be opened for deletion.
  fixClock();  // not elevated
  seed("HKLM64", "Machine", R"("UninstallString"="C:\\Gone\\u.exe")");
  seed("HKCU", "WithSub", R"("UninstallString"="C:\\Gone\\u.exe")");
  // The child makes the plain deletion of WithSub fail. It is not listed itself, because the scan
  // looks only right below the uninstall root, so two records are expected.
  seed("HKCU", R"(WithSub\Child)");
  std::vector<RegIssue> got = CleanReg(ScanReg());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].reason, "删除失败：打不开上级键：拒绝访问。");
  EXPECT_EQ(got[1].reason, "删除失败：删不掉（可能含子键）：拒绝访问。");
  for (const RegIssue& r : got) {
    // The backup path is recorded before the deletion is tried, so a failed deletion still reports
    // where the export went.
    EXPECT_EQ(r.backup, backupPath(safeFileName(r.keyPath) + ".reg"));
    EXPECT_TRUE(fs::Exists(r.backup)) << r.backup;
  }
  EXPECT_TRUE(keyExists("HKLM64", "Machine"));
  EXPECT_TRUE(keyExists("HKCU", "WithSub"));
}

TEST_F(RegCleanTest, ItemsThatAreNotOrphansOnTheLiveRegistryAreRefused) {
  m.SetElevated(true);
  // Its program is on disk, like that of an entry reinstalled between the scan and the clean.
  seed("HKLM64", "Reinstalled", R"("UninstallString"="C:\\Program Files\\X\\unins.exe")");
  seed("HKLM64", "Orphan", R"("UninstallString"="C:\\Gone\\u.exe")");
  // A true orphan that no refused case names; it is removed at the end to show that a valid
  // request gets through.
  seed("HKLM64", "Empty");
  seed("HKLM64", R"(Orphan\Deeper)");
  seed("HKLM64", "Microsoft Foo");
  auto ok = reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Other\Orphan]
"UninstallString"="C:\\Gone\\u.exe")");
  ASSERT_TRUE(ok.has_value());
  std::string rootSlash = std::string(uninstallRootPath) + "\\";
  std::string_view lower = R"(software\microsoft\windows\currentversion\uninstall\Empty)";
  // Each row fails at a different step. "UninstallX" passes the prefix comparison but has no
  // backslash after it, and the bare root has no name left. "Deeper" lies two levels down. Orphan
  // exists only in the 64-bit view, so the HKLM32 row finds nothing. "HKLM" and "hkcu" are no
  // known labels, because labels compare exactly.
  struct Case {
    std::string_view hive, keyPath;
  } cases[] = {
      {"HKLM64", R"(Software\Other\Orphan)"},
      {"HKLM64", uninstallRootPath},
      {"HKLM64", rootSlash},
      {"HKLM64", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Orphan\Deeper)"},
      {"HKLM64", R"(Software\Microsoft\Windows\CurrentVersion\UninstallX\Orphan)"},
      {"HKLM64", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Reinstalled)"},
      {"HKLM64", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Microsoft Foo)"},
      {"HKLM64", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Missing)"},
      {"HKLM32", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Orphan)"},
      {"HKLM", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Orphan)"},
      {"hkcu", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Orphan)"},
      {"", ""},
  };
  exec::Recorder rec;
  for (const Case& c : cases) {
    // The fields hold recognisable text to show that a refusal rewrites the reason and hands back
    // the rest as it came.
    RegIssue in{std::string(c.hive), std::string(c.keyPath), "shown", "listed", "carried"};
    std::vector<RegIssue> got = CleanReg({in});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "删除失败：注册表路径不对，拒绝删除") << c.hive << " " << c.keyPath;
    EXPECT_EQ(got[0].backup, "carried");
    EXPECT_EQ(got[0].displayName, "shown");
    EXPECT_EQ(got[0].keyPath, c.keyPath);
  }
  EXPECT_TRUE(rec.Commands().empty());
  // The folder is created only as part of an export, so a refused request leaves no trace on disk.
  EXPECT_FALSE(fs::Exists(paths::Join("regbackups")));
  for (std::string_view name : {"Reinstalled", "Orphan", "Orphan\\Deeper", "Microsoft Foo"}) {
    EXPECT_TRUE(keyExists("HKLM64", name)) << name;
  }

  // The path compares without regard to case; the reason comes from the live entry.
  std::vector<RegIssue> got = CleanReg({{"HKLM64", std::string(lower), "", "forged", ""}});
  ASSERT_EQ(got.size(), 1u);
  // "forged" is gone because the reason is taken from the fresh check, not from the request.
  EXPECT_EQ(got[0].reason, reasonEmpty);
  EXPECT_FALSE(keyExists("HKLM64", "Empty"));
}

TEST_F(RegCleanTest, ExportFailuresLeaveTheKey) {
  m.SetElevated(true);
  fixClock();
  seed("HKCU", "Orphan", R"("UninstallString"="C:\\Gone\\u.exe")");
  // The first case is a command that ran and failed: its exit text is followed by its output with
  // the line end trimmed. In the second it never started, so there is only the start error.
  struct Case {
    exec::HookReply reply;
    std::string_view reason;
  } cases[] = {
      {{.out = {.exitCode = 1, .out = "错误: 拒绝访问。\r\n"}}, "备份失败，已跳过：exit status 1 错误: 拒绝访问。"},
      {{.startError = Error("启动 reg 失败：系统找不到指定的文件。")}, "备份失败，已跳过：启动 reg 失败：系统找不到指定的文件。"},
  };
  for (const Case& c : cases) {
    // The reply takes the place of running reg.exe. A new recorder for each case keeps the count
    // of commands at one.
    exec::Recorder rec([&](const exec::Command&) { return std::optional<exec::HookReply>(c.reply); });
    std::vector<RegIssue> got = CleanReg({{"HKCU", keyPathOf("Orphan"), "", "", "carried"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, c.reason);
    // The request's backup is overwritten only after a successful export, so the old text remains.
    EXPECT_EQ(got[0].backup, "carried");
    EXPECT_EQ(rec.Commands().size(), 1u);
    // The second case depends on this too, since it asks for the same key again.
    EXPECT_TRUE(keyExists("HKCU", "Orphan"));
  }
}

TEST_F(RegCleanTest, ExportNeverReplacesAFile) {
  seed("HKCU", "Orphan", R"("UninstallString"="C:\\Gone\\u.exe")");
  std::string file = backupPath("taken.reg");
  m.Write(file, "earlier");
  // Called directly, because CleanReg would first pick a free name and never meet the existing
  // file.
  auto st = exportReg("HKCU", keyPathOf("Orphan"), file);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("exit status 1 ")) << st.error().text();
  EXPECT_EQ(fs::ReadFile(file).value_or(""), "earlier");
}

TEST_F(RegCleanTest, DeleteRegKeyRefusesBadPaths) {
  // The first two have no parent: no backslash, or only one at position 0. The others have an
  // empty last part or one that equals "Uninstall" in any case, which would aim at the root of all
  // entries. These checks come before any key is opened, so nothing has to be seeded.
  struct Case {
    std::string_view keyPath, error;
  } cases[] = {
      {"NoBackslash", "注册表路径不对，拒绝删除"},
      {R"(\Leading)", "注册表路径不对，拒绝删除"},
      {R"(Software\)", "目标位置太关键，拒绝删除"},
      {uninstallRootPath, "目标位置太关键，拒绝删除"},
      {R"(Software\UNINSTALL)", "目标位置太关键，拒绝删除"},
  };
  for (const Case& c : cases) {
    auto st = deleteRegKey("HKCU", c.keyPath);
    ASSERT_FALSE(st.has_value()) << c.keyPath;
    EXPECT_EQ(st.error().text(), c.error) << c.keyPath;
  }
}

}  // namespace
}  // namespace veltrane::cleaner

/*
 * Runs the place judge and the acts that follow its answers against a fake Windows machine whose
 * paths live in real host folders, so links, modes, inodes and open descriptors are the kernel's
 * own. The fixture lays out one folder for nearly every kind of place. A test then asks about a
 * path for a purpose, checks whether the answer allows it and what the refusal says, and often
 * hands the answer to a removal, move or claim. Many tests change the disk between the answer and
 * the act, since an answer is bound to the object judged, not to its name. The later tests cover
 * mount parsing, stale readings of the places and the policy table by itself.
 */
#include "platform/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/linux/mountinfo.h"
#include "testing/child.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::platform::place {
namespace {

namespace stdfs = std::filesystem;

// Googletest builds a new fixture for each test, so a test may rename, relink or chmod anything
// here without touching the next one. Tests that loop over cases share one machine, though, and
// must undo or allow for what an earlier case left.
class PlaceTest : public ::testing::Test {
 protected:
  // The layout is chosen so that neighbouring paths fall under different rules. Tests rely on
  // these exact names: removing a file here can turn a refusal for a protected place into a
  // failure for some other reason.
  void SetUp() override {
    // Places guards the folder holding the executable, here C:\Tools\Veltrane. Its parent C:\Tools
    // is no protected place itself, so it is refused only as a folder holding one.
    m.SetExePath(R"(C:\Tools\Veltrane\veltrane.exe)");
    // The data folder sits below the local application data folder on purpose. That makes
    // AppData\Local a folder holding a protected place, which a clean may empty around but a shred
    // must refuse.
    m.SetEnv("VELTRANE_HOME", R"(C:\Users\u\AppData\Local\Veltrane)");
    m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
    m.Write(R"(C:\Windows\Temp\t.tmp)", "t");
    // Three neighbours under ProgramData with different answers for quarantine: Microsoft is
    // refused inside, its Startup folder is opened again by OpenInside, and dropper is open
    // because the ProgramData row refuses only the folder itself.
    m.Write(R"(C:\ProgramData\Microsoft\Crypto\key.bin)", "key");
    m.Write(R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Startup\run.exe)", "r");
    m.Write(R"(C:\ProgramData\dropper\x.exe)", "x");
    m.Write(R"(C:\Program Files\X\app.exe)", "app");
    m.Write(R"(C:\Users\Public\Documents\shared.docx)", "s");
    m.Write(R"(C:\Users\other\note.txt)", "o");
    m.Write(R"(C:\Users\u\Desktop\mine.txt)", "m");
    m.Write(R"(C:\Users\u\Documents\real\a.txt)", "a");
    m.Mkdir(R"(C:\Users\u\AppData\Local\Veltrane)");
    // The second drive gives moves a source on another volume, so that they have to copy instead
    // of rename, and gives the temp tests a folder outside every profile.
    m.AddDrive('D');
    m.Write(R"(D:\data\Temp\x.tmp)", "x");
    // Links as Windows has them.
    link(R"(C:\Users\All Users)", R"(C:\ProgramData)");
    // Links of two sorts. This one and lnkdir leave the user's folders for System32 and must be
    // refused there; mid stays within Documents and must be allowed, so being a link is no ground
    // for refusal by itself.
    link(R"(C:\Users\u\Desktop\lnk)", R"(C:\Windows\System32)");
    link(R"(C:\Users\u\Documents\mid)", R"(C:\Users\u\Documents\real)");
    link(R"(C:\Users\u\Documents\lnkdir)", R"(C:\Windows\System32)");
  }
  // Takes the link first and its target second, the reverse of the standard call. Both are Windows
  // paths turned into host paths, so the link is a real one that the resolver has to follow.
  void link(std::string_view at, std::string_view target) { stdfs::create_directory_symlink(m.Host(target), m.Host(at)); }

  // Declared after SetUp but constructed with the fixture, before SetUp runs.
  testing::FakeMachine m;
};

// Checks the resolver and the policy table together: each path is first led to its real location,
// and the refusal names the place found there. The purpose matters as much as the path, so several
// paths appear twice with opposite answers.
TEST_F(PlaceTest, JudgesWhereThePathReallyLies) {
  // For a move the application data row holds only "a": AppData\Local itself is refused, but a
  // program installed below it, such as this one, may go.
  m.Mkdir(R"(C:\Users\u\AppData\Local\Programs\X)");
  // Order in Places decides the wording. All Users leads to C:\ProgramData, so shredding
  // Microsoft\Crypto\key.bin meets the ProgramData row first ("ai") and names that folder. For a
  // leftover that row is only "a", so the same area gets past it and is refused by the later
  // Microsoft entry, with the system area's name.
  struct {
    std::string path;
    Purpose purpose;
    bool allowed;
    std::string reasonHas;  // part of the refusal
  } cases[] = {
      {R"(C:\Users\u\Desktop\mine.txt)", Purpose::kShred, true, ""},
      {R"(C:\Users\u\Desktop\lnk\kernel32.dll)", Purpose::kShred, false, "系统目录"},
      {R"(C:\Users\All Users\Microsoft\Crypto\key.bin)", Purpose::kShred, false, "程序数据目录"},
      {R"(C:\Users)", Purpose::kShred, false, "用户目录"},
      {R"(C:\Users\Public\Documents\shared.docx)", Purpose::kShred, false, "公用文件夹"},
      {R"(C:\Users\other\note.txt)", Purpose::kClean, false, "其他用户"},
      {R"(C:\Users\u)", Purpose::kDedup, false, "当前用户的个人文件夹"},
      {R"(C:\Users\u\Documents\mid\a.txt)", Purpose::kShred, true, ""},
      {R"(C:\Users\u\Documents\lnkdir\new.txt)", Purpose::kRestoreInto, false, "系统目录"},
      {R"(C:\Windows\Temp)", Purpose::kClean, true, ""},
      {R"(C:\Windows)", Purpose::kClean, false, "系统目录"},
      {R"(C:\)", Purpose::kClean, false, "磁盘根目录"},
      {R"(D:\)", Purpose::kShred, false, "磁盘根目录"},
      {R"(C:\Tools)", Purpose::kShred, false, "本程序自身目录"},
      {R"(C:\Users\u\AppData\Local\Veltrane)", Purpose::kClean, false, "本程序的数据目录"},
      {R"(C:\Program Files\X)", Purpose::kClean, false, "程序安装目录"},
      // The leftover remover and the mover work inside program folders by their own rules.
      {R"(C:\Program Files\X)", Purpose::kLeftover, true, ""},
      {R"(C:\Program Files\X)", Purpose::kMoveAway, true, ""},
      {R"(C:\Program Files)", Purpose::kMoveAway, false, "程序安装目录"},
      {R"(C:\Windows\System32\x)", Purpose::kMoveAway, false, "系统目录"},
      // An uninstall entry may name the user's own folders: they are no program's to move.
      {R"(C:\Users\u\Documents)", Purpose::kMoveAway, false, R"(「C:\Users\u\Documents」是你的个人文件夹，不是程序的安装目录，不能搬走)"},
      {R"(C:\Users\u\Desktop)", Purpose::kMoveAway, false, "是你的个人文件夹，不是程序的安装目录，不能搬走"},
      {R"(C:\Users\u\Documents\real)", Purpose::kMoveAway, false, "是你的个人文件夹，不是程序的安装目录，不能搬走"},
      {R"(C:\Users\u\AppData\Local)", Purpose::kMoveAway, false, "是你的个人文件夹，不是程序的安装目录，不能搬走"},
      {R"(C:\Users\u)", Purpose::kMoveAway, false, "是你的个人文件夹，不是程序的安装目录，不能搬走"},
      {R"(C:\Users\u\AppData\Local\Programs\X)", Purpose::kMoveAway, true, ""},
      {R"(\\?\c:\users\U\.)", Purpose::kClean, false, "当前用户的个人文件夹"},
      {R"(C:\Users\u\Documents\..\Desktop)", Purpose::kClean, false, "个人资料目录"},
      {R"(C:\Users\u\Desktop)", Purpose::kShred, true, ""},
      {R"(C:\Users\u\Documents\real\a.txt)", Purpose::kClean, false, "个人资料目录"},
      {R"(C:\$Recycle.Bin\x)", Purpose::kShred, false, "系统关键目录"},
      {R"(C:\ProgramData\Microsoft\Crypto)", Purpose::kLeftover, false, "系统关键目录"},
      {R"(C:\Program Files\Common Files)", Purpose::kLeftover, false, "程序安装目录"},
      {R"(C:\Users\u\AppData\Local)", Purpose::kLeftover, false, "应用数据目录"},
      {R"(C:\Users\u\AppData\Local\Veltrane\x)", Purpose::kShred, false, "本程序的数据目录"},
      // A detected file is quarantined from wherever the scans look and every user can write; never
      // from the system's own files, the programs' or ours.
      {R"(C:\Users\u\Desktop\mine.txt)", Purpose::kQuarantine, true, ""},
      {R"(C:\Windows\Temp\t.tmp)", Purpose::kQuarantine, true, ""},
      {R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Startup\run.exe)", Purpose::kQuarantine, true, ""},
      {R"(C:\ProgramData\dropper\x.exe)", Purpose::kQuarantine, true, ""},
      {R"(C:\Users\All Users\dropper\x.exe)", Purpose::kQuarantine, true, ""},
      {R"(C:\Users\Public\Documents\shared.docx)", Purpose::kQuarantine, true, ""},
      {R"(C:\Users\u\Desktop\lnk\kernel32.dll)", Purpose::kQuarantine, false,
       R"(「C:\Windows\System32\kernel32.dll」位于受保护的位置 C:\Windows（系统目录）之内，不能隔离)"},
      {R"(C:\ProgramData\Microsoft\Crypto\key.bin)", Purpose::kQuarantine, false, "系统关键目录"},
      {R"(C:\Users\other\note.txt)", Purpose::kQuarantine, false, "其他用户"},
      {R"(C:\Program Files\X\app.exe)", Purpose::kQuarantine, false, "程序安装目录"},
      {R"(C:\Tools\Veltrane\veltrane.exe)", Purpose::kQuarantine, false, "本程序自身目录"},
      {R"(C:\Users\u\AppData\Local\Veltrane\q.bin)", Purpose::kQuarantine, false, "本程序的数据目录"},
      // The organiser takes files off the common desktop too, never out of a system folder.
      {R"(C:\Users\Public\Documents\shared.docx)", Purpose::kOrganise, true, ""},
      {R"(C:\Users\u\Desktop\lnk\x)", Purpose::kOrganise, false, "系统目录"},
      {R"(C:\Users\other\note.txt)", Purpose::kOrganise, false, "其他用户"},
      {R"(\\localhost\C$\Users\u)", Purpose::kClean, false, "真实位置"},
      {R"(\??\C:\Users\u)", Purpose::kClean, false, ""},
      {R"(relative\x)", Purpose::kShred, false, "真实位置"},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.path, c.purpose);
    EXPECT_EQ(a.allowed, c.allowed) << c.path << ": " << a.reason;
    // An empty reasonHas is found at position 0 of any string, so those rows leave the wording
    // open. The device-style path is such a row: it must be refused, but its sentence is not fixed
    // here.
    EXPECT_NE(a.reason.find(c.reasonHas), std::string::npos) << c.path << ": " << a.reason;
    // The held object and the permission go together: an allowed answer without one would give the
    // acts nothing to compare with, and a refused answer must not carry one.
    EXPECT_EQ(a.held != nullptr, a.allowed) << c.path;
  }
}

// A caller may name folders inside a protected place that stay open for its request. Such an
// exception must not become a way through a link to somewhere else in that place.
TEST_F(PlaceTest, AnExceptionCountsOnlyWhereItReallyLies) {
  m.Mkdir(R"(C:\Windows\Logs)");
  link(R"(C:\Windows\Cachelink)", R"(C:\Windows\System32)");
  // The control: Windows refuses its inside to a clean, and OpenInside opens only Temp there, so
  // Logs is closed until the caller names it.
  EXPECT_FALSE(Ask(R"(C:\Windows\Logs)", Purpose::kClean).allowed);
  EXPECT_TRUE(Ask(R"(C:\Windows\Logs)", Purpose::kClean, {{R"(C:\Windows\Logs)"}}).allowed);
  // The exception matches the path as written, yet the path leads to System32. Honouring it by its
  // spelling alone would let a clean empty the system folder.
  EXPECT_FALSE(Ask(R"(C:\Windows\Cachelink)", Purpose::kClean, {{R"(C:\Windows\Cachelink)"}}).allowed);
}

// The temp folder comes from a variable that can hold anything, and it gets emptied whole, so the
// question is stricter than a plain clean: D:\data is no protected place, yet it is refused while
// D:\data\Temp is accepted.
TEST_F(PlaceTest, TempIsATempFolder) {
  link(R"(C:\Users\u\AppData\LinkedLocal)", R"(C:\Users\u\AppData\Local)");
  struct {
    std::string temp;
    bool allowed;
  } cases[] = {
      {R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(C:\Users\u\AppData\LinkedLocal\Temp)", true},  // a junction in TEMP's parent: the real place
      {R"(C:\Users\u\AppData\Local\Temp\2)", true},
      {R"(C:\Windows\Temp)", true},
      {R"(D:\data\Temp)", true},
      {R"(C:\Windows\System32)", false},
      {R"(C:\ProgramData)", false},
      {R"(C:\ProgramData\Microsoft)", false},
      {R"(C:\Program Files\X)", false},
      {R"(C:\Users\u\AppData\Roaming)", false},
      {R"(C:\Users\Public)", false},
      {R"(C:\Users\other)", false},
      {R"(D:\data)", false},
      {R"(C:\Users\u\Desktop)", false},
      {R"(C:\Users\u\Documents\..\Desktop)", false},
      {R"(\\?\UNC\localhost\C$\Users\u)", false},
      {R"(\\127.0.0.1\c$\Users\u)", false},
      {R"(C:\Users\u.)", false},
      {"C:\\Users\\u ", false},
  };
  for (const auto& c : cases) {
    Answer a = AskTemp(c.temp);
    EXPECT_EQ(a.allowed, c.allowed) << c.temp << ": " << a.reason;
    // A refusal without a sentence would leave the user with no explanation, so the test wants
    // some text without fixing which.
    if (!c.allowed) EXPECT_FALSE(a.reason.empty()) << c.temp;
  }
}

// Covers the gap between asking and acting. Each part takes an answer, replaces what lies at the
// path and expects the act to fail, then the last part shows that an unchanged object is removed.
TEST_F(PlaceTest, ActsOnTheObjectJudged) {
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a\b.tmp)", "b");
  Answer a = AskTemp(R"(C:\Users\u\AppData\Local\Temp)");
  ASSERT_TRUE(a.allowed) << a.reason;
  // The folder is swapped for a link into System32 after the answer: nothing there goes.
  stdfs::rename(m.Host(R"(C:\Users\u\AppData\Local\Temp)"), m.Host(R"(C:\Users\u\AppData\Local\Temp.old)"));
  link(R"(C:\Users\u\AppData\Local\Temp)", R"(C:\Windows\System32)");
  // Keeping the root means emptying the folder without deleting it, as is done for a temp folder.
  // It is the riskier form here: following the new link would delete the contents of System32.
  fs::RemoveOptions keep;
  keep.keepRoot = true;
  EXPECT_FALSE(RemoveAll(a, keep));
  EXPECT_TRUE(fs::Exists(R"(C:\Windows\System32\kernel32.dll)"));

  // The same check for a single file. Renaming a new file over the old name keeps the path valid
  // and changes the inode, so only a comparison of objects can tell that this is not the file that
  // was judged.
  Answer file = Ask(R"(C:\Users\u\Desktop\mine.txt)", Purpose::kShred);
  ASSERT_TRUE(file.allowed);
  // Made while the first still exists, so it cannot take over its inode number.
  m.Write(R"(C:\Users\u\Desktop\mine.new)", "another file");
  stdfs::rename(m.Host(R"(C:\Users\u\Desktop\mine.new)"), m.Host(R"(C:\Users\u\Desktop\mine.txt)"));
  EXPECT_FALSE(Unlink(file));
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\Desktop\mine.txt)"));

  // A refused answer can still be passed to an act by a careless caller, so the act itself has to
  // turn it down.
  Answer refused = Ask(R"(C:\Windows\System32)", Purpose::kClean);
  EXPECT_FALSE(RemoveAll(refused, keep));
  EXPECT_TRUE(fs::Exists(R"(C:\Windows\System32\kernel32.dll)"));

  Answer temp = AskTemp(R"(C:\Users\u\AppData\Local\Temp.old)");
  EXPECT_FALSE(temp.allowed);  // not a temp folder by name or place
  // The renamed folder is no longer a temp folder, but what lies in it is open to an ordinary
  // clean because the application data row has "-" for that purpose. With default options the
  // folder named goes as well as its contents.
  Answer ok = Ask(R"(C:\Users\u\AppData\Local\Temp.old\a)", Purpose::kClean);
  ASSERT_TRUE(ok.allowed) << ok.reason;
  EXPECT_TRUE(RemoveAll(ok));
  EXPECT_FALSE(fs::Exists(R"(C:\Users\u\AppData\Local\Temp.old\a)"));
}

// Moves the swap even earlier, into the resolution of the path. The judge may not combine a place
// read before the swap with an object opened after it.
TEST_F(PlaceTest, AFolderSwappedForALinkWhileThePathResolvesIsJudgedWhereItLeads) {
  // The same file name as in System32, so the path still resolves after the swap. The different
  // contents, "copy" and "k", tell the two files apart.
  m.Write(R"(C:\Users\u\Desktop\b\kernel32.dll)", "copy");
  bool swapped = false;
  ScopedResolveHook swap([&] {
    // The hook may be called more than once while a path resolves. The swap must happen once,
    // because a second run would try to rename the link it has just made.
    if (std::exchange(swapped, true)) return;
    stdfs::rename(m.Host(R"(C:\Users\u\Desktop\b)"), m.Host(R"(C:\Users\u\Desktop\b.away)"));
    link(R"(C:\Users\u\Desktop\b)", R"(C:\Windows\System32)");
  });
  // The user's desktop is open to dedup, so a refusal can come only from the link's target in
  // Windows, which refuses its inside.
  Answer a = Ask(R"(C:\Users\u\Desktop\b\kernel32.dll)", Purpose::kDedup);
  // Without this the test could pass for a path that was never swapped.
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(a.allowed) << a.real;
  EXPECT_FALSE(Unlink(a));
  EXPECT_EQ(fs::ReadFile(R"(C:\Windows\System32\kernel32.dll)").value_or(""), "k");
}

// Restoring must never overwrite. Judging the place and finding the name taken are separate steps:
// the answer allows the destination, and the move reports the collision.
TEST_F(PlaceTest, MovesIntoTheHeldFolderWithoutReplacing) {
  m.Write(R"(C:\Users\u\Desktop\from.txt)", "f");
  Answer dst = Ask(R"(C:\Users\u\Documents\real\to.txt)", Purpose::kRestoreInto);
  ASSERT_TRUE(dst.allowed) << dst.reason;
  EXPECT_TRUE(MoveInto(R"(C:\Users\u\Desktop\from.txt)", dst));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\to.txt)").value_or(""), "f");
  m.Write(R"(C:\Users\u\Desktop\from.txt)", "g");
  // Still allowed although to.txt now exists, since the judge rules on places and not on free
  // names. The distinct contents "f" and "g" then show which file survived.
  Answer again = Ask(R"(C:\Users\u\Documents\real\to.txt)", Purpose::kRestoreInto);
  auto st = MoveInto(R"(C:\Users\u\Desktop\from.txt)", again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kExists));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\to.txt)").value_or(""), "f");
  // A folder missing when judged holds nothing to move into: the refusal says so.
  Answer gone = Ask(R"(C:\Users\u\Documents\gone\to.txt)", Purpose::kRestoreInto);
  // The missing folder would lie in an allowed place, so the question succeeds. The failure
  // belongs to the move, which must leave the source where it was.
  ASSERT_TRUE(gone.allowed) << gone.reason;
  st = MoveInto(R"(C:\Users\u\Desktop\from.txt)", gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(目标文件夹已不在，没有移入：C:\Users\u\Documents\gone\to.txt)");
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Desktop\from.txt)").value_or(""), "g");
}

// A failed copy has to leave both ends as they were: the source whole and no partial file under
// the final name.
TEST_F(PlaceTest, ACopyOntoAFullDiskFailsInTheUsersWords) {
  m.Write(R"(D:\data\tool.exe)", "payload");
  // The fault is tied to the destination folder and lasts until the end of the test. The source
  // lies on another drive, so the move has to write data there and runs into it.
  fs::FaultScope full(R"(C:\Users\u\Documents\real)", fs::Fault::kDiskFull);
  auto st = Move(Ask(R"(D:\data\tool.exe)", Purpose::kQuarantine), HoldNew(R"(C:\Users\u\Documents\real\q1.bin)"));
  ASSERT_FALSE(st);
  // The message carries the file's name and the user's wording for a full disk, without the full
  // path or a raw error code.
  EXPECT_EQ(st.error().text(), "copy q1.bin: 磁盘空间不足。");
  EXPECT_EQ(fs::ReadFile(R"(D:\data\tool.exe)").value_or(""), "payload");
  auto left = fs::List(R"(C:\Users\u\Documents\real)");
  ASSERT_TRUE(left);
  for (const auto& e : *left) EXPECT_NE(e.name, "q1.bin");
}

// A desktop folder is accepted by where it really lies. The link on the desktop is refused because
// it leads to System32, and the public Documents folder is refused although the public Desktop
// beside it is accepted.
TEST_F(PlaceTest, ADesktopIsTheUsersOwn) {
  m.Mkdir(R"(C:\Users\Public\Desktop)");
  // A desktop redirected into the synced folder is still the user's own, so the plain profile
  // location cannot be the only one accepted.
  m.Mkdir(R"(C:\Users\u\OneDrive\Desktop)");
  struct {
    std::string dir;
    bool allowed;
  } cases[] = {
      {R"(C:\Users\u\Desktop)", true},
      {R"(C:\Users\u\OneDrive\Desktop)", true},
      {R"(C:\Users\Public\Desktop)", true},
      {R"(C:\Windows\System32)", false},
      {R"(C:\Users\u\Desktop\lnk)", false},
      {R"(C:\Users\u)", false},
      {R"(C:\Users\other)", false},
      {R"(C:\Users\Public\Documents)", false},
      {R"(D:\data)", false},
  };
  for (const auto& c : cases) {
    Answer a = AskDesktop(c.dir);
    EXPECT_EQ(a.allowed, c.allowed) << c.dir << ": " << a.reason;
  }
}

// Location alone does not make a temp folder safe to empty: its owner and its write permissions
// count too.
TEST_F(PlaceTest, ATempOtherUsersShareIsNeverEmptied) {
  std::string temp = R"(C:\Users\u\AppData\Local\Temp)";
  m.Mkdir(temp);
  // Shows that the folder passes before its mode changes, so the refusals below come from
  // ownership and permissions alone.
  ASSERT_TRUE(AskTemp(temp).allowed);
  // Sticky or not: a folder others may write into holds their files.
  struct {
    // 0775 is refused for its group write bit alone. The last row, 0755 with owner 12345, lets
    // nobody but its owner write, and is refused because that owner is someone else.
    mode_t mode;
    uid_t owner;
    bool allowed;
  } cases[] = {{0700, 0, true}, {01777, 0, false}, {0777, 0, false}, {0775, 0, false}, {0755, 12345, false}};
  for (const auto& c : cases) {
    // Giving a file to another user needs root privilege, so the test has to run as root; owner 0
    // then stands for the user running it.
    ASSERT_EQ(::chown(m.Host(temp).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(m.Host(temp).c_str(), c.mode), 0);
    Answer a = AskTemp(temp);
    EXPECT_EQ(a.allowed, c.allowed) << std::oct << c.mode << " " << c.owner;
    if (!c.allowed) EXPECT_NE(a.reason.find("多个用户共用"), std::string::npos) << a.reason;
  }
}

// A move between drives is a copy followed by a removal, so everything a rename would have kept
// has to be carried over by hand: mode, times and holes.
TEST_F(PlaceTest, MovesTheObjectJudgedAndKeepsItsAttributesAcrossDrives) {
  m.Write(R"(D:\data\tool.exe)", "payload");
  std::string host = m.Host(R"(D:\data\tool.exe)");
  // An unusual mode, which a newly created file would not get by default, so a match proves it was
  // copied.
  ASSERT_EQ(::chmod(host.c_str(), 0751), 0);
  // The first entry is the access time and the second the modification time. A date well in the
  // past cannot be mistaken for the time of the copy.
  struct timespec old[2] = {{1600000000, 5}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), old, 0), 0);
  Answer from = Ask(R"(D:\data\tool.exe)", Purpose::kQuarantine);
  Answer to = HoldNew(R"(C:\Users\u\Documents\real\tool.exe)");
  ASSERT_TRUE(from.allowed && to.allowed) << from.reason << to.reason;
  ASSERT_TRUE(Move(from, to));
  std::string landed = m.Host(R"(C:\Users\u\Documents\real\tool.exe)");
  struct stat st;
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(fs::Exists(R"(D:\data\tool.exe)"));
  auto left = fs::List(R"(C:\Users\u\Documents\real)");
  ASSERT_TRUE(left);
  // The copy uses a hidden name ending in .part until it is complete; finding one here would mean
  // the move did not clean up after itself.
  for (const auto& e : *left) EXPECT_FALSE(e.name.ends_with(".part")) << e.name;
  // A sparse file keeps its holes across.
  testing::MakeSparse(m.Host(R"(D:\data\sparse.bin)"));
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself when the sparse file could not be made.
  if (HasFatalFailure()) return;
  struct stat before, after;
  ASSERT_EQ(::stat(m.Host(R"(D:\data\sparse.bin)").c_str(), &before), 0);
  ASSERT_TRUE(Move(Ask(R"(D:\data\sparse.bin)", Purpose::kQuarantine), HoldNew(R"(C:\Users\u\Documents\real\sparse.bin)")));
  ASSERT_EQ(::stat(m.Host(R"(C:\Users\u\Documents\real\sparse.bin)").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // Linux counts st_blocks in units of 512 bytes, so 8 of them allow 4096 bytes of difference
  // between the two files. A filled hole would go far beyond that.
  EXPECT_LE(after.st_blocks, before.st_blocks + 8) << "the hole was filled";

  // A source swapped after the answer, and a destination taken meanwhile: nothing moves.
  m.Write(R"(C:\Users\u\Desktop\a.txt)", "a");
  // Answered before the rename below, so it holds the first a.txt. The destination is answered
  // while its name is still free.
  Answer a = Ask(R"(C:\Users\u\Desktop\a.txt)", Purpose::kOrganise);
  m.Write(R"(C:\Users\u\Desktop\a.new)", "other");
  stdfs::rename(m.Host(R"(C:\Users\u\Desktop\a.new)"), m.Host(R"(C:\Users\u\Desktop\a.txt)"));
  Answer dst = Ask(R"(C:\Users\u\Documents\real\a.txt)", Purpose::kOrganise);
  EXPECT_FALSE(Move(a, dst));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Desktop\a.txt)").value_or(""), "other");
  // A new answer for the file now at the path, which removes the source as a cause of failure.
  // What remains is the destination, taken after it was judged, and it must be reported as
  // existing, not replaced.
  Answer b = Ask(R"(C:\Users\u\Desktop\a.txt)", Purpose::kOrganise);
  m.Write(R"(C:\Users\u\Documents\real\a.txt)", "there");
  auto st2 = Move(b, dst);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(Errc::kExists)) << st2.error().text();
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\a.txt)").value_or(""), "there");
}

// Nothing left of a move at the destination: neither the file nor a hidden copy.
void expectNoCopy(const std::string& dir, const std::string& name) {
  // A fatal assertion is allowed here because the function returns void. It ends only this helper;
  // the calling test goes on with the failure recorded.
  auto left = fs::List(dir);
  ASSERT_TRUE(left);
  for (const auto& e : *left) EXPECT_TRUE(e.name != name && !e.name.ends_with(".part")) << dir << ": " << e.name;
}

// Moving a file that something is still writing would lose data: after a copy the writer goes on
// filling the removed original. Readers lose nothing by it, so they do not block the move.
TEST_F(PlaceTest, AFileAnotherProcessWritesIsNotMovedAReaderDoesNotStopIt) {
  // A shared mapping counts as writing because stores through it reach the file, even with no
  // write call. A private mapping keeps its changes to the process, so it is treated like a
  // reader.
  enum How { kWriter, kSharedMap, kReader, kPrivateMap, kOwnWriter, kOwnReader };
  struct {
    How how;
    bool moved;
  } cases[] = {{kWriter, false},   {kSharedMap, false}, {kReader, true},
               {kPrivateMap, true}, {kOwnWriter, false}, {kOwnReader, true}};
  std::string dst = R"(C:\Users\u\Documents\real\w.log)";
  // Both ways of moving are tried, since a rename on the same drive would succeed under an open
  // writer just as easily and must be refused too.
  for (const char* src : {R"(C:\w\w.log)", R"(D:\w\w.log)"}) {  // a rename, a copy across
    for (const auto& c : cases) {
      std::string label = fmt::format("{}, case {}", src, static_cast<int>(c.how));
      m.Write(src, "line 1\n");
      std::string host = m.Host(src);
      // Lives until the end of the case, so the child still holds the file through the refused
      // move and through the forced one after it.
      std::optional<testing::Child> child;
      if (c.how == kWriter) child.emplace(testing::Child::Hold(host));
      if (c.how == kSharedMap) child.emplace(testing::Child::MapShared(host));
      if (c.how == kReader) child.emplace(testing::Child::Read(host));
      if (c.how == kPrivateMap) child.emplace(testing::Child::MapFile(host));
      // A child that has exited holds nothing, and its case would then test an ordinary move.
      ASSERT_TRUE(!child || child->Alive()) << label;
      // This process's own descriptors count as another program's would.
      int own = c.how == kOwnWriter   ? ::open(host.c_str(), O_WRONLY | O_APPEND)
                : c.how == kOwnReader ? ::open(host.c_str(), O_RDONLY)
                                      : -1;
      Answer from = Ask(src, Purpose::kQuarantine);
      Answer to = HoldNew(dst);
      ASSERT_TRUE(from.allowed && to.allowed) << from.reason << to.reason;
      auto st = Move(from, to);
      // Closed only after the move, which has to see it, and before the checks, because a fatal
      // one would return past the close.
      if (own >= 0) ::close(own);
      if (c.moved) {
        EXPECT_TRUE(st) << label << ": " << st.error().text();
        EXPECT_EQ(fs::ReadFile(dst).value_or(""), "line 1\n") << label;
        EXPECT_FALSE(fs::Exists(src)) << label;
        // The next case needs the same destination name free, or its move would fail as existing.
        ASSERT_TRUE(fs::Remove(dst));
        continue;
      }
      ASSERT_FALSE(st) << label;
      EXPECT_TRUE(WrittenByOther(st.error())) << label << ": " << st.error().text();
      if (child) {
        // The refusal names the process, so the user knows what to close. The check is limited to
        // child processes, where the number is known to be another program's.
        EXPECT_NE(st.error().text().find(fmt::format("pid {}", child->pid())), std::string::npos) << st.error().text();
      }
      EXPECT_EQ(fs::ReadFile(src).value_or(""), "line 1\n") << label;
      expectNoCopy(R"(C:\Users\u\Documents\real)", "w.log");
      // A give-back moves it all the same.
      if (child) {
        // Only cases with a child are repeated: the test's own descriptor is closed by now, so
        // forcing that move would prove nothing. Both answers are taken again for the new attempt.
        ASSERT_TRUE(Move(Ask(src, Purpose::kQuarantine), HoldNew(dst), {.evenIfHeld = true})) << label;
        EXPECT_FALSE(fs::Exists(src)) << label;
        ASSERT_TRUE(fs::Remove(dst));
      }
    }
  }
}

// The window between a finished copy and the removal of the source. If the source changes there,
// the copy is out of date, so the source must stay with its change and the copy must go.
TEST_F(PlaceTest, ASourceChangedBetweenItsCopyAndItsUnlinkStaysAndTheCopyGoes) {
  // Different drives, since a rename has no such window.
  std::string src = R"(D:\w.log)", dst = R"(C:\Users\u\Documents\real\w.log)";
  std::optional<testing::Child> writer;
  // Changed until the change shows in its change time: the kernel's clock for file times moves in ticks.
  auto changed = [&](const std::function<void()>& change) {
    // The change is captured by value because the returned function outlives the parameter; the
    // test's own variables are captured by reference and live long enough.
    return [&, change] {
      struct stat was{};
      ::stat(m.Host(src).c_str(), &was);
      struct stat now = was;
      // The change time is watched because content and mode changes both move it. At most 200
      // tries with 1 ms between them bound the wait to roughly a fifth of a second on a clock that
      // does not advance.
      for (int i = 0; i < 200 && now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec; i++) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        change();
        ::stat(m.Host(src).c_str(), &now);
      }
    };
  };
  // Each row defeats a simpler check. Writing LINE over "line" keeps the inode and the size, and
  // the mode change leaves the contents alone. The last row changes nothing in the file and shows
  // only as a new writer, so it is not wrapped in the wait for a change time.
  struct {
    std::string what;
    std::function<void()> change;
  } cases[] = {
      {"appended", changed([&] { std::ofstream(m.Host(src), std::ios::app) << "line 2\n"; })},
      {"rewritten in place", changed([&] { std::ofstream(m.Host(src), std::ios::in | std::ios::out) << "LINE"; })},
      {"its mode changed", changed([&] { ::chmod(m.Host(src).c_str(), 0640); })},
      {"opened for writing and kept open", [&] { writer.emplace(testing::Child::Hold(m.Host(src))); }},
  };
  for (const auto& c : cases) {
    // The previous case's child must let go of the file before it is written again, or the next
    // case would be refused for that old writer.
    writer.reset();
    m.Write(src, "line 1\n");
    Answer from = Ask(src, Purpose::kQuarantine);
    Answer to = HoldNew(dst);
    ASSERT_TRUE(from.allowed && to.allowed) << from.reason << to.reason;
    bool copied = false;
    std::string after;
    // Runs once the copy is in place and before the source is removed. Reading the destination
    // first proves that timing: it already holds the full original text when the change is made.
    ScopedCopiedHook hook([&] {
      copied = fs::ReadFile(dst).value_or("") == "line 1\n";
      c.change();
      after = fs::ReadFile(src).value_or("<gone>");
    });
    auto st = Move(from, to);
    ASSERT_TRUE(copied) << c.what;
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(WrittenByOther(st.error())) << c.what << ": " << st.error().text();
    // The source must keep exactly what the change left, including every repeated append.
    EXPECT_EQ(fs::ReadFile(src).value_or("<gone>"), after) << c.what;
    expectNoCopy(R"(C:\Users\u\Documents\real)", "w.log");
  }
}

// With a hard link, one inode has several names. A rename would carry into the quarantine an inode
// that is still reachable as kernel32.dll, so later changes to the moved file would alter the
// system's copy too.
TEST_F(PlaceTest, AFileWithOtherNamesIsCopiedWhenTheMoveMustOwnItsInode) {
  for (bool ownInode : {false, true}) {
    m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
    ASSERT_EQ(::link(m.Host(R"(C:\Windows\System32\kernel32.dll)").c_str(), m.Host(R"(C:\Users\u\Desktop\hk.dll)").c_str()), 0);
    // Allowed because the name judged lies on the desktop; that the same inode also has a name in
    // System32 does not refuse it.
    Answer from = Ask(R"(C:\Users\u\Desktop\hk.dll)", Purpose::kQuarantine);
    Answer to = HoldNew(R"(C:\Users\u\Documents\real\hk.dll)");
    ASSERT_TRUE(from.allowed && to.allowed) << from.reason << to.reason;
    ASSERT_TRUE(Move(from, to, {.ownInode = ownInode}));
    auto moved = fs::Lstat(R"(C:\Users\u\Documents\real\hk.dll)");
    auto left = fs::Lstat(R"(C:\Windows\System32\kernel32.dll)");
    ASSERT_TRUE(moved && left);
    // With a rename both names still share the inode, which keeps 2 links. With ownInode the
    // destination is a copy and the desktop name is removed, so kernel32.dll is left with 1.
    EXPECT_EQ(moved->SameFile(*left), !ownInode);  // without it a rename, as before
    EXPECT_EQ(left->links, ownInode ? 1u : 2u);
    EXPECT_FALSE(fs::Exists(R"(C:\Users\u\Desktop\hk.dll)"));
    EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\hk.dll)").value_or(""), "k");
    // Clears the destination for the second pass, which links the same names again.
    ASSERT_TRUE(fs::Remove(R"(C:\Users\u\Documents\real\hk.dll)"));
  }
}

// Two acts on one file must not overlap, however they reach it. The second request differs in both
// spelling and purpose, so the claim has to be keyed by the object.
TEST_F(PlaceTest, OneActPerObjectAtATime) {
  Answer a = Ask(R"(C:\Users\u\Desktop\mine.txt)", Purpose::kShred);
  Answer again = Ask(R"(C:\Users\u\Documents\..\Desktop\mine.txt)", Purpose::kQuarantine);
  {
    // The claim lasts as long as the returned value. The inner block ends it, and the last check
    // shows that the same answer, refused a moment ago, can then be claimed.
    auto first = ClaimObject(a);
    ASSERT_TRUE(first) << first.error().text();
    auto second = ClaimObject(again);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("另一项操作正在处理"), std::string::npos) << second.error().text();
  }
  EXPECT_TRUE(ClaimObject(again));
}

// A bind mount shows a folder at a second path without any link to follow. The judge needs the
// other paths of the same folder, because one of them may lie in a protected place.
TEST(MountPlacesTest, AMountedFolderIsSeenEverywhereItsFileSystemShowsIt) {
  // In each line the third field is the device, the fourth the folder of that file system being
  // shown and the fifth where it is mounted. Mount 41 shows /m/c/Windows of device 0:40; mount 30
  // shows that device's root at /tmp, so the folder is also /tmp/m/c/Windows.
  std::string text =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /tmp rw - tmpfs tmpfs rw\n"
      "40 22 8:1 /srv/c/Windows/System32 /srv/c/Users/u/Desktop/sys\\040view rw - ext4 /dev/sda1 rw\n"
      "41 30 0:40 /m/c/Windows /tmp/m/c/Users/u/Desktop/w rw - tmpfs tmpfs rw\n"
      "42 22 0:50 / /mnt/d rw - tmpfs tmpfs rw\n"
      // Two mounts of one folder, each the other's look-alike source, and a single file's mount.
      "43 22 8:1 /srv/c/Windows/System32 /home/u/Desktop/v1 rw - ext4 /dev/sda1 rw\n"
      "44 22 8:1 /srv/c/Windows/System32 /home/u/Desktop/v2 rw - ext4 /dev/sda1 rw\n"
      "45 22 8:1 /srv/c/Windows/System32/kernel32.dll /home/u/k.dll rw - ext4 /dev/sda1 rw\n"
      "garbage line\n";
  auto mounts = detail::ParseMountInfo(text);
  // Nine lines go in and eight mounts come out: an unreadable line is skipped without losing the
  // others.
  ASSERT_EQ(mounts.size(), 8u);
  // The kernel writes a space in a path as a backslash and octal 040. Left undecoded, the mount
  // point would never match a real path.
  EXPECT_EQ(mounts[2].mountPoint, "/srv/c/Users/u/Desktop/sys view");
  using ::testing::Contains;
  // Contains and not an exact list, because v1 and v2 show the same folder and may be listed as
  // well. The tmpfs case below has one other path and is checked exactly.
  EXPECT_THAT(detail::MountPlaces(mounts, "/srv/c/Users/u/Desktop/sys view"), Contains("/srv/c/Windows/System32"));
  EXPECT_THAT(detail::MountPlaces(mounts, "/tmp/m/c/Users/u/Desktop/w"), ::testing::ElementsAre("/tmp/m/c/Windows"));
  // v1 and v2 are each a view of the other, so the search must end and still report the original
  // folder.
  auto v1 = detail::MountPlaces(mounts, "/home/u/Desktop/v1");
  EXPECT_THAT(v1, Contains("/srv/c/Windows/System32"));
  EXPECT_THAT(v1, Contains("/home/u/Desktop/v2"));
  EXPECT_THAT(detail::MountPlaces(mounts, "/home/u/Desktop/v2"), Contains("/srv/c/Windows/System32"));
  EXPECT_THAT(detail::MountPlaces(mounts, "/home/u/k.dll"), Contains("/srv/c/Windows/System32/kernel32.dll"));
  EXPECT_THAT(detail::MountPlaces(mounts, "/mnt/d"), ::testing::IsEmpty());  // shown only here
  // The whole of this file system is shown here and nowhere else; mount 41 shows just a folder
  // inside it, which is not another path for /tmp.
  EXPECT_THAT(detail::MountPlaces(mounts, "/tmp"), ::testing::IsEmpty());
  EXPECT_THAT(detail::MountPlaces(mounts, "/nowhere"), ::testing::IsEmpty());
}

// How each route asks the judge: the cleaner's catalogue roots as written (emptied whole) and what
// a clean removes, the leftover remover's folder, the shredder's file, the mover's folder and a
// detected file to quarantine.
enum class Route { kCleanerRoot, kCleanerRemoval, kLeftover, kShredder, kMover, kQuarantine };

// Keeps the table below in terms of routes. The cleaner root passes its own path as the catalogue,
// so each such case is asked as a root written there, while the other routes send nothing beyond
// their purpose.
Answer ask(Route r, const std::string& path) {
  switch (r) {
    case Route::kCleanerRoot: return Ask(path, Purpose::kCleanRoot, {.catalogue = {path}});
    case Route::kCleanerRemoval: return Ask(path, Purpose::kClean);
    case Route::kLeftover: return Ask(path, Purpose::kLeftover);
    case Route::kShredder: return Ask(path, Purpose::kShred);
    case Route::kMover: return Ask(path, Purpose::kMoveAway);
    case Route::kQuarantine: return Ask(path, Purpose::kQuarantine);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

// Fixes the complete sentence for each pair of path and route, so a change in the table, in the
// order of Places or in the wording shows up here as a visible difference.
TEST_F(PlaceTest, EachPlaceGetsOneAnswerAndOneSentencePerRoute) {
  // Said returns this for a root emptied whole, and it replaces the refusal entirely, path
  // included. Every refused cleaner root therefore reads the same, even for a relative path.
  constexpr std::string_view kRedLine = "命中本地保护红线";
  const std::string own = "是你的个人文件夹，不是程序的安装目录，不能搬走";
  m.Mkdir(R"(C:\Windows\Temp\sub)");
  // One link leads to the open temp folder itself and the other to a folder inside it.
  // OpenOnlyAsWritten closes both to a cleaner root, while a clean or a shred may follow them.
  link(R"(C:\Users\u\AppData\Local\TempLink)", R"(C:\Windows\Temp)");
  link(R"(D:\TLink)", R"(C:\Windows\Temp\sub)");
  // Some rows follow single letters of the policy table. The leftover cell of the own profile is
  // "ac", so .tool straight inside it is refused. The data folder is "k" for a clean, so
  // AppData\Local may be emptied around it, but "a" for a root emptied whole. Shallow counts
  // characters: "C:\a" has 4, within the volume's 2 plus 2, and "C:\ab" has 5.
  struct {
    std::string path;
    Route route;
    bool allowed;
    std::string reason;  // the whole refusal
  } cases[] = {
      // The profile itself.
      {R"(C:\Users\u)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\Users\u)", Route::kCleanerRemoval, false, R"(「C:\Users\u」是受保护的位置（当前用户的个人文件夹），不能清理)"},
      {R"(C:\Users\u)", Route::kLeftover, false, R"(「C:\Users\u」是受保护的位置（当前用户的个人文件夹），不能删除残留)"},
      {R"(C:\Users\u)", Route::kShredder, false, R"(「C:\Users\u」是受保护的位置（当前用户的个人文件夹），不能粉碎)"},
      {R"(C:\Users\u)", Route::kMover, false, R"(「C:\Users\u」)" + own},
      {R"(C:\Users\u)", Route::kQuarantine, false, R"(「C:\Users\u」是受保护的位置（当前用户的个人文件夹），不能隔离)"},
      // A folder straight in the profile is the user's, whatever program left it; others may go.
      {R"(C:\Users\u\.tool)", Route::kLeftover, false,
       R"(「C:\Users\u\.tool」位于受保护的位置 C:\Users\u（当前用户的个人文件夹）之内，不能删除残留)"},
      {R"(C:\Users\u\.tool)", Route::kCleanerRoot, true, ""},
      {R"(C:\Users\u\.tool)", Route::kShredder, true, ""},
      // The user's documents: shredded at will, never cleaned, removed as a leftover or moved.
      {R"(C:\Users\u\Documents)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\Users\u\Documents)", Route::kCleanerRemoval, false, R"(「C:\Users\u\Documents」是受保护的位置（个人资料目录），不能清理)"},
      {R"(C:\Users\u\Documents)", Route::kLeftover, false, R"(「C:\Users\u\Documents」是受保护的位置（个人资料目录），不能删除残留)"},
      {R"(C:\Users\u\Documents)", Route::kShredder, true, ""},
      {R"(C:\Users\u\Documents)", Route::kMover, false, R"(「C:\Users\u\Documents」)" + own},
      {R"(C:\Users\u\Documents\a.txt)", Route::kQuarantine, true, ""},
      // A folder holding the program's data: a clean empties around it, a root emptied whole may not.
      {R"(C:\Users\u\AppData\Local)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\Users\u\AppData\Local)", Route::kCleanerRemoval, true, ""},
      {R"(C:\Users\u\AppData\Local)", Route::kLeftover, false, R"(「C:\Users\u\AppData\Local」是受保护的位置（应用数据目录），不能删除残留)"},
      {R"(C:\Users\u\AppData\Local)", Route::kShredder, false,
       R"(「C:\Users\u\AppData\Local」包含受保护的位置 C:\Users\u\AppData\Local\Veltrane（本程序的数据目录），不能粉碎)"},
      {R"(C:\Users\u\AppData\Local\Veltrane\cache)", Route::kCleanerRoot, true, ""},
      {R"(C:\Users\u\AppData\Local\Veltrane\cache)", Route::kShredder, false,
       R"(「C:\Users\u\AppData\Local\Veltrane\cache」位于受保护的位置 C:\Users\u\AppData\Local\Veltrane（本程序的数据目录）之内，不能粉碎)"},
      {R"(C:\Users\u\AppData\Local\Temp)", Route::kCleanerRoot, true, ""},
      // The system's temp folder is open to a root written there; one that only arrives there
      // through a link is some other folder the user pointed at it, and is not emptied.
      {R"(C:\Windows\Temp)", Route::kCleanerRoot, true, ""},
      {R"(C:\Windows\Temp\sub)", Route::kCleanerRoot, true, ""},
      {R"(C:\Users\u\AppData\Local\TempLink)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(D:\TLink)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(D:\TLink)", Route::kCleanerRemoval, true, ""},
      {R"(D:\TLink)", Route::kShredder, true, ""},
      // System and program files.
      {R"(C:\Windows\System32\kernel32.dll)", Route::kCleanerRemoval, false,
       R"(「C:\Windows\System32\kernel32.dll」位于受保护的位置 C:\Windows（系统目录）之内，不能清理)"},
      {R"(C:\Windows\System32\kernel32.dll)", Route::kShredder, false,
       R"(「C:\Windows\System32\kernel32.dll」位于受保护的位置 C:\Windows（系统目录）之内，不能粉碎)"},
      {R"(C:\Windows\System32\kernel32.dll)", Route::kQuarantine, false,
       R"(「C:\Windows\System32\kernel32.dll」位于受保护的位置 C:\Windows（系统目录）之内，不能隔离)"},
      {R"(C:\Windows\System32)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\Program Files\X)", Route::kLeftover, true, ""},
      {R"(C:\Program Files\X)", Route::kMover, true, ""},
      {R"(C:\Program Files\X)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\Program Files\X\app.exe)", Route::kQuarantine, false,
       R"(「C:\Program Files\X\app.exe」位于受保护的位置 C:\Program Files（程序安装目录）之内，不能隔离)"},
      {R"(C:\Program Files)", Route::kLeftover, false, R"(「C:\Program Files」是受保护的位置（程序安装目录），不能删除残留)"},
      // One letter below a drive's root: never a clean's or an uninstaller's folder.
      {R"(C:\a)", Route::kCleanerRoot, false, std::string(kRedLine)},
      {R"(C:\a)", Route::kCleanerRemoval, false, R"(「C:\a」离磁盘根目录太近，不能清理)"},
      {R"(C:\a)", Route::kLeftover, false, R"(「C:\a」离磁盘根目录太近，不能删除残留)"},
      {R"(C:\a)", Route::kShredder, true, ""},
      {R"(C:\ab)", Route::kCleanerRoot, true, ""},
      {R"(C:\)", Route::kCleanerRemoval, false, R"(「C:\」是受保护的位置（磁盘根目录），不能清理)"},
      // The sentences the table above leaves out: a folder holding a protected one, a place inside
      // one, and a path that names no place.
      {R"(C:\Windows\System32)", Route::kLeftover, false, R"(「C:\Windows\System32」位于受保护的位置 C:\Windows（系统目录）之内，不能删除残留)"},
      {R"(C:\Users\u\AppData)", Route::kLeftover, false,
       R"(「C:\Users\u\AppData」包含受保护的位置 C:\Users\u\AppData\Local\Veltrane（本程序的数据目录），不能删除残留)"},
      {R"(C:\Program Files)", Route::kMover, false, R"(「C:\Program Files」是受保护的位置（程序安装目录），不能搬走)"},
      {R"(C:\Windows\System32\x)", Route::kMover, false, R"(「C:\Windows\System32\x」位于受保护的位置 C:\Windows（系统目录）之内，不能搬走)"},
      {R"(C:\Users\u\Documents\real)", Route::kMover, false, R"(「C:\Users\u\Documents\real」)" + own},
      {R"(C:\Users\u\AppData)", Route::kMover, false,
       R"(「C:\Users\u\AppData」包含受保护的位置 C:\Users\u\AppData\Local\Veltrane（本程序的数据目录），不能搬走)"},
      {R"(C:\Users\u\AppData\Local)", Route::kQuarantine, false,
       R"(「C:\Users\u\AppData\Local」包含受保护的位置 C:\Users\u\AppData\Local\Veltrane（本程序的数据目录），不能隔离)"},
      {R"(relative\x)", Route::kCleanerRemoval, false, R"(无法确定真实位置，不能清理：relative\x)"},
      {R"(relative\x)", Route::kCleanerRoot, false, std::string(kRedLine)},
  };
  for (const auto& c : cases) {
    Answer a = ask(c.route, c.path);
    EXPECT_EQ(a.allowed, c.allowed) << c.path << " route " << static_cast<int>(c.route) << ": " << a.reason;
    // Compared whole, so an allowed answer must also have an empty reason.
    EXPECT_EQ(a.reason, c.reason) << c.path << " route " << static_cast<int>(c.route);
  }
}

// A reading of the places answers only while the machine still names them as it did.
TEST_F(PlaceTest, AReadingNeverAnswersForAMachineThatChanged) {
  // Each row changes one input that Places reads: a variable, the folders under Users, the
  // executable's path. The path asked about is open before the change and protected after it. For
  // example, C:\Users\newbie\a.txt passes at first because Users refuses only itself, then falls
  // inside another user's profile.
  struct {
    const char* name;
    std::function<void()> change;
    std::string path;
  } cases[] = {
      {"the data folder moved", [&] { m.SetEnv("VELTRANE_HOME", R"(D:\V)"); }, R"(D:\V\x.bin)"},
      {"a profile added", [&] { m.Mkdir(R"(C:\Users\newbie)"); }, R"(C:\Users\newbie\a.txt)"},
      {"the program moved", [&] { m.SetExePath(R"(C:\Apps\V\veltrane.exe)"); }, R"(C:\Apps\V\x.dll)"},
  };
  m.AddDrive('D');
  for (const auto& c : cases) {
    // Read anew for each case, because the changes pile up on one machine and an older reading
    // would be stale from the start.
    const Zones before = Zones::Read();
    // The control: with a reading that is still current the path is allowed, so the later refusal
    // is due to the change.
    EXPECT_TRUE(Ask(c.path, Purpose::kShred, {.zones = &before}).allowed) << c.name;
    c.change();
    Answer a = Ask(c.path, Purpose::kShred, {.zones = &before});
    EXPECT_FALSE(a.allowed) << c.name;
    // The outdated reading must give the same sentence as a fresh one, not a general refusal for
    // being out of date.
    EXPECT_EQ(a.reason, Ask(c.path, Purpose::kShred).reason) << c.name;
  }
}

// Each kind of place has a rule for each purpose, and a place never protected at or above is never
// protected inside either.
TEST(PlacePolicy, TheTableIsWhole) {
  // Counts up to the last enumerator, the same one that sizes the policy table, so a kind added
  // after it would have to be taken into account in both.
  for (int k = 0; k <= static_cast<int>(Kind::kUserData); ++k) {
    for (Purpose p : kPurposes) {
      Rule r = RuleFor(static_cast<Kind>(k), p);
      // Written as an implication: a cell with "i" alone would protect a folder's contents while
      // letting the folder itself be taken with them.
      EXPECT_TRUE(r.at || !r.inside) << k << " " << static_cast<int>(p);
      // RuleFor sets at whenever it finds "k", so "ki" gives at, inside and keep together. Callers
      // can therefore test at first and treat keep as a refinement of it.
      EXPECT_TRUE(r.at || !r.keep) << k << " " << static_cast<int>(p);
    }
  }
}

}  // namespace
}  // namespace veltrane::platform::place

#include "platform/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::platform::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Must differ from the profile's own SID: the emptying tests put an entry under it and expect that
// entry to survive.
constexpr std::string_view kOtherSid = "S-1-5-21-1004336348-1177238915-682003330-1002";

// Gives each test a new fake machine that already has C:, so bins, registry settings and drives
// never carry over from one test to the next.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second fixed drive lets tests show that settings and bins belong to one drive: D: is
    // changed while C: must stay as it was.
    m.AddDrive('D');
  }

  std::string bin(char drive) const { return RecycleBinFolder(drive); }

  // Names in a folder starting with tag ("$I", "$R"); none for a missing folder.
  static std::vector<std::string> entries(const std::string& dir, std::string_view tag = "") {
    // A listing that fails for whatever reason also reads as empty, so a check for "no entries"
    // proves little unless the folder is known to be readable.
    std::vector<std::string> out;
    for (const auto& e : fs::List(dir).value_or(std::vector<fs::Info>{})) {
      if (e.name.starts_with(tag)) out.push_back(e.name);
    }
    return out;
  }

  void setBitBucket(char drive, std::string_view name, uint32_t v) {
    // The drive must exist in the profile, since the key is built from its volume GUID. A failed
    // ASSERT here leaves only this helper, not the calling test.
    auto k = reg::CreateKey(reg::HKCU, bitBucketKey(drive), reg::AllAccess);
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_TRUE(k->first.SetDWordValue(name, v));
  }
  std::string bitBucketKey(char drive) const {
    return R"(Software\Microsoft\Windows\CurrentVersion\Explorer\BitBucket\Volume\)" + DriveOf(drive)->volumeGuid;
  }

  testing::FakeMachine m;
};

// Reads n bytes at off as a little-endian number: the bytes 01 02 give 0x0201, which is 513. The
// caller must ensure that off + n lies within b and that n is at most 8. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended into the higher bits.
uint64_t le(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

TEST_F(ShellTest, RecycledFileLeavesAVersion2IndexAndItsContent) {
  // 2024-01-01T00:00:00.1234567Z as a FILETIME, worked out independently of the code.
  clock::FakeClock fc(Time::Date(2024, 1, 1, 0, 0, 0, 123456700, Time::Zone::kUTC));
  // The deletion time is read during RecycleFiles, so the fake clock has to be installed before
  // that call for the exact FILETIME check to hold.
  clock::ScopedClock useClock(fc);
  // The Chinese name makes the two ways of counting differ: the path is 28 UTF-16 units but 36
  // bytes in UTF-8, so an index that stored the byte length would fail.
  const std::string path = R"(C:\Users\u\Desktop\季度报告.docx)";
  m.Write(path, "报告内容");

  auto r = RecycleFiles({path}, 0x0456);
  ASSERT_EQ(r.code, 0);
  EXPECT_FALSE(r.aborted);
  EXPECT_FALSE(fs::Exists(path));

  auto idx = entries(bin('C'), "$I");
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_THAT(idx[0], MatchesRegex(R"(\$I[A-Z0-9]{6}\.docx)"));
  // Dropping the two-character tag leaves suffix and extension, which must be identical in both
  // names; that is the only link between an index and its content.
  EXPECT_THAT(entries(bin('C'), "$R"), ElementsAre("$R" + idx[0].substr(2)));
  EXPECT_EQ(fs::ReadFile(bin('C') + "\\$R" + idx[0].substr(2)).value_or("?"), "报告内容");

  std::string b = fs::ReadFile(bin('C') + "\\" + idx[0]).value_or("");
  const std::u16string wide = u"C:\\Users\\u\\Desktop\\季度报告.docx";
  // The fixed part is 8 + 8 + 8 + 4 = 28 bytes, then 29 units of two bytes with the NUL, 86 in
  // all. It is an ASSERT because the reads below index into b without checks.
  ASSERT_EQ(b.size(), 28 + 2 * (wide.size() + 1));
  EXPECT_EQ(le(b, 0, 8), 2u);
  EXPECT_EQ(le(b, 8, 8), std::string("报告内容").size());
  // 123456700 ns is 1234567 ticks of 100 ns, the last seven digits here; the digits before them
  // are the whole seconds since 1601.
  EXPECT_EQ(le(b, 16, 8), 133485408001234567u);
  EXPECT_EQ(le(b, 24, 4), wide.size() + 1);
  for (size_t i = 0; i < wide.size(); i++) ASSERT_EQ(le(b, 28 + 2 * i, 2), wide[i]) << i;
  EXPECT_EQ(le(b, b.size() - 2, 2), 0u);
}

TEST_F(ShellTest, FolderGoesWholeAndLinksAreMovedNotFollowed) {
  m.Write(R"(C:\Work\proj\a.txt)", "abc");
  m.Write(R"(C:\Work\proj\sub\b.bin)", "12345");
  m.Write(R"(C:\Outside\big.dat)", std::string(1000, 'x'));
  // The links are made on the host side and point to an absolute host path, so they still resolve
  // after the folder holding them has moved.
  ASSERT_EQ(::symlink(m.Host(R"(C:\Outside)").c_str(), (m.Host(R"(C:\Work\proj)") + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(m.Host(R"(C:\Outside)").c_str(), (m.Host(R"(C:\Work)") + "/toOutside").c_str()), 0);

  ASSERT_EQ(RecycleFiles({R"(C:\Work\proj)", R"(C:\Work\toOutside)"}, 0).code, 0);
  EXPECT_THAT(entries(R"(C:\Work)"), ::testing::IsEmpty());
  EXPECT_TRUE(fs::Exists(R"(C:\Outside\big.dat)"));

  // The names do not tell which item is which, so each is recognised by its content: the recycled
  // link, or else the folder.
  for (const auto& i : entries(bin('C'), "$I")) {
    std::string content = bin('C') + "\\$R" + i.substr(2);
    std::string index = fs::ReadFile(bin('C') + "\\" + i).value_or("");
    if (fs::Lstat(content)->IsLink()) {
      EXPECT_EQ(le(index, 8, 8), 0u);
      continue;
    }
    // a.txt has 3 bytes and b.bin has 5. Following the link would add the 1000 bytes of big.dat
    // and give 1008.
    EXPECT_EQ(le(index, 8, 8), 8u);  // the folder's files; the link inside counts nothing
    EXPECT_EQ(fs::ReadFile(content + R"(\sub\b.bin)").value_or("?"), "12345");
    EXPECT_TRUE(fs::Lstat(content + R"(\out)")->IsLink());
  }
  EXPECT_EQ(entries(bin('C'), "$R").size(), 2u);
}

TEST_F(ShellTest, SwitchedOffOrTooSmallBinDeletesPermanently) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    size_t size;
    // Two separate outcomes: an item too large for the bin is deleted permanently although the bin
    // itself is not switched off.
    bool disabled, permanent;
  } cases[] = {
      {"no settings", [] {}, 10, false, false},
      {"NukeOnDelete 1", [&] { setBitBucket('D', "NukeOnDelete", 1); }, 10, true, true},
      {"MaxCapacity 0", [&] { setBitBucket('D', "MaxCapacity", 0); }, 10, true, true},
      {"larger than MaxCapacity", [&] { setBitBucket('D', "MaxCapacity", 1); }, (1 << 20) + 1, false, true},
      {"exactly MaxCapacity", [&] { setBitBucket('D', "MaxCapacity", 1); }, 1 << 20, false, false},
      {"NukeOnDelete a QWORD",
       [&] {
         // The value is 1 as in the second case but has the wrong registry type, so it must count
         // as not set.
         auto k = reg::CreateKey(reg::HKCU, bitBucketKey('D'), reg::AllAccess);
         ASSERT_TRUE(k && k->first.SetQWordValue("NukeOnDelete", 1));
       },
       10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)reg::DeleteTree(reg::HKCU, R"(Software\Microsoft)");
    // Settings and bin are cleared before each case, or an earlier NukeOnDelete or a leftover item
    // would decide the result of the next one.
    ASSERT_TRUE(fs::RemoveAll(R"(D:\$Recycle.Bin)"));
    c.setup();
    // MaxCapacity 1 means 1 << 20 = 1048576 bytes. A file of exactly that size still fits, while
    // one byte more is deleted permanently.
    m.Write(R"(D:\x.bin)", std::string(c.size, 'z'));
    EXPECT_EQ(RecycleDisabled('D'), c.disabled);
    EXPECT_FALSE(RecycleDisabled('C'));  // the settings are per volume
    ASSERT_EQ(RecycleFiles({R"(D:\x.bin)"}, 0).code, 0);
    EXPECT_FALSE(fs::Exists(R"(D:\x.bin)"));
    EXPECT_EQ(entries(bin('D'), "$R").size(), c.permanent ? 0u : 1u);
  }
}

TEST_F(ShellTest, FirstFailureStopsWithItsCodeAndLeavesNoHalfItem) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    // Receives the machine and the faults as arguments because both are created anew inside the
    // loop, after this table is built.
    std::function<void(testing::FakeMachine&, fs::FaultScope&)> setup;
    int32_t code;
    size_t recycled;  // the paths before the failure, which stay done
  } cases[] = {
      {"missing", {R"(C:\w\a.txt)", R"(C:\w\nope.txt)", R"(C:\w\b.txt)"}, {}, 2, 1},
      {"in use", {R"(C:\w\a.txt)", R"(C:\w\b.txt)", R"(C:\w\c.txt)"},
       [](auto&, auto& f) { f.Add(R"(C:\w\b.txt)", fs::Fault::kInUse); }, 32, 1},
      {"access denied", {R"(C:\w\a.txt)"}, [](auto&, auto& f) { f.Add(R"(C:\w\a.txt)", fs::Fault::kAccessDenied); }, 5, 0},
      {"file held inside a folder", {R"(C:\w\d)"}, [](auto&, auto& f) { f.Add(R"(C:\w\d\x.txt)", fs::Fault::kInUse); }, 32, 0},
      {"other host mount than the bin", {R"(C:\w\mnt\m.txt)"},
       [](auto& fm, auto&) {
         // Puts the folder on a mount of its own, so a rename into the bin would cross mounts and
         // the call has to refuse with 17.
         fm.Mount(R"(C:\w\mnt)", fm.Root() + "/mnt");
         fm.Write(R"(C:\w\mnt\m.txt)", "m");
       },
       17, 0},
      {"no user SID", {R"(C:\w\a.txt)"}, [](auto& fm, auto&) { fm.SetUser("u", ""); }, 5, 0},
      {"relative", {R"(w\a.txt)"}, {}, 0x7C, 0},
      {"network path", {R"(\\srv\share\a.txt)"}, {}, 0x7C, 0},
      {"drive root", {R"(C:\)"}, {}, 5, 0},
  };
  // Taken before the loop because the case without a SID would make RecycleBinFolder return an
  // empty path.
  const std::string sidBin = bin('C');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMachine fm;
    for (const char* f : {R"(C:\w\a.txt)", R"(C:\w\b.txt)", R"(C:\w\c.txt)", R"(C:\w\d\x.txt)"}) fm.Write(f, "data");
    fs::FaultScope faults;
    if (c.setup) c.setup(fm, faults);
    // Counted after setup, which may add a folder of its own, so that the difference below comes
    // from RecycleFiles alone.
    std::vector<std::string> before = entries(R"(C:\w)");
    auto r = RecycleFiles(c.paths, 0x0456);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.aborted);
    // The faults have done their work; they are lifted so that they cannot affect the listings
    // that follow.
    faults.Clear();
    // Index and content counts must both equal the number of finished paths, so a failed item
    // leaves neither half behind. In the "missing" case a.txt is recycled, nope.txt stops the run
    // and b.txt is never reached: one pair, and one entry fewer in the folder.
    EXPECT_EQ(entries(sidBin, "$I").size(), c.recycled);
    EXPECT_EQ(entries(sidBin, "$R").size(), c.recycled);
    EXPECT_EQ(entries(R"(C:\w)").size(), before.size() - c.recycled);
    EXPECT_TRUE(fs::Exists(R"(C:\w\d\x.txt)"));
  }
}

// A bin with two items of the current user, desktop.ini and another user's item.
void fillBin(testing::FakeMachine& m, char drive, std::string_view sid) {
  std::string b = fmt::format("{}:\\$Recycle.Bin\\{}", drive, sid);
  m.Write(b + R"(\$IAB12CD.txt)", "index");
  m.Write(b + R"(\$RAB12CD.txt)", "content");
  // The second item has no extension and its content is a folder, so emptying has to remove a tree
  // as well as single files. With desktop.ini the user's folder holds five entries, the number the
  // tests expect for an untouched bin.
  m.Write(b + R"(\$I0000ZZ)", "index");
  m.Write(b + R"(\$R0000ZZ\deep\f.txt)", "content");
  m.Write(b + R"(\desktop.ini)", "[.ShellClassInfo]");
  m.Write(fmt::format("{}:\\$Recycle.Bin\\{}\\$IQQQQQQ", drive, kOtherSid), "index");
}

TEST_F(ShellTest, EmptyingRemovesOnlyTheCurrentUsersItems) {
  m.AddDrive('E', "removable");
  m.AddDrive('F');  // fixed, never had a bin
  for (char d : {'C', 'D', 'E'}) fillBin(m, d, m.profile().userSid);

  EXPECT_EQ(EmptyRecycleBin(R"(C:\)", 7), kSOk);
  EXPECT_THAT(entries(bin('C')), ElementsAre("desktop.ini"));
  EXPECT_THAT(entries(fmt::format(R"(C:\$Recycle.Bin\{})", kOtherSid)), ElementsAre("$IQQQQQQ"));
  EXPECT_EQ(entries(bin('D')).size(), 5u);

  // C: is already empty and F: has no bin folder; neither may turn the result into a failure. E:
  // is removable and is left out.
  EXPECT_EQ(EmptyRecycleBin("", 7), kSOk);  // every fixed drive
  EXPECT_THAT(entries(bin('D')), ElementsAre("desktop.ini"));
  EXPECT_EQ(entries(bin('E')).size(), 5u);

  EXPECT_EQ(EmptyRecycleBin(R"(E:\some\folder)", 7), kSOk);  // any path names its drive's bin
  EXPECT_THAT(entries(bin('E')), ElementsAre("desktop.ini"));

  for (const char* bad : {R"(Q:\)", "nonsense", R"(\\srv\share)"}) EXPECT_EQ(EmptyRecycleBin(bad, 7), kEInvalidArg) << bad;
}

TEST_F(ShellTest, AnItemThatCannotGoStaysWithItsIndex) {
  fillBin(m, 'C', m.profile().userSid);
  // The fault sits on a file deep inside the content folder, so removal fails partway down. The
  // index must stay too, or the remaining content would lose its original path, while the other
  // pair still goes.
  fs::FaultScope faults(bin('C') + R"(\$R0000ZZ\deep\f.txt)", fs::Fault::kInUse);
  EXPECT_EQ(EmptyRecycleBin(R"(C:\)", 7), kEFail);
  EXPECT_THAT(entries(bin('C')), ElementsAre("$I0000ZZ", "$R0000ZZ", "desktop.ini"));
  faults.Clear();
  EXPECT_EQ(EmptyRecycleBin(R"(C:\)", 7), kSOk);
  EXPECT_THAT(entries(bin('C')), ElementsAre("desktop.ini"));
}

TEST_F(ShellTest, BinSpanningFileSystemsTakesEachItemIntoTheMemberOnItsOwn) {
  auto second = testing::SecondFileSystem();
  // Needs two real host file systems, because a rename within one would succeed and prove nothing.
  if (!second) GTEST_SKIP() << "only one host file system here";
  testing::TempDir far("veltrane-second-fs", *second);
  m.Mount(R"(C:\Users\u\Far)", far.Join("home"));
  m.Mount(R"(D:\Far)", far.Join("d"));
  std::string member = far.Join("bin");
  // Only C:'s bin gets a folder on the second file system. D: has a mount there but no such
  // member, which sets up the refusal at the end.
  m.SpanBin('C', {member});
  m.Write(R"(C:\Users\u\Near.txt)", "near");
  m.Write(R"(C:\Users\u\Far\far.txt)", "far");
  m.Write(R"(D:\Far\x.txt)", "x");

  ASSERT_EQ(RecycleFiles({R"(C:\Users\u\Near.txt)", R"(C:\Users\u\Far\far.txt)"}, 0).code, 0);
  // One folder to its readers; each pair sits on its content's file system.
  auto items = entries(bin('C'), "$I");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(entries(bin('C'), "$R").size(), 2u);
  std::vector<std::string> inMember;
  for (const auto& e : std::filesystem::directory_iterator(member)) inMember.push_back(e.path().filename());
  // Directory order is not defined. Both names share a suffix, so sorting puts the "$I" index at 0
  // and the "$R" content at 1, as the checks below assume.
  std::sort(inMember.begin(), inMember.end());
  ASSERT_EQ(inMember.size(), 2u);
  EXPECT_EQ(inMember[0].substr(2), inMember[1].substr(2));
  EXPECT_EQ(fs::ReadFile(bin('C') + "\\" + inMember[1]).value_or("?"), "far");
  EXPECT_EQ(std::filesystem::status(member).permissions(), std::filesystem::perms::owner_all);

  // An entry resolves to its member whatever its case, and goes back by rename.
  std::string lower = bin('C') + "\\$r" + inMember[1].substr(2);
  EXPECT_TRUE(fs::Rename(lower, R"(C:\Users\u\Far\back.txt)"));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Far\back.txt)").value_or("?"), "far");
  // The mapping also works backwards: a host path inside the member becomes a path in the one bin
  // folder. The index is used since its content has just been moved out.
  EXPECT_EQ(WindowsPath(member + "/" + inMember[0]), bin('C') + "\\" + inMember[0]);

  // By now the far item is an index without content; emptying must remove that as well, from the
  // member folder too.
  EXPECT_EQ(EmptyRecycleBin(R"(C:\)", 7), kSOk);
  EXPECT_THAT(entries(bin('C')), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(member));

  // D:'s bin has no member there: refused with 17, never copied.
  auto r = RecycleFiles({R"(D:\Far\x.txt)"}, 0);
  EXPECT_EQ(r.code, 17);
  EXPECT_EQ(fs::ReadFile(R"(D:\Far\x.txt)").value_or("?"), "x");
  EXPECT_THAT(entries(bin('D')), ::testing::IsEmpty());
}

TEST_F(ShellTest, EmptyHookAnswersOrHoldsTheCall) {
  fillBin(m, 'C', m.profile().userSid);
  std::vector<std::string> seen;
  ScopedEmptyHook hook([&](std::string_view root) -> std::optional<int32_t> {
    seen.emplace_back(root);
    return static_cast<int32_t>(0x8000FFFF);
  });
  EXPECT_EQ(EmptyRecycleBin(R"(C:\)", 7), static_cast<int32_t>(0x8000FFFF));
  EXPECT_EQ(EmptyRecycleBin("", 7), static_cast<int32_t>(0x8000FFFF));
  EXPECT_THAT(seen, ElementsAre(R"(C:\)", ""));
  EXPECT_EQ(entries(bin('C')).size(), 5u);  // untouched

  // A hook that blocks holds the caller until it lets go; then the bin is emptied as usual.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  hook.Set([&](std::string_view) -> std::optional<int32_t> {
    // A promise can be set only once, so this hook allows for a single EmptyRecycleBin call.
    entered.set_value();
    go.wait();
    return std::nullopt;
  });
  auto result = std::async(std::launch::async, [] { return EmptyRecycleBin(R"(C:\)", 7); });
  // Waits until the hook is running; otherwise the next check could pass merely because the thread
  // had not started yet.
  entered.get_future().wait();
  // Must not become an ASSERT: leaving the test here would hang, because the destructor of a
  // std::async future waits for the call, and the call waits for release.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(result.get(), kSOk);
  EXPECT_THAT(entries(bin('C')), ElementsAre("desktop.ini"));
}

TEST_F(ShellTest, DriveQueriesFollowTheProfile) {
  m.AddDrive('E', "removable");
  m.AddDrive('F', "network");
  m.AddDrive('G', "cdrom");
  m.AddDrive('H', "ramdisk");
  m.AddDrive('Z', "tape");
  // The low byte has bits 2 to 7 set for C: to H:, and bit 25 is Z:. A drive of unknown type is
  // still counted.
  EXPECT_EQ(LogicalDrives(), 0b11111100u | (1u << 25));

  const std::pair<const char*, uint32_t> types[] = {
      {R"(C:\)", kDriveFixed},       {"c:", kDriveFixed},          {"d:/", kDriveFixed},
      {R"(E:\)", kDriveRemovable},   {R"(F:\)", kDriveRemote},     {R"(G:\)", kDriveCdrom},
      {R"(H:\)", kDriveRamdisk},     {R"(Z:\)", kDriveUnknown},    {R"(Q:\)", kDriveNoRootDir},
      {"", kDriveNoRootDir},         {R"(C:\Windows)", kDriveNoRootDir}, {"C", kDriveNoRootDir},
  };
  for (const auto& [root, type] : types) EXPECT_EQ(GetDriveType(root), type) << root;

  EXPECT_EQ(VolumeNameForMountPoint(R"(c:\)").value_or("?"),
            "\\\\?\\Volume" + DriveOf('C')->volumeGuid + "\\");
  // The last drive is Z:, added last above. Without a GUID it must fail with kInvalid, unlike the
  // absent Q:, which gives kNotFound.
  m.mutableProfile().drives.back().volumeGuid.clear();
  m.Apply();
  // Stricter than GetDriveType, which accepts "C:" without the backslash.
  const std::pair<const char*, Errc> bad[] = {
      {"C:", Errc::kInvalid}, {R"(C:\Windows\)", Errc::kInvalid}, {R"(Q:\)", Errc::kNotFound}, {R"(Z:\)", Errc::kInvalid}};
  for (const auto& [root, code] : bad) {
    auto r = VolumeNameForMountPoint(root);
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().code(), code) << root;
  }

  EXPECT_EQ(CurrentSID(), m.profile().userSid);
  EXPECT_EQ(RecycleBinFolder('d'), R"(D:\$Recycle.Bin\)" + m.profile().userSid);
  m.SetUser("u", "");
  EXPECT_EQ(RecycleBinFolder('C'), "");
}

// The opener may start a browser that outlives us; it must not take the server's port along.
TEST(DesktopOpen, OpenerGetsNoDescriptorOfOurs) {
  testing::TempDir dir;
  std::string report = dir.path() + "/fds";
  // The script writes to a temporary name and renames it when done, so the report never exists
  // half written. $$ is the script's own process id, so it looks at its own descriptors.
  std::ofstream(dir.path() + "/xdg-open") << "#!/bin/sh\n{ [ -e /proc/$$/fd/77 ] && echo leaked || echo closed; } >'"
                                          << report << ".tmp'\nmv '" << report << ".tmp' '" << report << "'\n";
  std::filesystem::permissions(dir.path() + "/xdg-open", std::filesystem::perms(0755));
  // Copied into a string at once, because the pointer from getenv may not survive the setenv
  // below.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  int held = ::open("/dev/null", O_RDONLY);
  // A fixed number lets the script name the descriptor. dup2 leaves close-on-exec off on the copy,
  // so it would pass to the opener unless DesktopOpen prevents that.
  ASSERT_EQ(::dup2(held, 77), 77);
  Status s = DesktopOpen("x");
  ::close(77);
  ::close(held);
  // Restored before the ASSERT, so a failure does not leave the changed PATH to later tests.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(s) << s.error().text();
  // DesktopOpen does not wait for the opener, so the report may appear some time after it returns.
  EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(report); }, std::chrono::seconds(10)))
      << "the opener never reported";
  std::ifstream f(report);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "closed\n");
}

TEST(ShellExecute, StartsNothingAndAnswersAsForAFileWithoutAHandler) {
  auto r = ShellExecute({"runas", R"(C:\u\setup.exe)", "/SILENT", R"(C:\u)", kSwShowNormal});
  EXPECT_EQ(r.result, 31);
  EXPECT_EQ(r.lastError, 1155u);
  EXPECT_EQ(ErrorText(r.lastError), "没有应用程序与此操作的指定文件有关联。");
  EXPECT_EQ(ErrorText(1223), "操作已被用户取消。");
  EXPECT_EQ(ErrorText(4242), "winapi error #4242");

  std::vector<ExecuteCall> seen;
  // Held in an optional so that the hook can be removed at a chosen point. It refers to seen,
  // which is declared first and therefore outlives it.
  std::optional<ScopedExecuteHook> hook;
  hook.emplace([&](const ExecuteCall& c) {
    seen.push_back(c);
    return ExecuteResult{42, 0};
  });
  // 42 can only come from the hook, since the call without one answers 31.
  EXPECT_EQ(ShellExecute({"open", "a.exe", "", "", kSwHide}).result, 42);
  hook.reset();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verb, "open");
  EXPECT_EQ(seen[0].show, kSwHide);
}

}  // namespace
}  // namespace veltrane::platform::shell

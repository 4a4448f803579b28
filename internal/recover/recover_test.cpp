/*
 * Drives List, Restore and the decoding pieces against a fake machine whose recycle bins are
 * filled with index files packed byte by byte, so the expected layout is fixed apart from the
 * decoder under test. A case plants an index and its content under one suffix, calls List or
 * Restore, then looks at the returned records and at the files themselves. Files are read back
 * after a restore, so that a right answer with a wrong move is caught. The machine must be in
 * place before ids are built, since those calls take no machine argument.
 */
#include "internal/recover/recover.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "internal/recover/recover_internal.h"
#include "platform/fs.h"
#include "platform/place.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"

namespace veltrane::recover {
namespace {

namespace fs = platform::fs;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kFt2024 = 133485408000000000;  // 2024-01-01T00:00:00Z as a FILETIME
constexpr std::string_view kOtherSid = "S-1-5-21-1004336348-1177238915-682003330-1002";

// Lowest byte first, whatever the host's own order: putLE(out, 0x0102, 2) appends 02 01. bytes may
// be at most 8, as a shift of 64 or more is undefined.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An index as Windows writes it, built here by hand.
std::string index(std::string_view path, int64_t size, int64_t filetime, uint64_t version = 2) {
  std::u16string wide = text::ToUTF16(path);
  std::string out;
  putLE(out, version, 8);
  putLE(out, static_cast<uint64_t>(size), 8);
  putLE(out, static_cast<uint64_t>(filetime), 8);
  // The length counts UTF-16 units with the closing NUL, so C:\docs\a.txt with its 13 units writes
  // 14. The path starts after 8 + 8 + 8 + 4 = 28 bytes, the same iHeaderLen the decoder asks for,
  // and the whole index is 28 + 26 + 2 = 56 bytes.
  putLE(out, wide.size() + 1, 4);
  for (char16_t u : wide) putLE(out, u, 2);
  putLE(out, 0, 2);
  return out;
}

std::string minute(int64_t filetime) {
  // A FILETIME counts 100 ns ticks from 1601, so the distance to 1970 is taken off first and the
  // rest divided down to seconds. For kFt2024 that is 17040672000000000 / 10000000 = 1704067200.
  // Going through Local() keeps the expected text right in whichever time zone the test runs.
  return Format(Time::FromUnix((filetime - 116444736000000000) / 10000000).Local(), "2006-01-02 15:04");
}

class RecoverTest : public ::testing::Test {
 protected:
  std::string bin(char drive) { return platform::shell::RecycleBinFolder(drive); }
  std::string id(char drive, std::string_view name) { return bin(drive) + "\\" + std::string(name); }

  // An item of a drive's bin: the index and, unless content is null, a "$R" file.
  void item(char drive, std::string_view suffix, const std::string& indexBytes, const char* content = "data") {
    // The shared suffix is what ties the two together: $IAAAAAA.txt belongs to $RAAAAAA.txt. The
    // default content is 4 bytes long, which the expected file size relies on.
    m.Write(id(drive, "$I" + std::string(suffix)), indexBytes);
    if (content) m.Write(id(drive, "$R" + std::string(suffix)), content);
  }

  // Fresh for each test, so drives, users and files set up by one case cannot show up in another.
  testing::FakeMachine m;
};

// The byte strings carry an explicit length, since a plain literal would end at its first zero
// byte. In the first case the units are a, b, NUL, c, and the c after the NUL must not come
// through.
TEST(RecoverPieces, DecodesThePathUpToItsFirstNulTrimmed) {
  struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {std::string("a\0b\0\0\0c\0", 8), "ab"},
      {std::string(" \0x\0 \0", 6), "x"},
      {std::string("z\0q", 3), "z"},  // an odd last byte is dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16ToString(c.bytes), c.want);
}

// The path is cleaned before it is judged, so blanks round it, a lower-case drive letter and an
// x\.. step are accepted, while a .. that climbs into another SID's folder is not. The folder name
// is compared with its case, and a network path or one without a drive is refused.
TEST(RecoverPieces, OnlyAnIndexDirectlyInTheUsersOwnBinIsSafe) {
  const std::string sid = "S-1-5-21-1";
  struct {
    std::string path;
    bool safe;
  } cases[] = {
      {R"(C:\$Recycle.Bin\S-1-5-21-1\$IABC.txt)", true},
      {R"(  d:\$Recycle.Bin\S-1-5-21-1\x\..\$IABC  )", true},
      {R"(C:\$Recycle.Bin\S-1-5-21-2\$IABC.txt)", false},
      {R"(C:\$recycle.bin\S-1-5-21-1\$IABC.txt)", false},
      {R"(C:\$Recycle.Bin\S-1-5-21-1\..\S-1-5-21-2\$IABC)", false},
      {R"(C:\$Recycle.Bin\S-1-5-21-1\$RDIR\$IABC)", false},
      {R"(C:\$Recycle.Bin\S-1-5-21-1\$RABC.txt)", false},
      {R"(\\srv\s\$Recycle.Bin\S-1-5-21-1\$IABC)", false},
      {R"($Recycle.Bin\S-1-5-21-1\$IABC)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeIndexPath(c.path, sid), c.safe) << c.path;
}

TEST_F(RecoverTest, ListsEntriesNewestFirstAndMarksBrokenOnes) {
  m.AddDrive('D');
  m.AddDrive('E', "removable");
  const int64_t older = kFt2024, newer = kFt2024 + 36000000000;  // one hour later
  item('C', "AAAAAA.txt", index(R"(C:\docs\a.txt)", 4, older));
  item('D', "BBBBBB.txt", index(R"(D:\b.txt)", 4, older));
  item('C', "CCCCCC.txt", index(R"(C:\c.txt)", 3 * 1048576, newer), nullptr);  // content gone
  // One byte short of the 28-byte header, so none of its fields may be used.
  item('C', "DDDDDD", std::string(27, '\x02'));
  // Version 1 is not decoded, so its newer time must not lift it in the order.
  item('C', "EEEEEE", index(R"(C:\old)", 1, newer, 1));
  // The index claims size 0 for this folder while its two files hold 2048 bytes, so the expected
  // 2048 / 1048576 MB proves that the content is measured, subfolders included.
  m.Write(id('C', "$RFFFFFF\\x.bin"), std::string(1024, 'x'));
  m.Write(id('C', "$RFFFFFF\\sub\\y.bin"), std::string(1024, 'y'));
  m.Write(id('C', "$IFFFFFF"), index(R"(C:\proj)", 0, older));
  m.Write(id('C', "desktop.ini"), "x");
  item('E', "GGGGGG", index(R"(E:\g)", 1, newer));  // a removable drive is never read

  std::vector<std::string> ids;
  for (const auto& it : List()) ids.push_back(it.id);
  // The three entries with the older time come out in drive and name order. The two undecoded ones
  // have an empty deletedAt and sort behind the dated entries.
  EXPECT_THAT(ids, ElementsAre(id('C', "$ICCCCCC.txt"), id('C', "$IAAAAAA.txt"), id('C', "$IFFFFFF"),
                               id('D', "$IBBBBBB.txt"), id('C', "$IDDDDDD"), id('C', "$IEEEEEE")));
  auto items = List();
  // Only the content is gone here, so the decoded fields stay filled and the size falls back to
  // the index's 3 * 1048576 bytes, exactly 3 MB.
  const Item& missing = items[0];
  EXPECT_TRUE(missing.broken);
  EXPECT_EQ(missing.name, "c.txt");
  EXPECT_EQ(missing.origPath, R"(C:\c.txt)");
  EXPECT_EQ(missing.deletedAt, minute(newer));
  EXPECT_EQ(missing.sizeMB, 3);
  const Item& file = items[1];
  EXPECT_FALSE(file.broken);
  EXPECT_EQ(file.dir, R"(C:\docs)");
  EXPECT_EQ(file.drive, "C:");
  EXPECT_EQ(file.sizeMB, 4.0 / 1048576);
  const Item& folder = items[2];
  EXPECT_TRUE(folder.isDir);
  EXPECT_EQ(folder.sizeMB, 2048.0 / 1048576);
  for (const Item* bad : {&items[4], &items[5]}) {
    EXPECT_TRUE(bad->broken);
    EXPECT_EQ(bad->name, "");
    EXPECT_EQ(bad->origPath, "");
    EXPECT_EQ(bad->deletedAt, "");
    EXPECT_EQ(bad->sizeMB, 0);
  }
}

TEST_F(RecoverTest, NoSidListsNothingAndRestoresNothing) {
  item('C', "AAAAAA.txt", index(R"(C:\a.txt)", 4, kFt2024));
  // Built before SetUser, because bin() is given no SID and has to take it from the machine's
  // current user.
  const std::string idA = id('C', "$IAAAAAA.txt");
  m.SetUser("u", "");
  EXPECT_THAT(List(), IsEmpty());
  auto r = Restore({idA});
  EXPECT_THAT(r.restored, IsEmpty());
  ASSERT_EQ(r.failed.size(), 1u);
  // The missing identity is not tied to the id that was asked for, hence the empty path.
  EXPECT_EQ(r.failed[0].path, "");
  EXPECT_EQ(r.failed[0].err, "拿不到当前用户身份");
}

TEST_F(RecoverTest, RestoreFailuresLeaveEverythingInPlace) {
  // D: exists, so the refusal of the D:\x.txt item comes from its drive not being the bin's own,
  // not from a missing drive.
  m.AddDrive('D');
  const std::string other = R"(C:\$Recycle.Bin\)" + std::string(kOtherSid) + R"(\$IAAAAAA)";
  m.Write(other, index(R"(C:\x)", 1, kFt2024));
  item('C', "SHORT", std::string(27, '\0'));
  item('C', "OLD", index(R"(C:\old.txt)", 1, kFt2024, 1));
  item('C', "GONE.txt", index(R"(C:\gone.txt)", 1, kFt2024), nullptr);
  item('C', "TAKEN.txt", index(R"(C:\taken.txt)", 1, kFt2024), "from the bin");
  m.Write(R"(C:\taken.txt)", "already here");
  item('C', "REL", index(R"(rel\x.txt)", 1, kFt2024));
  item('C', "OTHERDRV", index(R"(D:\x.txt)", 1, kFt2024));
  item('C', "UNCLEAN", index(R"(C:\a\..\..\x.txt)", 1, kFt2024));
  m.Write(id('C', "$RDIR\\$IABC"), index(R"(C:\nested.txt)", 1, kFt2024));

  struct {
    std::string id, path, err;
  } cases[] = {
      {other, other, "不是当前用户回收站的索引文件"},
      {R"(C:\$recycle.bin\)" + m.profile().userSid + R"(\$IOLD)", "", "不是当前用户回收站的索引文件"},
      {id('C', R"(..\)" + std::string(kOtherSid) + R"(\$IAAAAAA)"), "", "不是当前用户回收站的索引文件"},
      {id('C', "$RDIR\\$IABC"), id('C', "$RDIR\\$IABC"), "不是当前用户回收站的索引文件"},
      {id('C', "$ISHORT"), id('C', "$ISHORT"), "索引读不出来"},
      {id('C', "$IMISSING"), id('C', "$IMISSING"), "索引读不出来"},
      {id('C', "$IOLD"), id('C', "$IOLD"), "旧版索引格式，不支持"},
      {id('C', "$IGONE.txt"), R"(C:\gone.txt)", "实际内容已不在，回收站项损坏"},
      {id('C', "$ITAKEN.txt"), R"(C:\taken.txt)", "原位置已有同名文件，没覆盖"},
      {id('C', "$IREL"), R"(rel\x.txt)", "索引里的原路径不对，没还原"},
      {id('C', "$IOTHERDRV"), R"(D:\x.txt)", "索引里的原路径不对，没还原"},
      {id('C', "$IUNCLEAN"), R"(C:\a\..\..\x.txt)", "索引里的原路径不对，没还原"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Restore({c.id});
    EXPECT_THAT(r.restored, IsEmpty());
    ASSERT_EQ(r.failed.size(), 1u);
    // An empty path in the table means the reported path is left unchecked, as for the two ids
    // spelled in an unusual way.
    if (!c.path.empty()) EXPECT_EQ(r.failed[0].path, c.path);
    EXPECT_EQ(r.failed[0].err, c.err);
  }
  // Both sides of the clash are compared by content, and the index must survive too, or the item
  // would drop out of List.
  EXPECT_EQ(fs::ReadFile(R"(C:\taken.txt)").value_or(""), "already here");
  EXPECT_EQ(fs::ReadFile(id('C', "$RTAKEN.txt")).value_or(""), "from the bin");
  EXPECT_TRUE(fs::Exists(id('C', "$ITAKEN.txt")));
  EXPECT_FALSE(fs::Exists(R"(C:\x.txt)"));
  EXPECT_FALSE(fs::Exists(R"(D:\x.txt)"));
}

TEST_F(RecoverTest, AFolderWhoseParentsAreGoneComesBackWhole) {
  m.Write(id('C', "$RFOLDER\\a.txt"), "a");
  m.Write(id('C', "$RFOLDER\\sub\\b.txt"), "b");
  // Nothing has made C:\gone\parents, so the restore has to create both folders before the move.
  m.Write(id('C', "$IFOLDER"), index(R"(C:\gone\parents\proj)", 2, kFt2024));
  auto r = Restore({id('C', "$IFOLDER")});
  EXPECT_THAT(r.failed, IsEmpty());
  EXPECT_THAT(r.restored, ElementsAre(R"(C:\gone\parents\proj)"));
  EXPECT_EQ(fs::ReadFile(R"(C:\gone\parents\proj\sub\b.txt)").value_or(""), "b");
  // Index and content both leave the bin; a leftover index would be listed as a broken item.
  EXPECT_FALSE(fs::Exists(id('C', "$IFOLDER")));
  EXPECT_FALSE(fs::Exists(id('C', "$RFOLDER")));
}

TEST_F(RecoverTest, TheDestinationIsJudgedWhereItReallyLies) {
  m.Mkdir(R"(C:\Windows\System32)");
  m.Mkdir(R"(C:\Users\u\Documents\real)");
  // The links are made on the host's file system through m.Host. lnkdir leads into System32 and
  // mid to an ordinary folder, so together they show that a link is followed and its target
  // judged, not that links are refused as such.
  std::filesystem::create_directory_symlink(m.Host(R"(C:\Windows\System32)"), m.Host(R"(C:\Users\u\Documents\lnkdir)"));
  std::filesystem::create_directory_symlink(m.Host(R"(C:\Users\u\Documents\real)"), m.Host(R"(C:\Users\u\Documents\mid)"));
  struct {
    std::string suffix, orig, landed;  // landed empty: refused
  } cases[] = {
      {"A.dll", R"(C:\Users\u\Documents\lnkdir\planted.dll)", ""},
      {"B.dll", R"(C:\Users\u\Documents\lnkdir\sub\planted.dll)", ""},
      {"C.dll", R"(C:\Windows\System32\planted.dll)", ""},
      {"D.dll", R"(C:\Users\Public\planted.dll)", ""},
      {"E.txt", R"(C:\Users\u\Documents\mid\back.txt)", R"(C:\Users\u\Documents\real\back.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orig);
    item('C', c.suffix, index(c.orig, 4, kFt2024));
    auto r = Restore({id('C', "$I" + c.suffix)});
    if (c.landed.empty()) {
      ASSERT_EQ(r.failed.size(), 1u);
      EXPECT_TRUE(r.failed[0].err.starts_with("原位置受保护，没还原：")) << r.failed[0].err;
      EXPECT_TRUE(fs::Exists(id('C', "$R" + c.suffix)));
    } else {
      EXPECT_THAT(r.failed, IsEmpty());
      EXPECT_EQ(fs::ReadFile(c.landed).value_or(""), "data");
    }
  }
  EXPECT_FALSE(fs::Exists(R"(C:\Windows\System32\planted.dll)"));
  // Case B names a folder that does not exist behind the link. It must not have been created
  // there, so the judging has to come before the making of parents.
  EXPECT_FALSE(fs::Exists(R"(C:\Windows\System32\sub)"));
}

TEST_F(RecoverTest, AFolderRemovedWhileTheRestoreChecksSaysWhy) {
  item('C', "V.txt", index(R"(C:\vanish\v.txt)", 4, kFt2024));
  int asked = 0;
  // The second look is the one the move acts on: the folder made for it is gone by then.
  platform::place::ScopedResolveHook remove([&] {
    // The first look lets the restore go ahead and make C:\vanish, the second removes it. remove()
    // takes only an empty folder, which this one still is, as the file has not been moved in.
    if (++asked == 2) std::filesystem::remove(m.Host(R"(C:\vanish)"));
  });
  auto r = Restore({id('C', "$IV.txt")});
  // Pins the number of looks: with another count the hook would strike at a different moment and
  // the message below would prove nothing.
  ASSERT_EQ(asked, 2);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].err, R"(还原失败：目标文件夹已不在，没有移入：C:\vanish\v.txt)");
  EXPECT_TRUE(fs::Exists(id('C', "$RV.txt")));
}

TEST_F(RecoverTest, AnEmptyFolderAtTheOriginalPathIsNotReplaced) {
  item('C', "E.txt", index(R"(C:\e.txt)", 4, kFt2024));
  // The name alone blocks the restore: a folder is in the way of a file even when nothing is in
  // it.
  m.Mkdir(R"(C:\e.txt)");
  auto r = Restore({id('C', "$IE.txt")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].err, "原位置已有同名文件，没覆盖");
  EXPECT_TRUE(fs::Exists(id('C', "$RE.txt")));
}

TEST_F(RecoverTest, WhatTheShellRecycledListsAndComesBack) {
  const std::string path = R"(C:\Users\u\Desktop\季度报告.docx)";
  m.Write(path, "报告内容");
  // Here the index is written by the recycling call and not by index(), so the reader is checked
  // against a second writer, with a path outside ASCII. The code is asserted, since items[0] below
  // needs the entry.
  ASSERT_EQ(platform::shell::RecycleFiles({path}, 0x0456).code, 0);
  auto items = List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].origPath, path);
  EXPECT_EQ(items[0].name, "季度报告.docx");
  EXPECT_FALSE(items[0].broken);
  auto r = Restore({items[0].id});
  EXPECT_THAT(r.restored, ElementsAre(path));
  EXPECT_EQ(fs::ReadFile(path).value_or(""), "报告内容");
  EXPECT_THAT(List(), IsEmpty());
}

}  // namespace
}  // namespace veltrane::recover

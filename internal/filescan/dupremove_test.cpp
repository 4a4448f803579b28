/*
 * Runs removals on a fake machine whose files lie at host paths, so a test can plant hard links,
 * symlinks and mounts there and afterwards look at the files and the bin. The removal tests first
 * install a finished record with one group, then call RemoveDups with its hash and compare the
 * answer with what is left. That record is global to the package, so the fixture clears it after
 * each of its tests.
 */
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "internal/filescan/filescan.h"
#include "internal/filescan/scan_internal.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"

namespace veltrane::filescan {
namespace {

namespace fs = platform::fs;
namespace reg = platform::reg;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Twelve characters, the length to which a scan cuts a group's hash. It need not be the digest of
// the test data, since removal compares copies with the kept file and uses this text only to find
// the group.
constexpr std::string_view kHash = "0123456789ab";

class DupRemoveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setCurrentForTest(nullptr);
  }

  // A current record with one group of these files (display order as given), each written with
  // data unless it already exists.
  void group(const std::vector<std::string>& files, std::string_view data = "same bytes") {
    for (const auto& f : files) {
      if (!fs::Exists(f)) m.Write(f, data);
    }
    auto rec = std::make_shared<Result>();
    rec->done = true;
    DupGroup g;
    g.hash = std::string(kHash);
    g.sizeMB = 0.5;
    g.count = static_cast<int64_t>(files.size());
    g.files = files;
    g.modTimes.assign(files.size(), "2024-01-01 10:00");
    g.keep = files.front();
    rec->dups.push_back(g);
    setCurrentForTest(rec);
  }

  // Names in the drive's bin that start with tag: Windows keeps the content under $R and the
  // original path under $I. A bin folder that cannot be listed gives an empty result.
  std::vector<std::string> binEntries(char drive, std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& e : fs::List(platform::shell::RecycleBinFolder(drive)).value_or(std::vector<fs::Info>{})) {
      if (e.name.starts_with(tag)) out.push_back(e.name);
    }
    return out;
  }

  // The settings are stored by volume GUID, not by letter, so the drive must exist on the fake
  // machine before this is called.
  void setBitBucket(char drive, std::string_view name, uint32_t v) {
    auto k = reg::CreateKey(reg::HKCU,
                            R"(Software\Microsoft\Windows\CurrentVersion\Explorer\BitBucket\Volume\)" +
                                platform::DriveOf(drive)->volumeGuid,
                            reg::AllAccess);
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_TRUE(k->first.SetDWordValue(name, v));
  }

  testing::FakeMachine m;
};

constexpr const char* kA = R"(C:\d\a.txt)";
constexpr const char* kB = R"(C:\d\sub\b.txt)";
constexpr const char* kC = R"(C:\d\sub\c.txt)";

// The file marked keep may be chosen as long as another copy stays; kB then becomes the kept one.
TEST_F(DupRemoveTest, NamingOnlyKeepSendsItToTheBinAndKeepsTheNextCopy) {
  group({kA, kB});
  auto r = RemoveDups(kHash, {kA}, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->removed.value_or(std::vector<std::string>{}), ElementsAre(kA));
  EXPECT_FALSE(r->failed.has_value());
  EXPECT_EQ(r->keptPath, kB);
  EXPECT_EQ(r->freedMB, 0.5);
  EXPECT_FALSE(fs::Exists(kA));
  EXPECT_EQ(fs::ReadFile(kB).value_or(""), "same bytes");
  auto rs = binEntries('C', "$R");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_THAT(binEntries('C', "$I"), ElementsAre("$I" + rs[0].substr(2)));
  // The removal leaves the record as it was.
  EXPECT_EQ(GroupFor(kHash).group.files.size(), 2u);
}

// One bad path refuses the whole request, so kB must survive even where it is named beside a
// stranger.
TEST_F(DupRemoveTest, RefusalsRemoveNothing) {
  struct Case {
    const char* name;
    std::string hash;
    std::vector<std::string> paths;
    std::string err;
  } cases[] = {
      {"unknown group", "ffffffffffff", {kB}, "没找到这一组重复文件，请重新扫描后再清理"},
      {"a prefix of the hash", "0123456789", {kB}, "没找到这一组重复文件，请重新扫描后再清理"},
      {"one path outside", std::string(kHash), {kB, R"(C:\d\other.txt)"},
       R"(路径不在这一组重复文件里，已中止：C:\d\other.txt)"},
      {"every copy", std::string(kHash), {kA, kB, kC}, "这一组共 3 份，最多只能删 2 份（必须留一份）"},
      {"only blanks", std::string(kHash), {" ", ""}, "没有选中要删的副本"},
  };
  group({kA, kB, kC});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RemoveDups(c.hash, c.paths, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    for (const char* f : {kA, kB, kC}) EXPECT_TRUE(fs::Exists(f)) << f;
  }
  // Without a current record the right hash finds nothing either.
  setCurrentForTest(nullptr);
  EXPECT_FALSE(RemoveDups(kHash, {kB}, false));
}

// Both spellings come down to one key. Counted as two, they would be every copy of this group and
// the request would be refused.
TEST_F(DupRemoveTest, APathNamedTwiceInTwoCasesCountsOnce) {
  group({kA, kB});
  auto r = RemoveDups(kHash, {kB, " c:\\D\\SUB\\B.TXT "}, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->removed.value_or(std::vector<std::string>{}), ElementsAre(kB));
  EXPECT_EQ(r->keptPath, kA);
}

// Missing copies are single failures, not an error of the call, and removed is null because
// nothing went.
TEST_F(DupRemoveTest, EveryCopyGoneAnswersNullRemovedAndEachPathGone) {
  group({kA, kB, kC});
  ASSERT_TRUE(fs::Remove(kB));
  ASSERT_TRUE(fs::Remove(kC));
  auto r = RemoveDups(kHash, {kB, kC}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Encode(*r).value_or(""), R"({"removed":null,"failed":[{"path":"C:\\d\\sub\\b.txt","err":"文件已不存在"},)"
                              R"({"path":"C:\\d\\sub\\c.txt","err":"文件已不存在"}],"freedMB":0,"keptPath":"C:\\d\\a.txt"})");
}

// Each case gets past the checks on place, existence and file type and is refused at the
// comparison, so one error text fits them all.
TEST_F(DupRemoveTest, CopyThatIsNotTheKeptContentOrIsTheKeptFileStays) {
  const std::string big1 = R"(C:\d\big1.bin)", big2 = R"(C:\d\sub\big2.bin)";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::function<void()> setup;
    std::string chosen;
  } cases[] = {
      {"kept copy changed", {kA, kB}, [&] { m.Write(kA, "changed"); }, kB},
      {"kept copy gone", {kA, kB}, [&] { ASSERT_TRUE(fs::Remove(kA)); }, kB},
      {"above 65 MiB, differing in the middle", {big1, big2},
       [&] {
         for (const auto& p : {big1, big2}) {
           m.Write(p);
           // Growing a file this way fills it with zeros, so both start with equal content and
           // size.
           std::filesystem::resize_file(m.Host(p), 70 * kMiB);
         }
         // Mode r+ overwrites one byte in place and leaves the size at 70 MiB.
         std::FILE* f = std::fopen(m.Host(big2).c_str(), "r+");
         ASSERT_TRUE(f);
         std::fseek(f, 35 * kMiB, SEEK_SET);
         std::fputc('x', f);
         std::fclose(f);
       },
       big2},
      {"a hard link of the kept file", {kA, kB},
       [&] {
         // group() has already written this file, and a link cannot be made over an existing name.
         std::filesystem::remove(m.Host(kB));
         ASSERT_EQ(::link(m.Host(kA).c_str(), m.Host(kB).c_str()), 0);
       },
       kB},
      // Only the kept file itself answers for the content: a link there is never read.
      {"kept copy swapped for a link to a copy elsewhere", {kA, kB},
       [&] {
         m.Write(R"(C:\elsewhere\a.txt)", "same bytes");
         std::filesystem::remove(m.Host(kA));
         ASSERT_EQ(::symlink(m.Host(R"(C:\elsewhere\a.txt)").c_str(), m.Host(kA).c_str()), 0);
       },
       kB},
      {"the kept file through a second mount", {kA, R"(C:\alias\a.txt)"},
       [&] { m.Mount(R"(C:\alias)", m.Host(R"(C:\d)")); },
       R"(C:\alias\a.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, because group() does not rewrite files that exist.
    std::filesystem::remove_all(m.Host(R"(C:\d)"));
    group(c.files);
    c.setup();
    auto r = RemoveDups(kHash, {c.chosen}, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->removed.has_value());
    ASSERT_TRUE(r->failed.has_value());
    EXPECT_EQ(r->failed->at(0).err, "内容和保留的那份对不上，跳过");
    EXPECT_TRUE(fs::Exists(c.chosen));
    EXPECT_THAT(binEntries('C', "$R"), IsEmpty());
  }
}

// Either setting alone is meant to count as a bin switched off. The refusal must leave the file in
// place; with consent it goes and leaves no entry in the bin.
TEST_F(DupRemoveTest, ADriveWithItsBinOffNeedsConsentAndThenDeletesForGood) {
  m.AddDrive('D');
  const std::string d1 = R"(D:\x\one.bin)", d2 = R"(D:\x\y\two.bin)";
  struct Case {
    const char* setting;
    uint32_t value;
  } cases[] = {{"NukeOnDelete", 1}, {"MaxCapacity", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    setBitBucket('D', c.setting, c.value);
    // The first round deletes d2, so it is written anew for the second.
    group({d1, d2});
    auto refused = RemoveDups(kHash, {d2}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "D: 盘的回收站已关闭，删除会直接永久删除不可还原；确认要删再明确同意");
    EXPECT_TRUE(fs::Exists(d2));

    auto r = RemoveDups(kHash, {d2}, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(r->removed.value_or(std::vector<std::string>{}), ElementsAre(d2));
    EXPECT_FALSE(fs::Exists(d2));
    EXPECT_THAT(binEntries('D', "$"), IsEmpty());
  }
}

// The share and the relative path give no row, and c:\a and C:\c share one, with the letter in
// upper case.
TEST_F(DupRemoveTest, StatusListsEachDriveOnceInOrderOfFirstAppearance) {
  m.AddDrive('D');
  setBitBucket('D', "NukeOnDelete", 1);
  auto rows = RecycleStatus({R"(c:\a)", R"(\\srv\s\x)", R"(D:\b)", R"(C:\c)", "relative", R"(d:\e)"});
  EXPECT_EQ(json::Encode(rows).value_or(""), R"([{"drive":"C:","enabled":true},{"drive":"D:","enabled":false}])");
  EXPECT_THAT(DisabledDrives({R"(D:\b)", R"(C:\c)"}), ElementsAre("D:"));
  EXPECT_THAT(RecycleStatus({}), IsEmpty());
}

TEST_F(DupRemoveTest, WhenTheOneCallFailsEachCopyGetsItsOwnOutcome) {
  group({kA, kB, kC});
  // The shell stops at c.txt, after b.txt went: b.txt is removed, not a failure of the retry.
  fs::FaultScope faults(kC, fs::Fault::kInUse);
  auto r = RemoveDups(kHash, {kB, kC}, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->removed.value_or(std::vector<std::string>{}), ElementsAre(kB));
  ASSERT_TRUE(r->failed.has_value());
  EXPECT_EQ(r->failed->at(0).path, kC);
  // 0x20 is 32, the Windows code for a sharing violation, which is what a file in use gives.
  EXPECT_EQ(r->failed->at(0).err, "shell 拒绝删除（返回码 0x20）");
  // Only b.txt counts here: one copy of 0.5 MB.
  EXPECT_EQ(r->freedMB, 0.5);
  EXPECT_TRUE(fs::Exists(kC));
}

TEST(ShRecycle, EmptyListAndNulPath) {
  EXPECT_TRUE(shRecycle({}));
  // The length 6 keeps the NUL and the b behind it; without it the string would end at C:\a.
  auto st = shRecycle({std::string("C:\\a\0b", 6)});
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace veltrane::filescan

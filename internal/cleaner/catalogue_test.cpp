/*
 * Pins down the catalogue's table, the way its paths follow the environment, the rounding of sizes
 * and the exact JSON. The tests that build items first create a FakeMachine, whose environment
 * variables buildItems then reads instead of those of the real machine. The counts are
 * deliberately exact, so a change to the table has to be matched here.
 */
#include "internal/cleaner/catalogue.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/fake_machine.h"

namespace veltrane::cleaner {
namespace {

TEST(Catalogue, ShapeOfTheTable) {
  // Not mentioned again, but needed: the check on empty paths below holds only while the variables
  // named in the table are set.
  testing::FakeMachine m;
  auto items = buildItems();
  ASSERT_EQ(items.size(), 53u);
  std::map<std::string, int> groups, levels, kinds;
  std::set<std::string> keys;
  int defaults = 0;
  for (const Item& it : items) {
    ++groups[it.group];
    ++levels[it.level];
    ++kinds[it.kind];
    defaults += it.def;
    // The set drops duplicates, so the later size check of 53 proves that no two rows share a key.
    keys.insert(it.key);
    EXPECT_EQ(it.groupLabel, groupLabelOf(it.group)) << it.key;
    EXPECT_FALSE(it.label.empty() || it.note.empty()) << it.key;
    EXPECT_EQ(it.paths.empty(), it.kind == "recyclebin") << it.key;
    EXPECT_TRUE(it.hit.empty());
    EXPECT_EQ(it.sizeMB, 0);
  }
  EXPECT_EQ(keys.size(), 53u);
  EXPECT_EQ(groups, (std::map<std::string, int>{{"system", 19}, {"app", 17}, {"media", 12}, {"dev", 5}}));
  EXPECT_EQ(levels, (std::map<std::string, int>{{"safe", 37}, {"caution", 16}}));
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"dir", 49}, {"file", 3}, {"recyclebin", 1}}));
  EXPECT_EQ(defaults, 36);
  EXPECT_EQ(items.front().key, "usertemp");
  EXPECT_EQ(items.back().key, "nuget");
  EXPECT_EQ(groupLabelOf("media"), "影音与下载");
}

TEST(Catalogue, PathsFollowTheEnvironmentAtEachBuild) {
  testing::FakeMachine m;
  m.SetEnv("TEMP", R"(D:\t\)");  // taken unchanged, not cleaned
  m.SetEnv("LOCALAPPDATA", R"(C:\L\)");
  m.UnsetEnv("ProgramData");
  std::map<std::string, std::vector<std::string>> byKey;
  for (Item& it : buildItems()) byKey[it.key] = it.paths;
  EXPECT_EQ(byKey["usertemp"], std::vector<std::string>{R"(D:\t\)"});
  EXPECT_EQ(byKey["wintemp"], std::vector<std::string>{R"(C:\Windows\Temp)"});
  EXPECT_EQ(byKey["crashdumps"], std::vector<std::string>{R"(C:\L\CrashDumps)"});
  EXPECT_EQ(byKey["gocache"], (std::vector<std::string>{R"(C:\L\go-build)", R"(E:\Dev\.gocache)"}));
  EXPECT_EQ(byKey["edge-cache"].front(), R"(C:\L\Microsoft\Edge\User Data\*\Cache)");
  EXPECT_EQ(byKey["fontcache"], std::vector<std::string>{R"(C:\Windows\ServiceProfiles\LocalService\AppData\Local\FontCache)"});
  // A missing variable gives no path: the relative part alone would land in the working folder.
  EXPECT_EQ(byKey["wer"], std::vector<std::string>{});

  m.SetEnv("LOCALAPPDATA", R"(C:\Other)");
  // Index 4 is crashdumps. ProgramData is still unset at this point, yet wer keeps its place
  // before it with no paths, so the index does not shift.
  EXPECT_EQ(buildItems()[4].paths, std::vector<std::string>{R"(C:\Other\CrashDumps)"});
}

TEST(Catalogue, MegabytesRoundHalfUpToOneDecimal) {
  struct {
    int64_t bytes;
    // The pairs 52428 and 52429 sit on either side of the first rounding step, half of a tenth of
    // a MiB.
    double mb;
  } cases[] = {{0, 0}, {52428, 0}, {52429, 0.1}, {1048576, 1}, {2 * 1048576, 2}, {1048576 + 104858, 1.1},
               {int64_t(5) * 1024 * 1048576, 5120}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(toMB(c.bytes), c.mb) << c.bytes;
}

TEST(Catalogue, JsonOfItemAndHeavy) {
  Item it;
  it.key = "thumbcache";
  it.label = "缩略图缓存";
  it.group = "system";
  it.groupLabel = "系统垃圾";
  it.level = "safe";
  it.note = "n";
  it.def = true;
  it.kind = "file";
  // Set so that a leak would show: the expected string below has no trace of it.
  it.paths = {"never shown"};
  it.hit = {R"(C:\a\thumbcache_1.db)"};
  EXPECT_EQ(*json::Encode(it),
            R"({"key":"thumbcache","label":"缩略图缓存","group":"system","groupLabel":"系统垃圾","level":"safe",)"
            R"("note":"n","default":true,"kind":"file","hitPaths":["C:\\a\\thumbcache_1.db"],"sizeMB":0})");
  it.lockHint = "h";
  // Only the stretch around lockHint matters now: once filled, it must appear between note and
  // default.
  EXPECT_NE(json::Encode(it)->find(R"("note":"n","lockHint":"h","default":true)"), std::string::npos);

  auto heavy = heavyRows();
  ASSERT_EQ(heavy.size(), 3u);
  heavy[1].sizeMB = 2.5;
  EXPECT_EQ(*json::Encode(heavy[1]),
            R"({"key":"windowsold","label":"旧系统备份","path":"C:\\Windows.old","sizeMB":2.5,)"
            R"("hint":"系统升级留下的上一版，回退期限过了就没用","how":"设置 → 系统 → 存储 → 临时文件 → 以前的 Windows 安装"})");
}

}  // namespace
}  // namespace veltrane::cleaner

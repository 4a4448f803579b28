/*
 * Runs the catalogue scan against a fake machine whose Windows paths are backed by host files.
 * Most cases write files of known size and then call one layer directly: pattern expansion, the
 * judge on removal roots, the bounded size walk, or the measuring of a single item. The cache
 * cases go through Scan instead, with a fake clock to step over the expiry and a start hook that
 * counts measurements. Sizes are chosen around the 1 MiB listing limit and the 2048-entry clock
 * check, so changing either limit means changing the numbers here.
 */
#include "internal/cleaner/scan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/cleaner/cleaner_fixture_test.h"
#include "internal/cleaner/scan_internal.h"
#include "platform/fs.h"
#include "testing/wait.h"

namespace veltrane::cleaner {
namespace {

using Strings = std::vector<std::string>;
constexpr const char* kEdge = R"(C:\Users\u\AppData\Local\Microsoft\Edge\User Data)";

// The pointer leads into the caller's vector, so that vector must outlive it; null means the item
// was not listed.
const Item* find(const std::vector<Item>& items, std::string_view key) {
  for (const Item& it : items) {
    if (it.key == key) return &it;
  }
  return nullptr;
}

// Searches a freshly built catalogue and returns a copy. An unknown key records a failure and
// gives an empty item, so the test goes on instead of stopping here.
Item catalogueItem(std::string_view key) {
  for (Item& it : buildItems()) {
    if (it.key == key) return it;
  }
  ADD_FAILURE() << "no item " << key;
  return {};
}

using ScanTest = CleanerTest;

TEST_F(ScanTest, TempThumbcacheAndWintemp) {
  writeSized(R"(C:\Users\u\AppData\Local\Temp\a.bin)", 1536 * 1024);
  writeSized(R"(C:\Users\u\AppData\Local\Temp\sub\b.bin)", 512 * 1024);
  writeSized(R"(C:\Windows\Temp\w.log)", 10 * 1024);
  m.Write(R"(C:\Users\u\AppData\Local\Microsoft\Windows\Explorer\thumbcache_1.db)");
  auto items = Scan();
  Strings keys;
  for (const Item& it : items) keys.push_back(it.key);
  // The 10 KiB in the system temp folder stay under 1 MiB and are not listed, while the empty
  // thumbcache file is: the limit applies to folders, not to single files.
  EXPECT_EQ(keys, (Strings{"usertemp", "thumbcache"}));
  ASSERT_EQ(items.size(), 2u);
  // 1536 KiB and 512 KiB in a subfolder add up to 2048 KiB, so the walk has to go below the first
  // level.
  EXPECT_EQ(items[0].sizeMB, 2.0);
  EXPECT_EQ(items[0].hit, Strings{R"(C:\Users\u\AppData\Local\Temp)"});
  EXPECT_EQ(items[1].sizeMB, 0.0);
  EXPECT_EQ(items[1].hit, Strings{R"(C:\Users\u\AppData\Local\Microsoft\Windows\Explorer\thumbcache_1.db)"});
}

TEST_F(ScanTest, WildcardProfilesMatchWithCase) {
  m.Write(std::string(kEdge) + R"(\Profile 1\Cache\x)", "x");
  m.Write(std::string(kEdge) + R"(\Default\Cache\x)", "x");
  m.Write(std::string(kEdge) + R"(\Profile 2\cache\x)", "x");  // other case: no match below the wildcard
  m.Write(std::string(kEdge) + R"(\Profile 3\GPUCache\x)", "x");
  m.Write(std::string(kEdge) + R"(\Local State)", "{}");
  // Default comes first although Profile 1 was written first: matches are expected in name order,
  // not in order of creation.
  Strings want = {std::string(kEdge) + R"(\Default\Cache)", std::string(kEdge) + R"(\Profile 1\Cache)"};
  EXPECT_EQ(expand({std::string(kEdge) + R"(\*\Cache)"}), want);
  // The literal prefix resolves as any path does, whatever its case.
  EXPECT_EQ(expand({R"(c:\users\U\appdata\LOCAL\Microsoft\Edge\User Data\*\Cache)"}).size(), 2u);

  writeSized(std::string(kEdge) + R"(\Default\Cache\big)", 2 * kMiB);
  auto [item, listed] = scanOne(catalogueItem("edge-cache"), clock::Now().Add(scanBudget));
  EXPECT_TRUE(listed);
  // Hits follow the order of the item's patterns, so both Cache folders precede GPUCache. The
  // three one-byte files disappear in the rounding to 2.0.
  EXPECT_EQ(item.hit, (Strings{want[0], want[1], std::string(kEdge) + R"(\Profile 3\GPUCache)"}));
  EXPECT_EQ(item.sizeMB, 2.0);
}

TEST_F(ScanTest, ExpandEdgeCases) {
  m.Write(R"(C:\d\a1.db)");
  m.Write(R"(C:\d\a2.db)");
  m.Write(R"(C:\d\b.db)");
  m.Mkdir(R"(C:\d\web)");
  m.Mkdir(R"(C:\d\webcache_4147)");
  struct {
    Strings patterns;
    Strings want;
  } cases[] = {
      {{R"(C:\d\a?.db)"}, {R"(C:\d\a1.db)", R"(C:\d\a2.db)"}},
      {{R"(C:\d\web*)"}, {R"(C:\d\web)", R"(C:\d\webcache_4147)"}},
      {{R"(C:\d\[ab]*.db)"}, {R"(C:\d\a1.db)", R"(C:\d\a2.db)", R"(C:\d\b.db)"}},
      {{R"(C:\d\A?.db)"}, {}},                                  // case counts below the wildcard
      {{R"(C:\d\[*)", R"(C:\d\x*\[)"}, {}},                       // malformed, even past a mismatch
      {{"", R"(C:\d\b.db)", R"(C:\d\none)", R"(C:\D\B.DB)"}, {R"(C:\d\b.db)", R"(C:\D\B.DB)"}},
      {{R"(C:\d\b.db)", R"(C:\d\b*)"}, {R"(C:\d\b.db)", R"(C:\d\b.db)"}},  // no de-duplication
      {{R"(C:\*\a1.db)"}, {R"(C:\d\a1.db)"}},
  };
  // The backslash is a separator here and never an escape, so [ab] after it is still a character
  // class and matches a1, a2 and b. A literal path comes back in the spelling of its pattern, as
  // C:\D\B.DB shows.
  for (auto& c : cases) EXPECT_EQ(expand(c.patterns), c.want) << c.patterns[0];
}

TEST_F(ScanTest, WildcardNeverDescendsThroughALink) {
  m.Write(R"(C:\Users\u\Documents\Cache\precious.doc)", "keep");
  m.Mkdir(std::string(kEdge));
  // Through this link Evil\Cache would be the Cache folder in Documents, which exists. An empty
  // result therefore shows that the link was not entered, not that there was nothing to find.
  ASSERT_EQ(::symlink(m.Host(R"(C:\Users\u\Documents)").c_str(), (m.Host(kEdge) + "/Evil").c_str()), 0);
  EXPECT_EQ(expand({std::string(kEdge) + R"(\*\Cache)"}), Strings{});
  // The link itself is still an entry of its folder.
  EXPECT_EQ(expand({std::string(kEdge) + R"(\E*)"}), Strings{std::string(kEdge) + R"(\Evil)"});
}

TEST_F(ScanTest, RemovalRootsNeverNearADriveRoot) {
  struct {
    const char* path;
    bool safe;
  } cases[] = {{"", false},          {"C:", false},           {R"(C:\)", false},         {"C:/", false},
               {R"(C:\a)", false},   {R"(C:\a\..\b)", false}, {R"(C:\ab)", true},        {R"(C:\Windows\Temp)", true},
               {R"(C:\\\a)", false}, {R"(\\srv\share\)", false}, {R"(\\srv\share\x)", false}, {R"(\\srv\share\xy)", false},  // no mount: cannot be canonicalised
               {"Temp", false},      {R"(\\?\C:\ab)", true},   {R"(\\.\C:\ab)", false}};
  // Paths are judged after they are resolved: C:\a\..\b becomes the one-letter C:\b and is
  // refused. C:\ab is never created here, so a root need not exist to be allowed.
  for (auto c : cases) EXPECT_EQ(judgeRoot("x", c.path).allowed, c.safe) << c.path;
}

TEST_F(ScanTest, RemovalRootsNeverCoverTheProfileOrProtectedFolders) {
  // Together with the 2 MiB below, this makes the profile large enough to be listed, so its
  // absence later can only come from the judge and not from the size limit.
  writeSized(R"(C:\Users\u\Downloads\movie.mkv)", 3 * kMiB);
  writeSized(R"(C:\Users\u\AppData\Local\Temp\t.tmp)", 2 * kMiB);
  m.SetEnv("VELTRANE_HOME", R"(C:\Users\u\AppData\Local\Veltrane)");
  m.Mkdir(R"(C:\Windows\Temp)");
  m.Mkdir(R"(C:\Users\u\AppData\Local\Foo)");
  // The target is allowed under its own name, yet the same folder reached through this link is
  // refused.
  ASSERT_EQ(::symlink(m.Host(R"(C:\Windows\Temp)").c_str(), (m.Host(R"(C:\Users\u\AppData\Local\Foo)") + "/Cache").c_str()), 0);
  struct {
    const char* path;
    bool ok;
  } cases[] = {
      {R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(C:\Windows\Temp)", true},
      {R"(C:\Users\u\AppData\Local\Foo\Cache)", false},  // arrives in the system's temp folder through a link
      {R"(C:\Users\u\AppData\Local\Google\Chrome\User Data\Default\Cache)", true},  // below a protected folder
      {R"(C:\Users\u)", false},                                                   // the profile
      {R"(c:/users)", false},                                                     // an ancestor of it
      {R"(C:\Users\u\AppData\Local)", false},     // ancestor of protected folders and the data directory
      {R"(C:\Users\u\AppData\Local\Veltrane)", false},
      {R"(C:\Users\u\Documents)", false},
      {R"(C:\Program Files\Veltrane)", false},    // this program's folder
      {R"(C:\Windows)", false},
      {R"(C:\)", false},
  };
  for (auto c : cases) EXPECT_EQ(judgeRoot("x", c.path).allowed, c.ok) << c.path;

  // A TEMP pointing at the profile must not make the whole profile a clean target.
  m.SetEnv("TEMP", R"(C:\Users\u)");
  // scanAll bypasses the cache, so the changed TEMP takes effect at once.
  EXPECT_EQ(find(scanAll(), "usertemp"), nullptr);
  m.SetEnv("TEMP", R"(C:\Users\u\AppData\Local\Temp)");
  const Item* t = nullptr;
  // Kept in a named vector because t points into it.
  auto items = scanAll();
  ASSERT_NE(t = find(items, "usertemp"), nullptr);
  EXPECT_EQ(t->sizeMB, 2.0);
}

TEST_F(ScanTest, SizeCountsLinksAsThemselvesAndStopsAtTheDeadline) {
  writeSized(R"(C:\big\f1)", 1000);
  writeSized(R"(C:\big\sub\f2)", 24);
  writeSized(R"(C:\elsewhere\huge)", 50 * kMiB);
  ASSERT_EQ(::symlink(m.Host(R"(C:\elsewhere)").c_str(), (m.Host(R"(C:\big)") + "/link").c_str()), 0);
  Time later = clock::Now().Add(std::chrono::hours(1));
  // 1000 + 24 bytes; the 50 MiB behind the link would show at once if it were followed.
  EXPECT_EQ(sizeOfDeadline(R"(C:\big)", later), 1024);
  EXPECT_EQ(sizeOfDeadline(R"(C:\big\f1)", later), 1000);
  EXPECT_EQ(sizeOfDeadline(R"(C:\big\link)", later), 0);  // a link is not followed, even as the root
  EXPECT_EQ(sizeOfDeadline(R"(C:\missing)", later), 0);

  // 2100 one-byte files are enough to pass one clock check. With an expired deadline the root and
  // 2047 files make up the first 2048 entries, hence 2047 bytes.
  for (int i = 0; i < 2100; ++i) m.Write(fmt::format(R"(C:\many\f{:04})", i), "x");
  EXPECT_EQ(sizeOfDeadline(R"(C:\many)", later), 2100);
  // The clock is read every 2048 entries, the root counted.
  EXPECT_EQ(sizeOfDeadline(R"(C:\many)", clock::Now().Add(-std::chrono::seconds(1))), 2047);
  // Folders count as well: a tree of empty ones stops at the deadline before the file after them.
  for (int i = 0; i < 2100; ++i) m.Mkdir(fmt::format(R"(C:\empty\d{:04})", i));
  // Its name sorts after the 2100 folders, so an expired deadline ends the walk before these five
  // bytes are reached.
  writeSized(R"(C:\empty\z)", 5);
  EXPECT_EQ(sizeOfDeadline(R"(C:\empty)", later), 5);
  EXPECT_EQ(sizeOfDeadline(R"(C:\empty)", clock::Now().Add(-std::chrono::seconds(1))), 0);
}

TEST_F(ScanTest, RecycleBinListedFromOneMiBOverAllDrives) {
  m.AddDrive('D');
  m.AddDrive('E');
  std::string sid = m.profile().userSid;
  writeSized(R"(C:\$Recycle.Bin\)" + sid + R"(\$RABC.txt)", 600 * 1024);
  // Only a real folder counts as a bin, so drive E must add no root.
  m.Write(R"(E:\$Recycle.Bin)", "a file, not a bin");
  EXPECT_EQ(recycleRoots(), Strings{R"(C:\$Recycle.Bin)"});
  EXPECT_FALSE(scanOne(catalogueItem("recyclebin"), clock::Now().Add(scanBudget)).second);

  writeSized(R"(D:\$Recycle.Bin\)" + sid + R"(\$RDEF.bin)", 600 * 1024);
  auto [item, listed] = scanOne(catalogueItem("recyclebin"), clock::Now().Add(scanBudget));
  EXPECT_TRUE(listed);
  EXPECT_EQ(item.hit, (Strings{R"(C:\$Recycle.Bin)", R"(D:\$Recycle.Bin)"}));
  // One bin of 600 KiB is below the limit, but the limit applies to the sum over all drives: 1200
  // / 1024 = 1.17, rounded to 1.2.
  EXPECT_EQ(item.sizeMB, 1.2);
}

TEST_F(ScanTest, DirUnderOneMiBIsNotListedFileAtZeroIs) {
  writeSized(R"(C:\Windows\Prefetch\A.pf)", kMiB - 1);
  m.Write(R"(C:\Windows\MEMORY.DMP)");
  EXPECT_FALSE(scanOne(catalogueItem("prefetch"), clock::Now().Add(scanBudget)).second);
  auto [dmp, listed] = scanOne(catalogueItem("memorydmp"), clock::Now().Add(scanBudget));
  EXPECT_TRUE(listed);
  EXPECT_EQ(dmp.sizeMB, 0);
  // This one byte brings the folder to exactly 1 MiB, which is already enough to be listed.
  writeSized(R"(C:\Windows\Prefetch\B.pf)", 1);
  EXPECT_TRUE(scanOne(catalogueItem("prefetch"), clock::Now().Add(scanBudget)).second);
}

class ScanCacheTest : public CleanerTest {
 protected:
  void SetUp() override {
    CleanerTest::SetUp();
    useClock_.emplace(fake);
  }
  void TearDown() override {
    CleanerTest::TearDown();
  }
  // Reads through the shared cache; -1 stands for "not listed", which a size of 0 could not
  // express.
  double tempMB() {
    auto items = Scan();
    const Item* t = find(items, "usertemp");
    return t ? t->sizeMB : -1;
  }
  // Must be declared before useClock_: members are destroyed in reverse order, so the scoped clock
  // goes before the clock it refers to.
  clock::FakeClock fake{Time::Date(2024, 5, 1, 10, 0, 0, 0, Time::Zone::kUTC)};
  std::optional<clock::ScopedClock> useClock_;
};

TEST_F(ScanCacheTest, ReusedForSixtySecondsUntilInvalidated) {
  int scans = 0;
  ScopedScanStartHook hook([&] { ++scans; });
  writeSized(R"(C:\Users\u\AppData\Local\Temp\a)", 2 * kMiB);
  EXPECT_EQ(tempMB(), 2.0);
  writeSized(R"(C:\Users\u\AppData\Local\Temp\b)", 2 * kMiB);
  fake.Advance(std::chrono::seconds(59));
  EXPECT_EQ(tempMB(), 2.0);
  EXPECT_EQ(scans, 1);
  // The age is now exactly 60 s, which already counts as expired, so file b is seen for the first
  // time.
  fake.Advance(std::chrono::seconds(1));
  EXPECT_EQ(tempMB(), 4.0);
  EXPECT_EQ(scans, 2);
  writeSized(R"(C:\Users\u\AppData\Local\Temp\c)", 2 * kMiB);
  invalidate();
  EXPECT_EQ(tempMB(), 6.0);
  EXPECT_EQ(scans, 3);

  // A clean that ends while a scan measures: that scan answers, but the next one measures again.
  {
    bool first = true;
    ScopedScanStartHook during([&] {
      ++scans;
      // Invalidates during the first measurement only; doing so in each would keep the later
      // result from being cached as well.
      if (std::exchange(first, false)) invalidate();
    });
    invalidate();
    EXPECT_EQ(tempMB(), 6.0);
    writeSized(R"(C:\Users\u\AppData\Local\Temp\d)", 2 * kMiB);
    EXPECT_EQ(tempMB(), 8.0);
    // Three scans before the block and two inside it. The inner hook replaces the outer one while
    // it lives, so each scan is counted once.
    EXPECT_EQ(scans, 5);
  }

  // An empty result is cached too.
  invalidate();
  m.SetEnv("TEMP", R"(C:\nowhere)");
  EXPECT_TRUE(Scan().empty());
  EXPECT_TRUE(Scan().empty());
  // The outer hook is active again and sees one scan for the two calls.
  EXPECT_EQ(scans, 6);
}

TEST_F(ScanCacheTest, ConcurrentCallersWaitForOneScan) {
  writeSized(R"(C:\Users\u\AppData\Local\Temp\a)", 2 * kMiB);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> scans{0};
  // Runs inside the measurement and holds it open until the promise is set, which gives the later
  // callers time to queue up.
  ScopedScanStartHook hook([&] {
    ++scans;
    released.wait();
  });
  // The destructor of a future from std::async waits for its thread. These futures are declared
  // after the hook and the promise, so the threads end before what they use is gone.
  auto first = std::async(std::launch::async, [] { return Scan(); });
  using std::chrono::milliseconds, std::chrono::seconds;
  bool started = testing::WaitUntil([&] { return scans.load() > 0; }, seconds(10), milliseconds(1));
  std::vector<std::future<std::vector<Item>>> others;
  // Started only once the first scan is held in the hook, so these callers are sure to find a scan
  // running.
  for (int i = 0; started && i < 3; ++i) others.push_back(std::async(std::launch::async, [] { return Scan(); }));
  bool waiting = started && testing::WaitUntil([] { return scanWaitersForTest() >= 3; }, seconds(10), milliseconds(1));
  release.set_value();  // before any check, so a failing case cannot leave the scan held
  ASSERT_TRUE(started) << "the first scan never began";
  EXPECT_TRUE(waiting) << scanWaitersForTest() << " of 3 later callers waited for the first scan";
  auto a = first.get();
  ASSERT_EQ(a.size(), 1u);
  for (auto& f : others) {
    auto b = f.get();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].key, a[0].key);
    EXPECT_EQ(b[0].sizeMB, 2.0);
  }
  EXPECT_EQ(scans.load(), 1);
}

TEST_F(ScanTest, HeavyItemsThatExistAndHoldSomething) {
  EXPECT_TRUE(HeavyTargets().empty());
  m.Write(R"(C:\hiberfil.sys)");  // present but empty: left out
  writeSized(R"(C:\Windows.old\Windows\x)", 3 * kMiB);
  // Half a MiB is listed: heavy items only have to be larger than nothing.
  writeSized(R"(C:\Windows\System32\winevt\Logs\System.evtx)", kMiB / 2);
  auto h = HeavyTargets();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].key, "windowsold");
  EXPECT_EQ(h[0].sizeMB, 3.0);
  EXPECT_EQ(h[1].key, "eventlog");
  EXPECT_EQ(h[1].sizeMB, 0.5);
}

}  // namespace
}  // namespace veltrane::cleaner

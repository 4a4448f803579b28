/*
 * Plants folders of known size in a fake profile, runs the discovery over them and checks which
 * are proposed, in what order and under which ids. The helpers turn candidates into "id path"
 * strings, so the returned list and the stream of emitted ones can be compared with the same
 * expectation.
 */
#include "internal/cleaner/discover.h"

#include <gtest/gtest.h>

#include "base/clock.h"

#include "internal/cleaner/cleaner_fixture_test.h"

namespace veltrane::cleaner {
namespace {

using Strings = std::vector<std::string>;

class DiscoverTest : public CleanerTest {
 protected:
  std::vector<Candidate> run(const std::set<std::string>& covered = {}) {
    // Cleared so that a second run in one test starts from an empty record.
    emitted.clear();
    return discoverCandidatesStream(covered, clock::Now().Add(scanBudget),
                                    [&](const Candidate& c) { emitted.push_back(c.id + " " + c.path); });
  }
  void big(const std::string& rel, int64_t bytes = 2 * kMiB) { writeSized(kLocal + "\\" + rel + "\\blob", bytes); }
  Strings paths(const std::vector<Candidate>& cs) {
    Strings out;
    for (const Candidate& c : cs) out.push_back(c.id + " " + c.path);
    return out;
  }
  Strings emitted;
};

TEST_F(DiscoverTest, TwoLevelsByKeyword) {
  big("SomeCache");
  big(R"(SomeCache\logs)");          // below a proposed folder: not looked at
  big(R"(SomeApp\GPUCache)");
  big(R"(SomeApp\Data\Cache)");      // third level: never reached
  big(R"(Other\TEMP)");
  // One byte short of the 1 MiB minimum, so the name matches but the size does not.
  big(R"(Other\small-cache)", kMiB - 1);
  big(R"(Packages\App\LocalCache)"); // protected
  big(R"(Packages\AC\Temp)");
  big(R"(Microsoft\Windows\INetCache)");
  m.Write(kLocal + R"(\crash.dmp)", "a file with a keyword");
  auto found = run();
  // The expected order is by folder name, not by the order in which the folders were created
  // above.
  Strings want = {"disc-1 " + kLocal + R"(\Other\TEMP)", "disc-2 " + kLocal + R"(\SomeApp\GPUCache)",
                  "disc-3 " + kLocal + R"(\SomeCache)"};
  EXPECT_EQ(paths(found), want);
  EXPECT_EQ(emitted, want);
  ASSERT_EQ(found.size(), 3u);
  const Candidate& c = found[2];
  EXPECT_EQ(c.name, "SomeCache");
  // 2 MiB of its own plus 2 MiB in the logs folder below it, which is counted here instead of
  // being proposed separately.
  EXPECT_EQ(c.sizeMB, 4.0);
  EXPECT_EQ(c.kind, "dir");
  EXPECT_EQ(c.source, "discovered");
  EXPECT_EQ(c.hit, Strings{c.path});
  EXPECT_FALSE(c.item.has_value());
  EXPECT_FALSE(c.mtime.IsZero());
}

TEST_F(DiscoverTest, CoveredPathsAreSkippedButNotTheirParents) {
  big("Temp");
  big(R"(App\Cache)");
  big(R"(App2\cache)");
  // App2 is covered, but its own name holds no keyword; the cache folder inside is a different
  // path and is still proposed.
  std::set<std::string> covered = {norm(kLocal + R"(\Temp)"), norm(kLocal + R"(\App2)")};
  EXPECT_EQ(paths(run(covered)), (Strings{"disc-1 " + kLocal + R"(\App\Cache)", "disc-2 " + kLocal + R"(\App2\cache)"}));
}

TEST_F(DiscoverTest, StopsAtThirty) {
  // Creates app00 to app30 at exactly 1 MiB, which is just enough, so only the limit can drop the
  // last one.
  for (int i = 0; i < 31; ++i) big(fmt::format(R"(Vendor\app{:02}-cache)", i), kMiB);
  auto found = run();
  ASSERT_EQ(found.size(), 30u);
  EXPECT_EQ(found.front().id, "disc-1");
  EXPECT_EQ(found.back().id, "disc-30");
  EXPECT_EQ(found.back().name, "app29-cache");
  EXPECT_EQ(emitted.size(), 30u);
}

TEST_F(DiscoverTest, AKeywordFolderAtTheTopIsTheFirstFind) {
  big("SomeCache");
  EXPECT_EQ(paths(run()), Strings{"disc-1 " + kLocal + R"(\SomeCache)"});
}

TEST_F(DiscoverTest, NoLocalAppDataNoCandidates) {
  big("SomeCache");
  // The folder above still exists, but the root now names a place that cannot be listed.
  m.SetEnv("LOCALAPPDATA", R"(C:\missing)");
  EXPECT_TRUE(run().empty());
}

TEST(HitCacheKeyword, AnyCaseSubstring) {
  for (const char* yes : {"SomeCache", "TEMP", "logs", "CrashReports", "minidump", "GPUCache", "tmpfiles", "weblog"})
    EXPECT_TRUE(hitCacheKeyword(yes)) << yes;
  for (const char* no : {"SomeApp", "Data", "Microsoft", ""}) EXPECT_FALSE(hitCacheKeyword(no)) << no;
}

}  // namespace
}  // namespace veltrane::cleaner

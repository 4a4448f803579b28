/*
 * Checks the rules for signature names, the effect of verdicts on a table, the cache file and the
 * live feed. The LLMNames tests work on values in memory: they build a small table, apply verdicts
 * and compare the names that remain. The LLMCache tests use the engine fixture, because they need
 * its file system and clock. Feed state lives for the whole process, so that fixture clears it
 * after each test.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "internal/avengine/test_engine.h"
#include "internal/avreview/llm.h"

namespace veltrane::av::review {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The path llmCachePath gives under the fixture's data directory.
constexpr char kCache[] = R"(C:\eng\llm_cache.jsonl)";

class LLMCache : public engine::EngineTest {
 protected:
  // The feed is a static that outlives the fixture; without the reset, one test's names would show
  // up in the next.
  ~LLMCache() override { resetReviewFeedForTest(); }
};

TEST(LLMNames, MustKeepAndStripLabel) {
  // Names up to 256 ASCII bytes are folded while compared, the rest lower-cased first: both ways
  // keep the same words in any case.
  const std::string longName = std::string(300, 'x') + ".BackDoor";
  // At 307 bytes this is past the 256-byte buffer and holds no protected word, so it checks the
  // "false" result of the slower path.
  const std::string longClean = std::string(300, 'x') + ".Adware";
  struct {
    std::string name;
    bool keep;
    std::string stripped;
  } cases[] = {
      {"Win.Trojan.Emotet-9945", true, "Win.Trojan.Emotet-9945"},
      {"Win.Keylogger.X", true, "Win.Keylogger.X"},
      {"PHISHING.Page", true, "PHISHING.Page"},
      {"x-RanSom-y", true, "x-RanSom-y"},
      {"Win.Wor.X", false, "Win.Wor.X"},
      {longName, true, longName},
      {longClean, false, longClean},
      {"Ünïcode.WORM", true, "Ünïcode.WORM"},
      {"Adware.BrowseFox", false, "Adware.BrowseFox"},
      {"木马 (Win.Trojan.A)", true, "Win.Trojan.A"},
      {"广告 (Adware.X)", false, "Adware.X"},
      {"a (b) (c)", false, "c"},
      {" (x)", false, " (x)"},     // the only " (" at the first byte
      {"L (x", false, "L (x"},     // no closing parenthesis
      {"L (x) y", false, "L (x) y"},
      {"L ()", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustKeep(c.name), c.keep) << c.name;
    EXPECT_EQ(stripLabel(c.name), c.stripped) << c.name;
  }
}

TEST(LLMNames, LookupAndPending) {
  verdictTable cache{{"Adware.A", {false, ""}}, {"L (Adware.B)", {true, "L"}}};
  EXPECT_EQ(cacheLookup(cache, "标签 (Adware.A)"), (llmVerdict{false, ""}));
  EXPECT_EQ(cacheLookup(cache, "L (Adware.B)"), (llmVerdict{true, "L"}));
  // Only the labelled form is in the cache, and a plain name does not find it.
  EXPECT_FALSE(cacheLookup(cache, "Adware.B"));

  // "L (n)" reduces to "n", which is already taken, so it adds nothing.
  EXPECT_THAT(pendingNames({"n", "L (n)", "m"}, {}, false), ElementsAre("n", "m"));
  std::vector<std::string> names{"Win.Trojan.X", "Adware.A", "X (Adware.A)", "L (Adware.B)", "PUA.C", "PUA.C"};
  // "Win.Trojan.X" is protected, "Adware.A" is cached, "X (Adware.A)" is found by its plain form
  // and "L (Adware.B)" by its full one. That leaves "PUA.C", listed once despite the duplicate.
  EXPECT_THAT(pendingNames(names, cache, false), ElementsAre("PUA.C"));
  EXPECT_THAT(pendingNames(names, cache, true), ElementsAre("Win.Trojan.X", "PUA.C"));
}

// Sizes count up from 1 in the order given, so a test can tell from the size which entry it got
// back.
std::shared_ptr<const engine::HashTable> table(const std::vector<std::pair<std::string, std::string>>& keyName) {
  engine::HashTableBuilder b;
  int64_t size = 1;
  for (const auto& [key, name] : keyName) b.AddKey(key, engine::hashSig{size++, name, false});
  return b.Build();
}

// Copies the views into strings in an ordered map, which makes tables comparable whatever order
// ForEach uses.
std::map<std::string, std::string> names(const engine::HashTable& t) {
  std::map<std::string, std::string> out;
  t.ForEach([&](std::string_view key, const engine::hashSigView& s) { out[std::string(key)] = std::string(s.Name); });
  return out;
}

// Covers a protected name the model wanted dropped, a name shared by two hashes, a label already
// in place, a label with control characters and a name without a verdict.
TEST(LLMNames, ApplyVerdictsRelabelsAndDrops) {
  std::string m1 = "m:" + std::string(32, '1'), m2 = "m:" + std::string(32, '2'), m3 = "m:" + std::string(32, '3');
  std::string m4 = "m:" + std::string(32, '4'), s1 = "s:" + std::string(64, 'a');
  auto sigs = table({{m1, "Win.Trojan.Emotet-9945"},
                     {m2, "Adware.BrowseFox"},
                     {s1, "Adware.BrowseFox"},
                     {m3, "家族 (Win.Worm.Y)"},
                     {m4, "Eicar-Test"},
                     {"odd", "Unreviewed"}});
  verdictTable v{{"Win.Trojan.Emotet-9945", {false, ""}},
                 {"Adware.BrowseFox", {false, ""}},
                 {"Win.Worm.Y", {true, "家族"}},
                 {"Eicar-Test", {true, "测\t试\r\n样本"}}};
  auto r = applyVerdicts(*sigs, v);
  // "Adware.BrowseFox" sits under m2 and s1, and both entries count.
  EXPECT_EQ(r.dropped, 2);
  EXPECT_EQ(names(*r.table), (std::map<std::string, std::string>{{m1, "Win.Trojan.Emotet-9945"},
                                                                 {m3, "家族 (Win.Worm.Y)"},
                                                                 {m4, "测 试  样本 (Eicar-Test)"},
                                                                 {"odd", "Unreviewed"}}));
  auto kept = r.table->FindKey(m4);
  ASSERT_TRUE(kept);
  // m4 was the fifth entry, so its size of 5 must survive the rename.
  EXPECT_EQ(kept->Size, 5);
  // The trojan also has keep == false but is protected, so it is not listed.
  EXPECT_THAT(collectDrops(v), ElementsAre("Adware.BrowseFox"));
}

TEST_F(LLMCache, AppendsOnlyListedNamesPrivately) {
  EXPECT_TRUE(appendLLMCache({}, {"a"}, "internal"));
  EXPECT_FALSE(platform::fs::Exists(kCache));

  verdictTable v{{"b", {false, ""}}, {"a", {true, "标签"}}, {"unlisted", {true, ""}}};
  // "missing" has no verdict and "unlisted" was not asked for: neither may appear in the file.
  ASSERT_TRUE(appendLLMCache(v, {"a", "missing", "b"}, "ark"));
  int64_t ts = clk_.Now().Unix();
  EXPECT_EQ(read(kCache), fmt::format("{{\"name\":\"a\",\"keep\":true,\"label\":\"标签\",\"channel\":\"ark\",\"ts\":{0}}}\n"
                                      "{{\"name\":\"b\",\"keep\":false,\"label\":\"\",\"channel\":\"ark\",\"ts\":{0}}}\n",
                                      ts));
  struct stat st {};
  ASSERT_EQ(::stat(m_.Host(kCache).c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::fs::FaultScope faults(kCache, platform::fs::Fault::kAccessDenied);
  // A refused write must come back as an error; the load below shows that the earlier lines are
  // still there.
  EXPECT_FALSE(appendLLMCache(v, {"a"}, "ark"));
  faults.Clear();
  EXPECT_EQ(loadLLMCache(), (verdictTable{{"a", {true, "标签"}}, {"b", {false, ""}}}));
}

// An absent file reads as an empty table.
TEST_F(LLMCache, ReadingKeepsTheLastLineAndStopsAtAnOverlongOne) {
  EXPECT_THAT(loadLLMCache(), IsEmpty());
  m_.Write(kCache,
           "{\"name\":\"a\",\"keep\":true,\"label\":\"x\"}\n"
           "\n"
           "not json\n"
           "{\"name\":\"\",\"keep\":true}\n"
           "{\"name\":\"b\",\"keep\":\"yes\"}\n"
           "  {\"name\":\"a\",\"keep\":false,\"label\":\"y\"}  \r\n"
           "{\"name\":\"c\",\"keep\":true,\"label\":\"\"}\n" +
               std::string(1 << 20, ' ') + "x\n" + "{\"name\":\"d\",\"keep\":true}\n");
  auto c = loadLLMCache();
  // "a" has the value of its second line. The blank line, the non-JSON text, the empty name and
  // the string given for keep are skipped. Reading ends at the line of 1 MiB of blanks, so "d"
  // behind it is not loaded.
  EXPECT_EQ(c, (verdictTable{{"a", {false, "y"}}, {"c", {true, ""}}}));
}

TEST_F(LLMCache, FeedShowsInFlightAndNewestFirst) {
  beginBatch({"a", "b"});
  beginBatch({"c"});
  EXPECT_THAT(ReviewFeed().current, UnorderedElementsAre("a", "b", "c"));
  endBatch({"a", "b"});
  EXPECT_THAT(ReviewFeed().current, ElementsAre("c"));
  endBatch({"c"});
  EXPECT_THAT(ReviewFeed().current, IsEmpty());

  // "gone" has no verdict and must not reach the feed.
  pushReviewResult({"a", "gone", "b"}, {{"a", {true, "L"}}, {"b", {false, ""}}});
  auto recent = ReviewFeed().recent;
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, "b");
  EXPECT_EQ(recent[1].name, "a");
  EXPECT_EQ(recent[1].label, "L");
  EXPECT_EQ(recent[0].at, clk_.Now());

  std::vector<std::string> many;
  verdictTable v;
  for (int i = 0; i < 45; i++) {
    many.push_back("n" + std::to_string(i));
    v[many.back()] = {true, ""};
  }
  pushReviewResult(many, v);
  recent = ReviewFeed().recent;
  // Of the 45 names the newest 40 remain, n44 down to n5; the two results pushed earlier have
  // fallen off the end.
  ASSERT_EQ(recent.size(), reviewFeedMax);
  EXPECT_EQ(recent.front().name, "n44");
  EXPECT_EQ(recent.back().name, "n5");
}

}  // namespace
}  // namespace veltrane::av::review

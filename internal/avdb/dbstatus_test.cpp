/*
 * Tests the mirror list and the joined status record on the fixture's fake machine and clock.
 * Where a test needs stored state it writes bootstrap_sources.json or llm.json, or sets the job
 * record and the stores directly, and then compares what the loaders or DBStatusSnapshot give
 * back. The job record, default base, loopback switch and review feed are process-wide, so the
 * fixtures set and reset them around each test.
 */
#include "internal/avdb/dbstatus.h"

#include <gmock/gmock.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "internal/account/account.h"
#include "internal/avdb/test_db.h"
#include "internal/avengine/own.h"
#include "internal/avreview/chat.h"

namespace veltrane::av::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kSources = R"(C:\eng\bootstrap_sources.json)";
constexpr std::string_view kLLM = R"(C:\eng\llm.json)";

class DBStatusTest : public DBTest {
 protected:
  // The feed outlives a test, so it is emptied on both sides: before, against what earlier tests
  // left, and after, for those that follow.
  DBStatusTest() { review::resetReviewFeedForTest(); }
  ~DBStatusTest() override { review::resetReviewFeedForTest(); }
};

std::vector<std::string> names(const std::vector<BootstrapSource>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name + "|" + s.base);
  return out;
}

TEST_F(DBStatusTest, NoSourcesFileMeansTheOfficialMirror) {
  auto list = LoadBootstrapSources();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "官方 CDN");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_TRUE(list[0].base.ends_with("/"));
  EXPECT_THAT(DBStatusSnapshot().sources, ElementsAre("官方 CDN"));

  // Changes only the value in memory. No file exists, so the next load builds its default from it,
  // with blanks off and the two slashes made one.
  SetDefaultSourceBase(" http://127.0.0.1:9/mirror// ");
  EXPECT_EQ(LoadBootstrapSources()[0].base, "http://127.0.0.1:9/mirror/");
}

TEST_F(DBStatusTest, DamagedOrEmptyFilesGiveTheDefault) {
  // The last body is valid JSON with one field of the wrong type: that is enough to reject the
  // whole list, not just its entry. The fourth is an object where a list is expected.
  for (const char* body : {"", "[]", "{broken", R"({"name": "x"})", R"([{"name": "a", "enabled": "yes"}])"}) {
    m_.Write(kSources, body);
    EXPECT_THAT(names(LoadBootstrapSources()), ElementsAre("官方 CDN|" + DefaultSourceBase())) << body;
  }
}

TEST_F(DBStatusTest, EnabledSourcesKeepUsableBasesInOrder) {
  std::vector<BootstrapSource> list = {
      {"关闭的", "http://a/", false},
      {"空白", " \u3000 ", true},
      {"双斜杠", "http://m1/x//", true},
      {"", "  http://m2/db  ", true},
      {"无斜杠", "http://m3", true},
  };
  EXPECT_THAT(names(enabledSources(list)),
              ElementsAre("双斜杠|http://m1/x/", "http://m2/db/|http://m2/db/", "无斜杠|http://m3/"));
}

TEST_F(DBStatusTest, SavingStoresEntriesAsGivenAndRefusesAnEmptyList) {
  // Neither entry is tidy, yet both are accepted: the first base is trimmed for the check alone,
  // and the second is blank and so not checked.
  std::vector<BootstrapSource> list = {{"", " https://m// ", true}, {"B", "", false}};
  ASSERT_TRUE(SaveBootstrapSources(list));
  const std::string saved = read(kSources);
  EXPECT_EQ(saved,
            "[\n  {\n    \"name\": \"\",\n    \"base\": \" https://m// \",\n    \"enabled\": true\n  },\n"
            "  {\n    \"name\": \"B\",\n    \"base\": \"\",\n    \"enabled\": false\n  }\n]");
  // Tidying happens on the way out: the stored base keeps its blanks and slashes, while the
  // unnamed entry is shown by its normalised base, and B is left out.
  EXPECT_THAT(DBStatusSnapshot().sources, ElementsAre("https://m/"));

  auto refused = SaveBootstrapSources({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "至少保留一个下载源");
  EXPECT_EQ(read(kSources), saved);

  // A list of disabled entries is not an empty list, so loading does not fall back to the official
  // mirror and no source is shown.
  ASSERT_TRUE(SaveBootstrapSources({{"A", "https://a/", false}}));
  EXPECT_THAT(DBStatusSnapshot().sources, IsEmpty());
  EXPECT_THAT(*json::Encode(DBStatusSnapshot()), ::testing::EndsWith(R"("sources":[]})"));
}

TEST_F(DBStatusTest, SourcesMustBeHTTPS) {
  const std::string plain = "下载源必须用 https：明文 http 下载的病毒库可能在途中被替换：";
  const std::string whole = "下载源地址必须是完整的 https 网址：";
  struct Case {
    std::string base;
    bool loopbackAllowed;
    std::string want;  // "" when taken
  } cases[] = {
      {"https://db.example.com/", false, ""},
      {" HTTPS://db.example.com:8443/x ", false, ""},
      {"http://example.com/db", false, plain + "http://example.com/db"},
      {"http://example.com/db", true, plain + "http://example.com/db"},
      {"http://127.0.0.1:9/db", false, plain + "http://127.0.0.1:9/db"},
      {"http://127.0.0.1:9/db", true, ""},
      {"http://127.8.0.1/db", true, ""},
      {"http://[::1]:9/db", true, ""},
      {"http://localhost:9/db", true, ""},
      {"http://127.0.0.1.example.com/db", true, plain + "http://127.0.0.1.example.com/db"},
      {"http://10.0.0.1/db", true, plain + "http://10.0.0.1/db"},
      {"ftp://example.com/db", false, whole + "ftp://example.com/db"},
      {"example.com/db", false, whole + "example.com/db"},
      {"https://", false, whole + "https://"},
  };
  for (const Case& c : cases) {
    // Set for every case, since the fixture starts with loopback http allowed.
    AllowLoopbackHTTPSources(c.loopbackAllowed);
    Status st = CheckSourceBase(c.base);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.base << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.base;
      EXPECT_EQ(st.error().text(), c.want) << c.base;
    }
  }

  // Saving refuses a list with one such base, disabled or not, and keeps the file.
  AllowLoopbackHTTPSources(false);
  ASSERT_TRUE(SaveBootstrapSources({{"A", "https://a/", true}}));
  const std::string saved = read(kSources);
  auto refused = SaveBootstrapSources({{"A", "https://a/", true}, {"B", "http://example.com/", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), plain + "http://example.com/");
  EXPECT_EQ(read(kSources), saved);
}

TEST_F(DBStatusTest, RecordKeysInOrder) {
  // json::Parse has to keep the document's order for this check; an object sorted by key would
  // start with bootstrapEntries.
  auto v = json::Parse(*json::Encode(DBStatusSnapshot()));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("running", "stage", "percent", "entries", "version", "updated", "error", "preFilter",
                                "llm", "reviewed", "dropLlm", "cached", "pending", "reviewing", "channel", "model",
                                "chatReady", "current", "recent", "ownEntries", "bootstrapEntries", "bootstrapMode",
                                "shadow", "source", "cache", "sources"));
}

TEST_F(DBStatusTest, ModelAndChatReadiness) {
  // The internal channel is ready when it is enabled and its hook says yes; openai needs key and
  // model in the file. With a key alone the default model is still displayed, but ready stays
  // false.
  struct {
    const char* llm;  // llm.json; nullptr: none
    std::function<bool()> hook;
    const char* model;
    bool ready;
  } cases[] = {
      {nullptr, nullptr, "qarvel-pro（网关默认）", false},
      {nullptr, account::ChatReady, "qarvel-pro（网关默认）", false},  // no login token stored
      {nullptr, [] { return true; }, "qarvel-pro（网关默认）", true},
      {R"({"enabled": false})", [] { return true; }, "qarvel-pro（网关默认）", false},
      {R"({"channel": "internal", "model": "m1"})", [] { return false; }, "m1", false},
      {R"({"channel": "openai", "key": "k", "model": "m2"})", nullptr, "m2", true},
      {R"({"channel": "openai", "key": "k"})", nullptr, "qarvel-pro（网关默认）", false},
      {R"({"channel": "openai", "model": "m2"})", nullptr, "m2", false},
      {R"({"channel": "openai", "key": "k", "model": "m2", "enabled": false})", nullptr, "m2", false},
  };
  for (const auto& c : cases) {
    if (c.llm) {
      m_.Write(kLLM, c.llm);
    } else {
      (void)platform::fs::Remove(kLLM);
    }
    review::ScopedChatReady ready(c.hook);
    DBStatus st = DBStatusSnapshot();
    EXPECT_EQ(st.model, c.model) << (c.llm ? c.llm : "-");
    EXPECT_EQ(st.chatReady, c.ready) << (c.llm ? c.llm : "-");
    EXPECT_EQ(st.channel, c.llm && std::string_view(c.llm).find("openai") != std::string_view::npos ? "openai"
                                                                                                   : "internal");
  }
}

TEST_F(DBStatusTest, StoresJobStateAndFeedMeetInOneRecord) {
  // The stores are still empty here, so the job's version stays while its 999 entries give way to
  // a count of 0.
  detail::SetJobRecord({.running = true,
                        .stage = "下载 main.cvd",
                        .percent = 30,
                        .entries = 999,  // the snapshot counts for itself
                        .version = "job-7",
                        .source = "镜像",
                        .cache = true});
  DBStatus st = DBStatusSnapshot();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.stage, "下载 main.cvd");
  EXPECT_EQ(st.percent, 30);
  EXPECT_EQ(st.version, "job-7");
  EXPECT_EQ(st.entries, 0);
  EXPECT_EQ(st.source, "镜像");
  EXPECT_TRUE(st.cache);
  EXPECT_EQ(st.bootstrapMode, "combined");
  EXPECT_TRUE(st.updated.IsZero());

  // The bootstrap store saved now, an own entry a day later: the later time wins, the stored
  // version replaces the job's.
  engine::HashTableBuilder b;
  b.Add("m", std::string(32, 'a'), 0, "Boot.A", false);
  b.Add("s", std::string(64, '1'), 0, "Boot.A", false);
  auto table = b.Build();
  ASSERT_TRUE(engine::saveHashDB(*table, "27"));
  engine::InstallHashDB(table);
  // The clock moves only through Advance, so this is also the time the store was saved with.
  Time boot = clk_.Now();
  // A day apart, the two stores' times cannot be mistaken for each other, nor the first for the
  // time of the snapshot.
  clk_.Advance(std::chrono::hours(24));
  st = DBStatusSnapshot();
  EXPECT_EQ(st.version, "27");
  EXPECT_EQ(st.updated, boot);
  ASSERT_TRUE(engine::AddOwnSignature(std::string(32, 'b'), "", 0, "Own.B"));
  st = DBStatusSnapshot();
  EXPECT_EQ(st.updated, clk_.Now());
  EXPECT_EQ(st.bootstrapEntries, 2);
  EXPECT_EQ(st.ownEntries, 1);
  EXPECT_EQ(st.entries, 3);

  // Different names for the running batch and the finished result show that each reaches its own
  // list.
  review::beginBatch({"Win.Trojan.X"});
  review::pushReviewResult({"Win.Trojan.Y"}, {{"Win.Trojan.Y", {true, "木马"}}});
  st = DBStatusSnapshot();
  EXPECT_THAT(st.current, ElementsAre("Win.Trojan.X"));
  ASSERT_EQ(st.recent.size(), 1u);
  EXPECT_EQ(st.recent[0].name, "Win.Trojan.Y");
  review::endBatch({"Win.Trojan.X"});
}

}  // namespace
}  // namespace veltrane::av::db

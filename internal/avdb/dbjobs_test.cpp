/*
 * Runs the database jobs end to end on a fake clock, with loopback HTTP servers standing in for
 * the download mirrors and the review model. A test writes the sources or model settings as JSON,
 * starts an update, import or review, and waits for it with WaitDBJobsForTest before it reads any
 * outcome. Outcomes are read from three places that have to agree: the status snapshot, the live
 * hash table and the files under C:\eng. The job record and the stop request outlive a single job,
 * so several tests run jobs back to back to see what one leaves for the next.
 */
#include "internal/avdb/dbjobs.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "internal/avdb/test_db.h"
#include "internal/avengine/hashdb.h"
#include "internal/avreview/chat.h"
#include "internal/avreview/llm.h"
#include "testing/loopback.h"

namespace veltrane::av::db {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Not;
using ::testing::StartsWith;
using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;

// A .hdb line for a made-up MD5.
std::string hdb(int key, std::string_view name, int size = 10) { return fmt::format("{:032x}:{}:{}\n", key, size, name); }
// The live table's key for the same number: "m:" plus the 32 zero-padded hex digits that hdb
// writes, so an entry made with hdb(2, ...) is found by md5Key(2).
std::string md5Key(int key) { return fmt::format("m:{:032x}", key); }

// Serves files by path; everything else is a 404.
struct Mirror {
  // Guards files, which tests replace between updates while the server is up.
  std::mutex mu;
  std::map<std::string, std::string> files;
  // Declared after mu and files, so it is built after them and destroyed before them; its handler
  // uses both.
  LoopbackServer srv{[this](const Received& r, Conn& c) {
    std::lock_guard lk(mu);
    // The whole target has to match, so a base of ".../db" and one of ".../db/" must both lead to
    // "/db/main.cvd"; a doubled slash would get the 404.
    auto it = files.find(r.target);
    if (it == files.end()) return c.Reply(404, "");
    c.Reply(200, it->second);
  }};
  void put(const std::string& path, std::string body) {
    std::lock_guard lk(mu);
    files[path] = std::move(body);
  }
  // Compares only the end of the target, so a test can name the file without the base path.
  // Requests answered with 404 count as asked too.
  bool asked(std::string_view file) const {
    for (const auto& r : srv.Requests())
      if (text::HasSuffix(r.target, file)) return true;
    return false;
  }
};

// An OpenAI-style chat endpoint: answers each name list through `answer`, Adware dropped by default.
struct FakeModel {
  // Guards calls and answer inside the handler. Tests assign answer without taking it, so answer
  // may be replaced only while no job is running.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::function<std::pair<int, std::string>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>& names) { return std::pair{200, verdicts(names)}; };
  LoopbackServer srv{[this](const Received& r, Conn& c) {
    auto body = nlohmann::json::parse(r.body);
    // The second message of the request holds the names, one per line.
    std::vector<std::string> names = text::Split(body["messages"][1]["content"].get<std::string>(), "\n");
    // Copied under the lock but called after it is released, so an answer that blocks or takes its
    // own locks does not hold up namesSent or another request.
    decltype(answer) a;
    {
      std::lock_guard lk(mu);
      // Recorded before the answer is known, so namesSent counts names sent, including those whose
      // request then fails.
      calls.push_back(names);
      a = answer;
    }
    auto [status, content] = a(names);
    if (status != 200) return c.Reply(status, content);
    // The extra pair of braces makes "choices" an array with one object. The verdicts travel as a
    // string inside "content", so the reply is JSON holding JSON text.
    nlohmann::json reply = {{"choices", {{{"message", {{"content", content}}}}}}};
    c.Reply(200, reply.dump());
  }};

  // Gives one item per name, with keep false for names that start with "Adware" and true for the
  // rest. A test therefore decides by its choice of names which entries leave the database.
  static std::string verdicts(const std::vector<std::string>& names) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& n : names) items.push_back({{"name", n}, {"keep", !text::HasPrefix(n, "Adware")}, {"label", ""}});
    return nlohmann::json{{"items", items}}.dump();
  }
  size_t namesSent() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  }
  // batch is the number of names per request and maxNames the cap on names reviewed in one store
  // step.
  std::string settings(int batch = 60, int maxNames = 200) const {
    return fmt::format(R"({{"channel":"ark","endpoint":"{}/v1/chat","key":"k-test","model":"m","batch":{},"maxNames":{}}})",
                       srv.URL(), batch, maxNames);
  }
};

// The fixture of all the tests here. It adds the source list, a blocking update and a ready-made
// live table to DBTest.
class DBJobsTest : public DBTest {
 protected:
  DBJobsTest() {
    // Sleeps on this clock pass without real waiting, so the 20 second pauses between failed
    // passes cost no test time. The test that stops a job inside a pause turns this off.
    clk_.SetAutoAdvance(true);
    review::resetReviewFeedForTest();
  }
  ~DBJobsTest() override {
    // The wait comes first: a job still running would use the stop flag and the review feed while
    // they are reset, and DBTest's own state after it is gone.
    WaitDBJobsForTest();
    review::SetReviewStop(false);
    review::resetReviewFeedForTest();
  }

  void sources(const std::string& json) { m_.Write(R"(C:\eng\bootstrap_sources.json)", json); }
  std::string mirrorSource(const Mirror& mr, std::string_view name = "镜像一") {
    return fmt::format(R"([{{"name":"{}","base":"{}/db","enabled":true}}])", name, mr.srv.URL());
  }
  // Starts an update and returns the status after it has ended, failed or not. Only a refused
  // start is reported here; the caller checks the stage.
  DBStatus runUpdate() {
    EXPECT_TRUE(StartDBUpdate());
    WaitDBJobsForTest();
    return DBStatusSnapshot();
  }
  // A live store of n names "<prefix>i", written as hashes.tsv too.
  void installNames(int n, std::string_view prefix = "Adware.N") {
    engine::HashTableBuilder b;
    // Keys start at 1 and names at 0, so the entry with key 1 is "<prefix>0". Every name is
    // distinct, so n entries are also n names for the review to judge.
    for (int i = 0; i < n; ++i) b.Add("m", fmt::format("{:032x}", i + 1), 10, fmt::format("{}{}", prefix, i), false);
    auto t = b.Build();
    ASSERT_TRUE(engine::saveHashDB(*t, "30"));
    engine::InstallHashDB(t);
    // The table was put in place without a job, so the reviewed and pending counters have to be
    // counted again from it.
    RefillCoverage();
  }
  std::optional<std::string> lookup(int key) {
    auto t = engine::BootstrapTable();
    auto e = t->FindKey(md5Key(key));
    if (!e) return std::nullopt;
    // Copied into a string of its own while t still holds the table.
    return std::string(e->Name);
  }
};

// The tail of the error when a file can be had neither from a source nor from the cache. The
// cause, if there is one, stands before it.
constexpr std::string_view kNoCache = "；本地也没有可用缓存，稍后再点更新（已下载部分会保留，下次自动续传）";

TEST_F(DBJobsTest, UpdateTakesSourcesThenCachedCopies) {
  // Key 2 is in both files under different names. That makes four parsed lines but three entries,
  // and shows which file wins.
  const std::string main = sigtoolCvd(hdb(1, "Main.One") + hdb(2, "Shared.Main"), "61");
  const std::string daily = sigtoolCvd(hdb(2, "Shared.Daily") + hdb(3, "Daily.Three"), "27000");
  struct Case {
    std::string name;
    // The first four say where each file can be found; enabled decides whether the mirror is in
    // the source list as a usable source.
    bool mirrorMain, mirrorDaily, cachedMain, cachedDaily, enabled;
    std::string stage, source, error;
    bool cache;
  } cases[] = {
      {"both from the mirror", true, true, false, false, true, "完成", "镜像一", "", false},
      {"no source enabled", false, false, true, true, false, "完成", "本地缓存", "", true},
      {"daily only cached", true, false, false, true, true, "完成", "镜像一", "", true},
      {"main nowhere", false, true, false, true, true, "失败", "镜像一",
       "下载 main.cvd 失败：HTTP 404" + std::string(kNoCache), false},
      {"main nowhere, no source", false, false, false, true, false, "失败", "",
       "下载 main.cvd 失败" + std::string(kNoCache), false},
  };
  for (const Case& c : cases) {
    // A new server for each case, so asked() below sees only this case's requests.
    Mirror mr;
    if (c.mirrorMain) mr.put("/db/main.cvd", main);
    if (c.mirrorDaily) mr.put("/db/daily.cvd", daily);
    (void)platform::fs::Remove(R"(C:\eng\cvd\main.cvd)");
    (void)platform::fs::Remove(R"(C:\eng\cvd\daily.cvd)");
    // Successful downloads of earlier cases stay behind as cached copies, so both are removed
    // above and written again only where the case wants them.
    if (c.cachedMain) m_.Write(R"(C:\eng\cvd\main.cvd)", main);
    if (c.cachedDaily) m_.Write(R"(C:\eng\cvd\daily.cvd)", daily);
    sources(c.enabled ? mirrorSource(mr) : R"([{"name":"关","base":"http://127.0.0.1:9/","enabled":false}])");
    DBStatus st = runUpdate();
    EXPECT_EQ(st.stage, c.stage) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(st.source, c.source) << c.name;
    EXPECT_EQ(st.cache, c.cache) << c.name;
    EXPECT_FALSE(st.running) << c.name;
    if (c.stage == "完成") {
      EXPECT_EQ(st.percent, 100) << c.name;
      // Two lines from main and two from daily are parsed, 4 in all; key 2 occurs in both, which
      // leaves 3.
      EXPECT_EQ(st.preFilter, "解析 4 条，去重后 3 条") << c.name;
      EXPECT_EQ(st.version, "27000") << c.name;
      EXPECT_EQ(st.llm, "内部复核通道未接入，仅本地预筛") << c.name;
      EXPECT_EQ(lookup(2), "Shared.Daily") << c.name;  // daily's entry wins
      EXPECT_EQ(read(R"(C:\eng\db.version)"), "27000") << c.name;
    } else {
      // main is fetched first, and once it is found nowhere the job ends without asking for daily,
      // even where the mirror has it.
      EXPECT_FALSE(mr.asked("daily.cvd")) << c.name;
    }
  }
}

TEST_F(DBJobsTest, ACorruptDownloadLeavesTheCachedCopy) {
  const std::string main = sigtoolCvd(hdb(1, "Main.One"), "61");
  const std::string daily = sigtoolCvd(hdb(3, "Daily.Three"), "27000");
  Mirror bad, good;
  bad.put("/db/main.cvd", "not a database at all");
  good.put("/db/daily.cvd", daily);
  m_.Write(R"(C:\eng\cvd\main.cvd)", main);
  sources(fmt::format(R"([{{"name":"坏","base":"{}/db","enabled":true}}])", bad.srv.URL()));
  DBStatus st = runUpdate();
  EXPECT_EQ(st.stage, "失败");  // daily has no copy anywhere
  EXPECT_EQ(read(R"(C:\eng\cvd\main.cvd)"), main);

  // With daily available the same bad main no longer fails the job: the cached main takes its
  // place, cache is set, and the partial download is removed.
  bad.put("/db/daily.cvd", daily);
  st = runUpdate();
  EXPECT_EQ(st.stage, "完成") << st.error;
  EXPECT_TRUE(st.cache);
  EXPECT_EQ(read(R"(C:\eng\cvd\main.cvd)"), main);
  EXPECT_FALSE(platform::fs::Exists(R"(C:\eng\cvd\main.cvd.part)"));
  EXPECT_EQ(lookup(1), "Main.One");

  // A source that does not parse is passed over for the next one.
  sources(fmt::format(R"([{{"name":"坏","base":"{}/db","enabled":true}},{{"name":"好","base":"{}/db/","enabled":true}}])",
                      bad.srv.URL(), good.srv.URL()));
  // The second source's base ends in a slash and the first one's does not; both have to reach
  // files under "/db/".
  good.put("/db/main.cvd", main);
  (void)platform::fs::Remove(R"(C:\eng\cvd\main.cvd)");
  st = runUpdate();
  EXPECT_EQ(st.stage, "完成") << st.error;
  EXPECT_EQ(st.source, "坏");  // daily came from the first
  EXPECT_FALSE(st.cache);
  EXPECT_EQ(read(R"(C:\eng\cvd\main.cvd)"), main);
}

// A mirror's file is believed only when signed: each refusal names its cause, the cached copy stays
// as it was and the database before it keeps answering.
TEST_F(DBJobsTest, AnUnsignedOrChangedDownloadIsRefusedAndTheOldDatabaseKept) {
  const std::string main = sigtoolCvd(hdb(1, "Main.One"), "61");
  const std::string daily = sigtoolCvd(hdb(3, "Daily.Three"), "27000");
  Mirror mr;
  mr.put("/db/main.cvd", main);
  mr.put("/db/daily.cvd", daily);
  sources(mirrorSource(mr));
  DBStatus st = runUpdate();
  ASSERT_EQ(st.stage, "完成") << st.error;
  ASSERT_EQ(lookup(1), "Main.One");

  // What the mirror serves next: a new entry, in a file that should not be believed.
  const std::string next = sigtoolCvd(hdb(1, "Main.One") + hdb(9, "Evil.New"), "62");
  const std::string md5 = BodyMD5(next);
  std::string flipped = next;
  // Changes only the last byte of the body. The header keeps its MD5 and the signature over it, so
  // the comparison with the body's real MD5 is what must fail.
  flipped.back() ^= 0x01;
  const std::string refused = "main.cvd 病毒库未通过校验：";
  struct Case {
    std::string name, bytes, cause;
  } cases[] = {
      {"one byte changed", flipped, "内容与文件头 MD5 不符（文件被改动或不完整）"},
      {"wrong signature", ResignCVD(next, std::nullopt, SignCVDMD5(BodyMD5(main))), "数字签名与发布方公钥不符"},
      {"signed with another key", ResignCVD(next, std::nullopt, SignCVDMD5(md5, NewTestCVDKey())), "数字签名与发布方公钥不符"},
      {"no signature", ResignCVD(next, std::nullopt, ""), "文件头缺少数字签名"},
      {"MD5 of 31 hex digits", ResignCVD(next, md5.substr(0, 31)), "文件头的 MD5 应为 32 位十六进制数，实为 31 个字符"},
      {"no MD5", ResignCVD(next, ""), "文件头缺少 MD5"},
  };
  for (const Case& c : cases) {
    mr.put("/db/main.cvd", c.bytes);
    st = runUpdate();
    // A refused main does not fail the job while a good cached copy exists. The stage is "完成", and
    // the error field carries the refusal as a notice beside it.
    EXPECT_EQ(st.stage, "完成") << c.name;
    EXPECT_TRUE(st.cache) << c.name;
    EXPECT_EQ(st.error, "新下载的病毒库未被采用，沿用本地缓存：" + refused + c.cause) << c.name;
    EXPECT_EQ(read(R"(C:\eng\cvd\main.cvd)"), main) << c.name;
    EXPECT_FALSE(platform::fs::Exists(R"(C:\eng\cvd\main.cvd.part)")) << c.name;
    EXPECT_EQ(lookup(1), "Main.One") << c.name;
    EXPECT_EQ(lookup(9), std::nullopt) << c.name;
  }

  // Without a cached copy the refusal is the job's failure, and the live database still answers.
  (void)platform::fs::Remove(R"(C:\eng\cvd\main.cvd)");
  mr.put("/db/main.cvd", flipped);
  st = runUpdate();
  EXPECT_EQ(st.stage, "失败");
  EXPECT_EQ(st.error, "下载 main.cvd 失败：" + refused + "内容与文件头 MD5 不符（文件被改动或不完整）" + std::string(kNoCache));
  EXPECT_EQ(lookup(1), "Main.One");
  // Two requests for the first update, two for each of the six refused cases and one for the last
  // run, which ends at main before daily: 2 + 12 + 1 = 15. Fetching a refused file again would
  // raise the count.
  EXPECT_EQ(mr.srv.Requests().size(), 2u + 2u * std::size(cases) + 1u) << "a refused file is not fetched again";

  // A cached copy that is not signed is not believed either.
  m_.Write(R"(C:\eng\cvd\main.cvd)", ResignCVD(main, std::nullopt, ""));
  // The mirror still serves the changed file, so both the download and the cached copy are
  // refused, and the missing signature of the cached one must appear in the error.
  st = runUpdate();
  EXPECT_EQ(st.stage, "失败");
  EXPECT_THAT(st.error, HasSubstr(refused + "文件头缺少数字签名"));

  // The signed file is taken.
  mr.put("/db/main.cvd", next);
  st = runUpdate();
  EXPECT_EQ(st.stage, "完成") << st.error;
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(read(R"(C:\eng\cvd\main.cvd)"), next);
  EXPECT_EQ(lookup(9), "Evil.New");
}

TEST_F(DBJobsTest, AnUnreachableSourceIsToldInTheUsersWords) {
  // Nothing listens on the port, so the failure is a refused connection and not an HTTP status as
  // in the 404 case.
  sources(fmt::format(R"([{{"name":"断网","base":"http://127.0.0.1:{}/db","enabled":true}}])", testing::ClosedPort()));
  DBStatus st = runUpdate();
  EXPECT_EQ(st.stage, "失败");
  EXPECT_EQ(st.error, "下载 main.cvd 失败：网关拒绝连接" + std::string(kNoCache));
}

TEST_F(DBJobsTest, PlainHTTPSourcesAreNotAsked) {
  Mirror mr;
  mr.put("/db/main.cvd", sigtoolCvd(hdb(1, "Main.One"), "61"));
  mr.put("/db/daily.cvd", sigtoolCvd(hdb(3, "Daily.Three"), "27000"));
  sources(mirrorSource(mr));
  AllowLoopbackHTTPSources(false);  // as in a product build
  DBStatus st = runUpdate();
  EXPECT_EQ(st.stage, "失败");
  EXPECT_EQ(st.error, fmt::format("下载 main.cvd 失败：下载源必须用 https：明文 http 下载的病毒库可能在途中被替换：{}/db/{}",
                                  mr.srv.URL(), kNoCache));
  // The refusal comes before any connection is made; a source turned down only after the download
  // would show up here.
  EXPECT_TRUE(mr.srv.Requests().empty());
}

TEST_F(DBJobsTest, WithdrawnEntriesGoAfterMerging) {
  auto table = [](std::vector<std::pair<int, std::string>> rows) {
    engine::HashTableBuilder b;
    for (auto& [k, n] : rows) b.Add("m", fmt::format("{:032x}", k), 1, n, false);
    return b.Build();
  };
  // Key 2 is "Old" in the first table and "B" in the second. After merging it is "B", so
  // withdrawing the name "Old" no longer touches it. Key 4 goes by its name "Gone" and key 3 by
  // its key, which leaves keys 1 and 2.
  auto merged = mergeTables({table({{1, "A"}, {2, "Old"}, {3, "C"}}), table({{2, "B"}, {4, "Gone"}})},
                            cvdWithdrawn{{"Old", "Gone"}, {md5Key(3)}});
  std::map<std::string, std::string> got;
  merged->ForEach([&](std::string_view k, const engine::hashSigView& s) { got[std::string(k)] = s.Name; });
  EXPECT_EQ(got, (std::map<std::string, std::string>{{md5Key(1), "A"}, {md5Key(2), "B"}}));
}

TEST_F(DBJobsTest, StoreReviewsNamesOrKeepsTheOldDatabase) {
  FakeModel model;
  const std::string main = sigtoolCvd(hdb(1, "Adware.One") + hdb(2, "Win.Trojan.Two") + hdb(4, "PUA.Four"), "61");
  const std::string daily = sigtoolCvd(hdb(3, "Adware.Three"), "27000");
  Mirror mr;
  mr.put("/db/main.cvd", main);
  mr.put("/db/daily.cvd", daily);
  sources(mirrorSource(mr));

  // Internal channel, not logged in: stored without review.
  review::ScopedChat chat([](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
    // Not to be reached, since the channel reports that it is not logged in. If the review called
    // it, the job would fail instead of finishing.
    return Fail("x");
  });
  review::ScopedChatReady ready([] { return false; });
  DBStatus st = runUpdate();
  EXPECT_EQ(st.stage, "完成");
  EXPECT_EQ(st.llm, "内部复核通道未登录，仅本地预筛");
  EXPECT_EQ(st.pending, 3);  // the Trojan name needs no review
  const std::string stored = read(R"(C:\eng\hashes.tsv)");

  // A model error stores nothing.
  m_.Write(R"(C:\eng\llm.json)", model.settings());
  // The settings now choose the HTTP channel, so the chat hooks above no longer matter. Unlike a
  // channel that is not logged in, a review that was tried and failed ends the job before anything
  // is written.
  model.answer = [](const std::vector<std::string>&) { return std::pair{401, std::string("unauthorized")}; };
  st = runUpdate();
  EXPECT_EQ(st.stage, "失败");
  EXPECT_THAT(st.error, StartsWith("大模型复核失败："));
  EXPECT_EQ(read(R"(C:\eng\hashes.tsv)"), stored);

  // A write that fails leaves the old table answering.
  model.answer = [](const std::vector<std::string>& n) { return std::pair{200, FakeModel::verdicts(n)}; };
  // The new table is written to a temporary file first. Failing there must leave both hashes.tsv
  // and the live table as they were.
  platform::fs::FaultScope faults(R"(C:\eng\hashes.tsv.tmp)", platform::fs::Fault::kAccessDenied);
  st = runUpdate();
  faults.Clear();
  EXPECT_THAT(st.error, StartsWith("写库失败："));
  // The model had already judged this name as one to drop. It still answers because the new table
  // is swapped in only after a successful write.
  EXPECT_EQ(lookup(1), "Adware.One");
  EXPECT_EQ(read(R"(C:\eng\hashes.tsv)"), stored);

  // The names were answered above and cached: the next store uses the cache and sends one name.
  m_.Write(R"(C:\eng\llm.json)", model.settings(60, 1));
  // The verdicts of the failed run are deleted along with the cache file, so three names are
  // pending again. A cap of 1 lets one through: 1 reviewed and dropped, 0 from the cache, 2 of the
  // 4 names still to review.
  size_t before = model.namesSent();
  (void)platform::fs::Remove(R"(C:\eng\llm_cache.jsonl)");
  st = runUpdate();
  EXPECT_EQ(st.stage, "完成") << st.error;
  EXPECT_EQ(model.namesSent() - before, 1u);
  EXPECT_EQ(st.reviewed, 1);
  EXPECT_EQ(st.llm, "本轮复核 1 条（滤掉 1），套用缓存 0 条（滤掉 0），库里共 4 个病毒名，剩余待复核 2 条");
  EXPECT_EQ(lookup(1), std::nullopt);  // Adware.One dropped
  EXPECT_THAT(read(R"(C:\eng\llm_cache.jsonl)"), HasSubstr(R"("name":"Adware.One")"));

  m_.Write(R"(C:\eng\llm.json)", model.settings(60, 0));  // 0 means 200
  st = runUpdate();
  EXPECT_EQ(st.llm, "本轮复核 2 条（滤掉 1），套用缓存 1 条（滤掉 1），库里共 4 个病毒名，剩余待复核 0 条");
  // One drop comes from the cache (Adware.One) and one from this round (Adware.Three). Of 4
  // entries, PUA.Four, which the model kept, and the Trojan name, which was not sent, remain.
  EXPECT_EQ(st.dropLlm, 2);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.entries, 2);
}

TEST_F(DBJobsTest, ReviewRefusalsComeInOrder) {
  FakeModel model;
  // The fake model keeps names with this prefix, so after the pass below they are still in the
  // store, now as reviewed names.
  installNames(3, "PUA.N");
  auto hook = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> { return ""; };
  // Each row passes the checks before its own. The first also lacks a key and a model, yet must be
  // told that the review is off; the last uses the HTTP channel, where the missing login hook does
  // not matter.
  struct Case {
    std::string settings;
    bool chatHook;
    std::function<bool()> ready;
    std::string want;
  } cases[] = {
      {R"({"enabled":false,"channel":"ark"})", true, nullptr, "大模型复核未启用"},
      {R"({})", false, [] { return true; }, "内部通道未接入"},
      {R"({})", true, [] { return false; }, "内部复核通道未登录，先登录Lisvo账号"},
      {R"({"channel":"ark","key":"k"})", true, nullptr, "大模型复核没配 key 或 model"},
  };
  for (const Case& c : cases) {
    m_.Write(R"(C:\eng\llm.json)", c.settings);
    review::ScopedChat chat(c.chatHook ? review::ChatFunc(hook) : nullptr);
    review::ScopedChatReady ready(c.ready);
    auto r = StartReviewPending(0);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }

  // A pass that waits in the model: an update and a second review are refused meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the pass inside its model request until release is set, so the job is certain to be
  // running while the refusals are checked.
  model.answer = [&](const std::vector<std::string>& n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return std::pair{200, FakeModel::verdicts(n)};
  };
  m_.Write(R"(C:\eng\llm.json)", model.settings());
  ASSERT_TRUE(StartReviewPending(50));
  // Asked right after the start, without waiting for the pass to reach the model:
  // StartReviewPending must have claimed the one job slot by the time it returns.
  EXPECT_EQ(StartDBUpdate().error().text(), "正在更新，等这次跑完");
  EXPECT_EQ(StartDBImport({R"(C:\x.cvd)"}).error().text(), "正在更新，等这次跑完");
  EXPECT_EQ(StartReviewPending(0).error().text(), "已有任务在跑，等它跑完");
  {
    std::lock_guard lk(mu);
    // Set under mu, so the handler cannot test the flag as false and then miss the notify.
    release = true;
  }
  cv.notify_all();
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_FALSE(st.reviewing);
  EXPECT_EQ(st.stage, "完成");

  // Nothing pending: no task, the note says so.
  ASSERT_TRUE(StartReviewPending(0));
  st = DBStatusSnapshot();
  EXPECT_FALSE(st.reviewing);
  EXPECT_EQ(st.llm, "库里所有病毒名都复核过了");
  EXPECT_EQ(st.cached, 3);
  // Still the three names of the first pass: neither the refused starts nor the start with nothing
  // pending sent one.
  EXPECT_EQ(model.namesSent(), 3u);
}

TEST_F(DBJobsTest, PassesRunToTheirLimit) {
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings(60));
  installNames(2100, "Adware.N");

  // The limit is below the 1000 names of an automatic pass, so there is one pass of 50. All 50 are
  // dropped, which leaves 2050.
  ASSERT_TRUE(StartReviewPending(50));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_EQ(st.stage, "完成");
  EXPECT_EQ(model.namesSent(), 50u);
  EXPECT_EQ(st.reviewed, 50);
  EXPECT_EQ(st.pending, 2050);
  // Covered is 0 although 50 names were judged: coverage counts names still in the store, and the
  // judged ones have left it.
  EXPECT_EQ(st.llm, "已跑 1 轮、复核 50 条，滤掉 50 条；库里 2050 个病毒名，已覆盖 0 条，待复核 2050 条（强恶意名自动保留，不送审）");
  EXPECT_EQ(engine::HashCount(), 2050);

  ASSERT_TRUE(StartReviewPending(0));
  WaitDBJobsForTest();
  st = DBStatusSnapshot();
  EXPECT_EQ(st.stage, "完成");
  EXPECT_EQ(st.percent, 100);
  EXPECT_EQ(st.llm, "全部复核完成：累计复核 2050 条，共滤掉 2050 条");
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(model.namesSent(), 2100u);
  EXPECT_EQ(engine::HashCount(), 0);
  // Three passes: 1000, 1000, 50; one line per dropped name, the file's first line as written.
  std::string dropped = read(R"(C:\eng\llm_dropped.jsonl)");
  // The log is appended to across jobs: 50 lines from the limited review and 2050 from the
  // automatic passes.
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), '\n'), 2100);
  EXPECT_THAT(dropped, StartsWith(R"({"channel":"ark","name":"Adware.N0","ts":)"));
}

TEST_F(DBJobsTest, PercentStaysAtMost92UntilStored) {
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings(5));
  installNames(20);
  std::mutex mu;
  std::vector<int64_t> seen;
  model.answer = [&](const std::vector<std::string>& n) {
    // Read from inside the model's answer, so the value belongs to a review in progress. This
    // works only because the job does not hold the record's lock while it waits for the model.
    int64_t pct = DBStatusSnapshot().percent;
    std::lock_guard lk(mu);
    seen.push_back(pct);
    return std::pair{200, FakeModel::verdicts(n)};
  };
  ASSERT_TRUE(StartReviewPending(20));
  WaitDBJobsForTest();
  EXPECT_THAT(seen, Each(Le(92)));
  EXPECT_EQ(DBStatusSnapshot().percent, 100);
}

TEST_F(DBJobsTest, FailedPassesRetryThenGiveUp) {
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings());
  // A single name means one request per pass, so the three calls counted below are three passes.
  installNames(1);
  model.answer = [](const std::vector<std::string>&) { return std::pair{500, std::string("busy")}; };
  Time start = clk_.Now();
  ASSERT_TRUE(StartReviewPending(0));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_EQ(model.calls.size(), 3u);
  EXPECT_THAT(st.error, StartsWith("复核失败："));
  EXPECT_EQ(st.stage, "失败");
  EXPECT_FALSE(st.reviewing);
  // Exactly 40 seconds: the job pauses after the first and second failure and gives up straight
  // after the third.
  EXPECT_EQ(clk_.Now().Sub(start), std::chrono::seconds(40));  // two 20 s pauses
}

TEST_F(DBJobsTest, PartialAnswersAreKept) {
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings(4));
  // With a batch of 4 the requests start as N0 to N3 and N4 to N7. The second fails because of N5
  // and is halved until N4 is answered alone and N5 fails alone. Five names are judged and
  // dropped, and three of the 8 entries stay.
  installNames(8);
  model.answer = [](const std::vector<std::string>& n) {
    for (const auto& x : n)
      if (x == "Adware.N5") return std::pair{500, std::string("busy")};
    return std::pair{200, FakeModel::verdicts(n)};
  };
  ASSERT_TRUE(StartReviewPending(50));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  // Some names were answered, so their verdicts are stored and the stage is "完成" with the failure
  // in the error field. A review without any answer ends as "失败".
  EXPECT_THAT(st.error, StartsWith("复核中途失败（部分结果已保存）："));
  EXPECT_EQ(st.stage, "完成");
  std::string cache = read(R"(C:\eng\llm_cache.jsonl)");
  // The failing half costs its chunk the names answered after it.
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 5);
  EXPECT_THAT(cache, Not(HasSubstr("Adware.N5")));
  EXPECT_EQ(engine::HashCount(), 3);
}

TEST_F(DBJobsTest, AStopDuringThePauseEndsThePasses) {
  // The clock now moves only when the test moves it, which keeps the job inside its pause.
  clk_.SetAutoAdvance(false);
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings());
  installNames(1);
  model.answer = [](const std::vector<std::string>&) { return std::pair{500, std::string("busy")}; };
  ASSERT_TRUE(StartReviewPending(0));
  // Waits until the job really sleeps; advancing the clock earlier could miss the sleep, and the
  // job would then never wake.
  ASSERT_TRUE(clk_.WaitForSleepers(1, std::chrono::seconds(20)));
  EXPECT_THAT(DBStatusSnapshot().llm, HasSubstr("20 秒后自动接着复核，连续失败 1/3 次"));
  RequestReviewStop();
  // One second of the 20 has to be enough: the pause must look for a stop request while it runs.
  // One unbroken sleep would leave the wait below hanging.
  clk_.Advance(std::chrono::seconds(1));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_EQ(st.llm, "已手动停止：已拿到的复核结论都已保存");
  EXPECT_FALSE(st.reviewing);
  EXPECT_EQ(model.calls.size(), 1u);
  // The request is cleared when the job it was meant for ends, so it cannot stop the next one.
  EXPECT_FALSE(review::ReviewStopRequested());
}

TEST_F(DBJobsTest, AStopEndsWithItsJob) {
  FakeModel model;
  m_.Write(R"(C:\eng\llm.json)", model.settings(1));
  installNames(4);
  // Asked while nothing runs: nothing is left to stop a later review.
  RequestReviewStop();
  EXPECT_FALSE(review::ReviewStopRequested());

  model.answer = [](const std::vector<std::string>& n) {
    // Called while the pass waits for this answer, so a job is running and the request takes
    // effect, unlike the one above.
    RequestReviewStop();
    return std::pair{200, FakeModel::verdicts(n)};
  };
  ASSERT_TRUE(StartReviewPending(0));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_EQ(st.stage, "完成");
  EXPECT_THAT(st.llm, StartsWith("已手动停止：累计复核 "));
  EXPECT_FALSE(review::ReviewStopRequested());
  size_t sent = model.namesSent();
  // One name per request: fewer than four names sent shows that the stop cut the review short.
  EXPECT_LT(sent, 4u);

  // The next update's review and a model test send names again.
  model.answer = [](const std::vector<std::string>& n) { return std::pair{200, FakeModel::verdicts(n)}; };
  Mirror mr;
  mr.put("/db/main.cvd", sigtoolCvd(hdb(1, "Adware.X"), "61"));
  mr.put("/db/daily.cvd", sigtoolCvd(hdb(2, "Adware.Y"), "27000"));
  sources(mirrorSource(mr));
  st = runUpdate();
  // Both new names are sent. A stop request left over from the last job would show here as fewer.
  EXPECT_EQ(st.reviewed, 2);
  EXPECT_EQ(model.namesSent(), sent + 2);
  auto tested = review::TestLLM({"Adware.Z"});
  ASSERT_TRUE(tested) << tested.error().text();
  EXPECT_EQ(model.namesSent(), sent + 3);
}

TEST_F(DBJobsTest, ImportShowsEachFileAndStopsAtABadOne) {
  // The user's own files are taken as they are: unsigned, without an MD5.
  m_.Write(R"(C:\in\a.cvd)", ResignCVD(sigtoolCvd(hdb(1, "A.One"), "5"), "X", "X"));
  m_.Write(R"(C:\in\b.cvd)", sigtoolCvd(hdb(1, "B.One") + hdb(2, "B.Two"), "6"));
  m_.Write(R"(C:\in\c.cvd)", "broken");
  EXPECT_EQ(StartDBImport({}).error().text(), "没给 cvd 路径");
  ASSERT_TRUE(StartDBImport({R"(C:\in\a.cvd)", R"(C:\in\b.cvd)", R"(C:\in\c.cvd)"}));
  WaitDBJobsForTest();
  DBStatus st = DBStatusSnapshot();
  EXPECT_EQ(st.stage, "失败");
  // A failure leaves the percent where the third file's step had put it.
  EXPECT_EQ(st.percent, 80);
  EXPECT_EQ(st.error, "解析 c.cvd 失败：读 cvd 头失败: unexpected EOF");
  // The first two files parsed well, but nothing is stored unless every named file can be read.
  EXPECT_EQ(engine::HashCount(), 0);

  ASSERT_TRUE(StartDBImport({R"(C:\in\a.cvd)", R"(C:\in\b.cvd)"}));
  WaitDBJobsForTest();
  st = DBStatusSnapshot();
  EXPECT_EQ(st.stage, "完成");
  EXPECT_EQ(st.preFilter, "解析 2 条，去重后 2 条");
  EXPECT_EQ(st.version, "6");
  // Key 1 is in both files and the one listed later wins, as daily does over main in an update.
  EXPECT_EQ(lookup(1), "B.One");
}

}  // namespace
}  // namespace veltrane::av::db

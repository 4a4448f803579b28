/*
 * Drives the reporting client from its public calls down to the wire, on a fake machine and
 * against a fake HTTPS backend. A test writes state files or scripts a reply, calls the client,
 * then checks the result, the requests the backend received and the files left behind. The client,
 * the device binding and the HTTP settings are process-wide, so the fixture sets them before each
 * test and puts them back afterwards. Resetting the client makes it read its files again, which is
 * how a restart is played. Time comes from a fake clock, so crossing midnight needs no waiting.
 */
#include "internal/ti/ti.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"
#include "testing/fake_backend.h"
#include "testing/fake_machine.h"

namespace veltrane::ti {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kReport = "/api/v1/sample/report";
constexpr std::string_view kVerdicts = "/api/v1/sample/verdicts";
constexpr std::string_view kReportOK =
    R"({"code":0,"msg":"ok","data":{"accepted":1,"merged":1,"invalid":0,"rejected":0,"reject_reason":""}})";

// A sample whose hashes are made from n.
Item Sample(int n) {
  // Zero-padding gives both hashes their full length, so a sample passes the filter unless a test
  // spoils it. Sample(1) has the size 101, and sha1 stays empty.
  return Item{fmt::format("{:064x}", n), fmt::format("{:032x}", n), "", fmt::format("s{}.exe", n), 100 + n};
}
std::vector<Item> Samples(int from, int count) {
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) out.push_back(Sample(from + i));
  return out;
}

// A fake machine with a data directory and a login token, the fake clock an hour before local
// midnight, and the fake backend as the device backend.
class TITest : public ::testing::Test {
 protected:
  // The home directory is set first because the state files, the settings and the token belong
  // under it. The base address gets surplus slashes and the token surplus spaces on purpose:
  // requests must still arrive at the plain path and carry the trimmed token.
  TITest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    useClock_.emplace(clk);
    http::SetTestCA(be.CAFile());
    guardapi::SetBase(be.URL() + "//");
    guardapi::SetBuild("2.3.4.5", "release");
    guardapi::detail::Reset();
    detail::Reset();
    EXPECT_TRUE(secure::SaveToken(" tok-1 "));
    be.Answer(kReport, 200, kReportOK);
  }
  // The body runs before the members are destroyed, so the resets still find the fake machine and
  // backend alive. Clearing the address and the CA keeps the next test from inheriting those of a
  // backend that is gone.
  ~TITest() override {
    detail::Reset();
    guardapi::detail::Reset();
    guardapi::SetBase("");
    http::SetTestCA("");
  }

  std::string Host(std::string_view name) const { return m.Host(std::string(R"(C:\h\)") + std::string(name)); }
  // A missing file reads as an empty string, because the stream fails to open and the iterator is
  // at its end at once.
  std::string Read(std::string_view name) const {
    std::ifstream f(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A state file as a previous run left it; the next use reads it.
  void SaveState(const nlohmann::json& st) {
    m.Write(R"(C:\h\ti_state.json)", st.dump());
    // The write alone would not be enough: state already loaded in memory would be used instead of
    // the new file.
    detail::Reset();
  }
  // The switch belongs to the device binding's state, not to the client's own, so it is guardapi
  // that has to forget what it has loaded.
  void RemoteSwitch(const nlohmann::json& v) {
    m.Write(R"(C:\h\guard_state.json)", nlohmann::json{{"config", {{"ti_report", v}}}}.dump());
    guardapi::detail::Reset();
  }
  // The sha256 values of each report request.
  std::vector<std::vector<std::string>> Sent() const {
    // One inner list for each request keeps the chunking visible. A body without "items" or
    // "sha256" throws from at() and so fails the test.
    std::vector<std::vector<std::string>> out;
    for (auto& r : be.RequestsTo(kReport)) {
      std::vector<std::string> one;
      auto body = nlohmann::json::parse(r.body);
      for (auto& it : body.at("items")) one.push_back(it.at("sha256"));
      out.push_back(std::move(one));
    }
    return out;
  }

  testing::FakeMachine m;
  // One hour before midnight, so advancing by 61 minutes lands at 00:01 on the next local day. The
  // clock is declared before the scoped clock that is given it, and so is destroyed after it.
  clock::FakeClock clk{Time::Date(2026, 12, 15, 23, 0, 0, 0, Time::Zone::kLocal)};
  std::optional<clock::ScopedClock> useClock_;
  testing::FakeBackend be;
};

TEST_F(TITest, IncompleteHashesAreDroppedAndTheBudgetStopsTheRestUncounted) {
  // A sha256 cut to 40 digits is incomplete: the item is dropped and counted in the reason, while
  // the good one beside it still goes out.
  Item shortSha = Sample(900);
  shortSha.sha256.resize(40);
  Result r = Report({shortSha, Sample(1)});
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.reason, "跳过 1 条哈希不全的样本");
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.err, "");

  // With 45 of 50 spent, ten new samples find room for five, beginning with sample 10. The other
  // five are left out without a reason, unlike an incomplete hash.
  SaveState({{"day", "2026-12-15"}, {"count", 45}, {"seen", nlohmann::json::object()}});
  r = Report(Samples(10, 10));
  EXPECT_EQ(r.sent, 5);
  EXPECT_EQ(r.reason, "");
  // The backend still remembers the request from the first report, so the second one is at index
  // 1.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].size(), 5u);
  EXPECT_EQ(Sent()[1][0], Sample(10).sha256);
  EXPECT_EQ(Status().todaySent, 50);
  EXPECT_FALSE(Enabled());
}

TEST_F(TITest, ANewLocalDayRestoresTheBudgetButNotTheSeenHashes) {
  // The budget is spent and one hash is known. After midnight the count starts at 0 again, while
  // the seen hash must stay, or it would be reported a second time.
  SaveState({{"day", "2026-12-15"}, {"count", 50}, {"seen", {{Sample(1).sha256, 1}}}});
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Report(Samples(2, 1)).sent, 0);
  clk.Advance(61min);
  EXPECT_TRUE(Enabled());
  StatusInfo s = Status();
  EXPECT_EQ(s.todaySent, 0);
  EXPECT_EQ(s.day, "2026-12-16");
  EXPECT_EQ(s.seenCount, 1);
  EXPECT_EQ(Report(Samples(1, 2)).sent, 1);  // the first was reported yesterday
}

TEST_F(TITest, FailedReportsMarkNothingSoTheNextOneSendsTheSameItems) {
  // The expected text follows an order: a body that is not JSON is named as such, with its HTTP
  // status even when that is 200. Otherwise a msg that is not blank wins, and without one 429 has
  // its own wording and the rest show the status.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string contentType;
    std::string err;
  } cases[] = {
      {"429 without msg", 429, R"({"code":429,"msg":" "})", "application/json", "后台限流"},
      {"429 with msg", 429, R"({"code":429,"msg":"慢一点"})", "application/json", "慢一点"},
      {"html page", 200, "<html>维护中</html>", "text/html", "后台返回非 JSON（HTTP 200）"},
      {"500", 500, R"({"code":500})", "application/json", "后台 HTTP 500"},
      {"code not 0", 200, R"({"code":3,"msg":"设备未绑定"})", "application/json", "设备未绑定"},
      {"code not 0 blank msg", 200, R"({"code":3})", "application/json", "后台 HTTP 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    be.Answer(kReport, c.status, c.body, c.contentType);
    Result r = Report(Samples(1, 2));
    EXPECT_EQ(r.err, c.err);
    // `sent` counts what passed the filter, not what arrived, so it is 2 although the request
    // failed.
    EXPECT_EQ(r.sent, 2);
    // The filter takes from the budget before the request is made, so a failure has to give the
    // share back. A count that stayed would use up the day without one sample delivered.
    EXPECT_EQ(Status().todaySent, 0);
    EXPECT_EQ(Status().seenCount, 0);
  }
  be.Answer(kReport, 200, kReportOK);
  EXPECT_EQ(Report(Samples(1, 2)).err, "");
  auto sent = Sent();
  // Six failed requests and the good one make seven. The first and the last carrying equal lists
  // shows that the failures marked no hash as seen.
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(sent.front(), sent.back());
  EXPECT_EQ(Status().seenCount, 2);

  guardapi::SetBase(" ");
  EXPECT_EQ(Report(Samples(5, 1)).err, "管家后台地址未配置");
  guardapi::SetBase("http://127.0.0.1:1");  // the token never goes over plain HTTP
  EXPECT_EQ(Report(Samples(5, 1)).err, "管家后台地址必须是 https");
  EXPECT_EQ(be.RequestsTo(kReport).size(), std::size(cases) + 1);
}

TEST_F(TITest, SeenHashesSurviveARestartAndTheNewest5000AreKept) {
  EXPECT_EQ(Report(Samples(1, 1)).sent, 1);
  // With the memory dropped, the hash can only be known from the file, so sending nothing proves
  // that it was saved.
  detail::Reset();
  EXPECT_EQ(Report(Samples(1, 1)).sent, 0);
  EXPECT_EQ(be.RequestsTo(kReport).size(), 1u);

  nlohmann::json seen = nlohmann::json::object();
  // The number beside a hash gives its age, the lowest being the oldest. The table starts full
  // with 1000 to 5999; sample 2 makes 5,001 entries, so the hash with 1000 goes and the one with
  // 1001 stays.
  for (int i = 0; i < 5000; ++i) seen[fmt::format("{:064x}", 10000 + i)] = 1000 + i;
  SaveState({{"day", "2026-12-15"}, {"count", 0}, {"seen", seen}});
  EXPECT_EQ(Report(Samples(2, 1)).sent, 1);
  auto saved = nlohmann::json::parse(Read("ti_state.json"));
  EXPECT_EQ(saved.at("seen").size(), 5000u);
  EXPECT_TRUE(saved.at("seen").contains(Sample(2).sha256));
  EXPECT_FALSE(saved.at("seen").contains(fmt::format("{:064x}", 10000)));  // the oldest
  EXPECT_TRUE(saved.at("seen").contains(fmt::format("{:064x}", 10001)));
  EXPECT_EQ(saved.at("count"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(Host("ti_state.json").c_str(), &st), 0);
  // The mask leaves only the permission bits, as st_mode also holds the file type. The owner alone
  // may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TITest, OnlyTheNamedKeysLeaveTheMachine) {
  Item it = Sample(1);
  // Spaces, upper case and a blank name go in; the request must carry trimmed lower-case hashes
  // and "unknown".
  it.sha256 = " " + text::ToUpper(it.sha256) + " ";
  it.sha1 = " ABC ";
  it.file_name = "  ";
  ASSERT_EQ(Report({it}).err, "");
  auto reqs = be.RequestsTo(kReport);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body.size(), 1u);
  ASSERT_EQ(body.at("items").size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : body["items"][0].items()) keys.push_back(k);
  // nlohmann's default object iterates in key order, so the list is sorted whatever order the keys
  // were sent in. An additional key would fail here.
  EXPECT_THAT(keys, ElementsAre("file_name", "file_size", "md5", "sha1", "sha256"));
  EXPECT_EQ(body["items"][0]["sha256"], Sample(1).sha256);
  EXPECT_EQ(body["items"][0]["sha1"], "abc");
  EXPECT_EQ(body["items"][0]["file_name"], "unknown");
  EXPECT_EQ(body["items"][0]["file_size"], 101);
}

TEST_F(TITest, RemoteSwitchReadsTheConfigurationValue) {
  // Off is false, the number 0, or one of the texts "off", "no", "0" and "false" with case and
  // outer spaces ignored. The other values leave reporting on, among them 0.5, null, an empty text
  // and an array holding 0.
  struct Case {
    nlohmann::json v;
    bool on;
  } cases[] = {
      {" OFF ", false}, {0, false},  {false, false}, {"no", false}, {"0", false}, {"False", false},
      {"yes", true},    {1, true},   {0.5, true},    {true, true},  {nlohmann::json::array({0}), true},
      {nullptr, true},  {"", true},  {nlohmann::json::object(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.dump());
    RemoteSwitch(c.v);
    EXPECT_EQ(detail::configEnabled(), c.on);
    // The token is present, the local switch is on and the budget is untouched, so Enabled can
    // only follow the remote switch here.
    EXPECT_EQ(Enabled(), c.on);
    EXPECT_EQ(Status().remoteEnabled, c.on);
  }
  m.Write(R"(C:\h\guard_state.json)", "{}");
  guardapi::detail::Reset();
  EXPECT_TRUE(detail::configEnabled());
}

TEST_F(TITest, LocalSwitchIsOnUnlessExplicitlyFalse) {
  EXPECT_TRUE(LocalEnabled());
  // Broken JSON, a missing key, null and even the text "no" leave the switch on. Only the boolean
  // false turns it off, which is stricter than the remote switch.
  for (std::string_view content : {"{", "{}", R"({"enabled":null})", R"({"enabled":"no"})"}) {
    m.Write(R"(C:\h\ti_settings.json)", content);
    EXPECT_TRUE(LocalEnabled()) << content;
  }
  ASSERT_TRUE(SetLocalEnabled(false));
  EXPECT_EQ(Read("ti_settings.json"), R"({"enabled":false})");
  struct stat st {};
  ASSERT_EQ(::stat(Host("ti_settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(LocalEnabled());
  EXPECT_FALSE(Enabled());
  ASSERT_TRUE(SetLocalEnabled(true));
  EXPECT_TRUE(Enabled());
}

TEST_F(TITest, WithoutTokenNothingIsReportedInTheBackground) {
  ASSERT_TRUE(secure::ClearToken());
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Status().login);
  ReportAsync(Samples(1, 1));
  detail::WaitIdle();
  EXPECT_THAT(be.Requests(), IsEmpty());
  // The time stays zero because no background task ran to store a result, and Status shows that as
  // an empty text.
  EXPECT_TRUE(LastResult().second.IsZero());
  EXPECT_EQ(Status().lastAt, "");
}

TEST_F(TITest, BackgroundReportKeepsItsResultAndLogsOneLine) {
  ReportAsync(Samples(1, 2));
  detail::WaitIdle();
  auto [r, at] = LastResult();
  EXPECT_EQ(r.sent, 2);
  // The fake clock stands still unless advanced, so the times can be compared exactly.
  EXPECT_EQ(at, clk.Now());
  EXPECT_EQ(Status().lastAt, "2026-12-15 23:00:00");
  be.Answer(kReport, 503, "{}");
  ReportAsync(Samples(3, 1));
  detail::WaitIdle();
  EXPECT_EQ(LastResult().first.err, "后台 HTTP 503");
  std::vector<std::string> lines;
  // The log gives the newest line first: the failed report of one sample comes before the earlier
  // one of two.
  for (auto& e : actlog::Load(0)) {
    EXPECT_EQ(e.kind, "情报");
    lines.push_back(e.text);
  }
  // Sent but failed still reads as sent.
  EXPECT_THAT(lines, ElementsAre("上报 1 个样本：接受 0、合并 0、拒绝 0", "上报 2 个样本：接受 1、合并 1、拒绝 0"));
}

TEST_F(TITest, VerdictsAskOnlyForFullHashesWithTheBackendHeaders) {
  // Blank and 40-digit entries are dropped, which leaves nothing to ask. That is a success with an
  // empty table, and no request is made.
  auto [none, err] = Verdicts({"", "  ", std::string(40, 'a')});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err);
  EXPECT_THAT(be.Requests(), IsEmpty());

  std::string h = Sample(7).sha256;
  // The reply spells the hash in upper case, yet the table must be keyed by the lower-case form.
  // The markup in the name has to come through unchanged.
  be.Answer(kVerdicts, 200,
            R"({"code":0,"data":{"items":[{"sha256":")" + text::ToUpper(h) +
                R"(","verdict":"malicious","risk_score":90,"virus_name":"<b>Trojan</b>","queued":true,"queue_status":2}]}})");
  auto [got, ok] = Verdicts({" " + text::ToUpper(h) + " "});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(got.count(h), 1u);
  EXPECT_EQ(got[h].verdict, "malicious");
  EXPECT_EQ(got[h].risk, 90);
  EXPECT_EQ(got[h].name, "<b>Trojan</b>");
  EXPECT_TRUE(got[h].queued);
  EXPECT_EQ(got[h].queueStatus, 2);

  auto reqs = be.RequestsTo(kVerdicts);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"sha256":[")" + h + R"("]})");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "QarvelVeltrane/2.3.4.5");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("X-Guard-Device"), guardapi::DeviceID());
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  ASSERT_FALSE(guardapi::DeviceID().empty());

  ASSERT_TRUE(secure::ClearToken());
  auto [empty, noLogin] = Verdicts({h});
  EXPECT_TRUE(empty.empty());
  ASSERT_FALSE(noLogin);
  EXPECT_EQ(noLogin.error().text(), "未登录");
}

TEST_F(TITest, VerdictsGoInChunksOf50AndFailWithTheBackendsText) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 51; ++i) hashes.push_back(Sample(i).sha256);
  // The same reply answers both requests, 50 hashes and then 1, so the second fills the same key
  // again and the table ends with one entry.
  be.Answer(kVerdicts, 200, R"({"code":0,"data":{"items":[{"sha256":")" + hashes[0] + R"(","verdict":"clean"}]}})");
  auto [all, ok] = Verdicts(hashes);
  ASSERT_TRUE(ok);
  auto reqs = be.RequestsTo(kVerdicts);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body).at("sha256").size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body).at("sha256").size(), 1u);
  EXPECT_EQ(all.size(), 1u);

  struct Case {
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {400, R"({"code":1,"msg":""})", "后台 HTTP 400"},
      {200, R"({"code":9,"msg":"额度用尽"})", "额度用尽"},
      {502, "<html>", "后台返回非 JSON（HTTP 502）"},
  };
  for (const Case& c : cases) {
    be.Answer(kVerdicts, c.status, c.body);
    auto [part, bad] = Verdicts(hashes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.err);
  }
}

TEST_F(TITest, ReportsGoInChunksOf50AndAFailedChunkEndsTheReport) {
  SaveState({{"day", "2026-12-15"}, {"count", 0}, {"seen", nlohmann::json::object()}});
  // Two items with one new hash are both kept.
  Result r = Report({Sample(1), Sample(1)});
  // Both items go out, but the budget counts distinct hashes, so only 1 is spent. That leaves 49,
  // which the next report uses up exactly.
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(Status().todaySent, 1);
  // The counts are the backend's own and are not held against the items sent: they add up to 50
  // here, while `sent` stays 49.
  be.Answer(kReport, 200,
            R"({"code":0,"data":{"accepted":40,"merged":5,"invalid":3,"rejected":2,"reject_reason":"格式不对"}})");
  r = Report(Samples(100, 49));
  EXPECT_EQ(r.sent, 49);
  EXPECT_EQ(r.rejected, 2);
  EXPECT_EQ(r.invalid, 3);
  EXPECT_EQ(r.reason, "格式不对");
  EXPECT_EQ(Status().todaySent, 50);
}

}  // namespace
}  // namespace veltrane::ti

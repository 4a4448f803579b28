/*
 * Runs the guard binding end to end against a loopback TLS backend, on a simulated machine and
 * clock, and checks the requests sent, the returned status and the state file together. The
 * fixture's handler looks up a canned reply by request target, so a test swaps replies with Answer
 * and reads the traffic back with Sent. Loop tests move the clock with Pass and wait until the
 * loop sleeps again before they look at anything. The binding's state is process-wide, so
 * construction and teardown both reset it. The last tests check number and text conversion and
 * build settings without the fixture.
 */
#include "internal/guardapi/guardapi.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"

namespace veltrane::guardapi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The attach, configuration and heartbeat replies all name version v1, so a heartbeat after a
// default attach has no new configuration to fetch.
constexpr std::string_view kAttachOK =
    R"({"code":0,"msg":"ok","data":{"uid":42,"configVersion":"v1","serverTime":1700000000123,)"
    R"("user":{"username":"alice"},"entitlement":{"plan":"pro","planName":"专业版"}}})";
// The 1 in ti_report is an integer here; tests below check that it is held as a floating-point
// number.
constexpr std::string_view kConfigOK = R"({"code":0,"data":{"version":"v1","items":{"ti_report":1,"z":"x"}}})";
constexpr std::string_view kNoticeOK = R"({"code":0,"data":{"items":[{"title":"t","body":"b"}]}})";
constexpr std::string_view kHeartbeatOK = R"({"code":0,"data":{"configVersion":"v1","serverTime":1700000300000}})";

// One reply of the fake backend. An empty location sends no Location header.
struct Canned {
  int status = 200;
  std::string body;
  std::string location;
};

// A fake machine with a data directory, the fake clock, and a TLS fake of the backend answering
// canned replies by path (404 for the rest).
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.SetComputerName("  PC-1 ");
    useClock_.emplace(clk);
    http::SetTestCA(srv.CAFile());
    SetBase(srv.URL() + "/");
    SetBuild(" 1.0.0.49 ", " release ");
    // Comes after the environment is set, so the first status call of the test loads its files
    // from this test's own directory.
    detail::Reset();
    Answer("/v1/auth/attach", 200, kAttachOK);
    Answer("/v1/config", 200, kConfigOK);
    Answer("/v1/notice", 200, kNoticeOK);
    Answer("/v1/device/heartbeat", 200, kHeartbeatOK);
  }
  // The loop has to stop while the fake clock and the server still exist, and members are
  // destroyed only after this body has run.
  ~GuardTest() override {
    detail::Reset();
    SetBase("");
    http::SetTestCA("");
  }

  // The server's handler reads the same map, hence the lock. A second call for a path replaces its
  // reply from the next request on.
  void Answer(const std::string& path, int status, std::string_view body, std::string location = "") {
    std::lock_guard lk(mu);
    replies[path] = {status, std::string(body), std::move(location)};
  }
  // "METHOD target" of the requests from the index on.
  std::vector<std::string> Sent(size_t from = 0) const {
    std::vector<std::string> out;
    auto rs = srv.Requests();
    for (size_t i = from; i < rs.size(); ++i) out.push_back(rs[i].method + " " + rs[i].target);
    return out;
  }
  std::string StateFile() const { return m.Host(R"(C:\h\guard_state.json)"); }
  std::string IdFile() const { return m.Host(R"(C:\h\guard_device_id)"); }
  static std::string Read(const std::string& host) {
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A missing file gives 0, so a comparison with 0600 also fails when nothing was written.
  static unsigned Mode(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // The saved status, decoded.
  Status Saved() const {
    // A failed decode marks the test as failed but still returns the status as the decoder left
    // it.
    Status s;
    EXPECT_TRUE(json::Decode(Read(StateFile()), s));
    return s;
  }
  // One pass of the loop: the clock moves by d and the loop is back asleep.
  void Pass(std::chrono::seconds d) {
    // Advancing wakes the loop, and the wait for a sleeper then shows that its requests and its
    // save are finished. Reading results straight after Advance would race with the loop.
    clk.Advance(d);
    ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  }
  // The user object is empty, so an account name in the result comes from the backend's reply or
  // from what was held before.
  Status AttachOK() {
    Status s = Attach("tok-1", json::Value::object());
    EXPECT_TRUE(s.attached) << s.lastError;
    return s;
  }

  // Declaration order matters here. Members go in reverse, so srv is destroyed first, while mu,
  // replies and before, which its handler uses, are still alive, and the scoped clock goes before
  // the clock it was given.
  testing::FakeMachine m;
  clock::FakeClock clk{Time::FromUnix(1700000000)};
  std::optional<clock::ScopedClock> useClock_;
  std::mutex mu;
  std::map<std::string, Canned> replies;
  // The handler reads this without taking mu, so set it while no request is under way.
  std::function<void(const testing::Received&)> before;  // runs first on every request
  testing::LoopbackServer srv{[this](const testing::Received& r, testing::Conn& c) {
                                if (before) before(r);
                                Canned a{404, "{}", ""};
                                {
                                  // The reply is copied out under the lock and sent after it is
                                  // released, so a slow client cannot hold up Answer.
                                  std::lock_guard lk(mu);
                                  if (auto it = replies.find(r.target); it != replies.end()) a = it->second;
                                }
                                std::vector<std::pair<std::string, std::string>> hs{{"Content-Type", "application/json"}};
                                if (!a.location.empty()) hs.emplace_back("Location", a.location);
                                c.Reply(a.status, a.body, hs);
                              },
                              /*tls=*/true};
};

// The cases mark the limits of a usable id: 8 characters are kept and 7 are not, 64 are kept and
// 65 are not, and a dot rules an id out. Surrounding space is dropped and capitals become small
// letters.
TEST_F(GuardTest, DeviceIdIsReadTrimmedOrReplacedByANewPrivateOne) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string kept;                 // "" : a new id is expected
  } cases[] = {
      {" AbCdEf12 \n", "abcdef12"},
      {std::string(64, 'a') + "\n", std::string(64, 'a')},
      {"a-_0z9xy", "a-_0z9xy"},
      {"abcdefg", ""},
      {std::string(65, 'a'), ""},
      {"abcd.efgh", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    // No Reset is needed between cases, because DeviceID has to follow the file as it is now
    // rather than an id remembered from the previous case.
    std::filesystem::remove(IdFile());
    if (c.file) {
      // The file starts out as 0644, so the 0600 check below passes only if replacing the id also
      // tightens the mode.
      m.Write(R"(C:\h\guard_device_id)", *c.file);
      ::chmod(IdFile().c_str(), 0644);
    }
    std::string id = DeviceID();
    if (!c.kept.empty()) {
      EXPECT_EQ(id, c.kept);
      continue;
    }
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(Read(IdFile()), id);
    EXPECT_EQ(Mode(IdFile()), 0600u);
    // A second call must find the stored id instead of making another one.
    EXPECT_EQ(DeviceID(), id);
  }
}

TEST_F(GuardTest, ConcurrentFirstCallsAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(IdFile());
    // The latch lets both threads go once both have arrived, which makes their first calls overlap
    // as closely as possible. Twenty rounds give the race several chances to show.
    std::latch go(2);
    std::string a, b;
    std::thread t1([&] {
      go.arrive_and_wait();
      a = DeviceID();
    });
    std::thread t2([&] {
      go.arrive_and_wait();
      b = DeviceID();
    });
    t1.join();
    t2.join();
    ASSERT_EQ(a, b);
    // Equal results are not enough: the file must hold that same id, or a later call would answer
    // with a different one.
    ASSERT_EQ(Read(IdFile()), a);
  }
}

TEST_F(GuardTest, FirstLoopPassAttachesThenFetchesConfigurationAndNotices) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  std::string id = DeviceID();
  Start();
  // Waits until the loop is in its first sleep. If the clock moved earlier, the 8 s would be
  // counted from the moved time and Pass(8s) would not reach the first pass.
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  EXPECT_EQ(srv.RequestCount(), 0u);
  Pass(8s);

  ASSERT_THAT(Sent(), ElementsAre("POST /v1/auth/attach", "GET /v1/config", "GET /v1/notice"));
  auto rs = srv.Requests();
  // The body is compared as text, so the key order counts as well. The account is empty because
  // the loop has a stored token but no user name, and the edition is sent both as edition and as
  // channel.
  EXPECT_EQ(rs[0].body, R"({"app_token":"tok-1","account":"","device":{"device_id":")" + id +
                            R"(","device_name":"PC-1","os":"Windows amd64","app_version":"1.0.0.49",)"
                            R"("edition":"release","channel":"release"},"rebind":true})");
  for (const auto& r : rs) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "QarvelVeltrane/1.0.0.49");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("X-Guard-Device"), id);
    // The two GET requests carry no body and therefore no content type.
    EXPECT_EQ(r.Header("Content-Type"), r.method == "POST" ? "application/json" : "");
  }

  Status s = StatusSnapshot();
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.deviceId, id);
  EXPECT_EQ(s.deviceName, "PC-1");
  EXPECT_EQ(s.uid, 42);
  EXPECT_EQ(s.account, "alice");
  // The start time 1700000000 plus the 8 s the clock moved. serverTime below is the backend's own
  // number and is kept as sent.
  EXPECT_EQ(s.lastOk, 1700000008);
  EXPECT_EQ(s.serverTime, 1700000000123);
  EXPECT_EQ(s.plan, "pro");
  EXPECT_EQ(s.planName, "专业版");
  EXPECT_EQ(s.configVersion, "v1");
  ASSERT_TRUE(s.config.has_value());
  EXPECT_TRUE(s.config->at("ti_report").is_number_float());
  ASSERT_TRUE(s.notices.has_value());
  EXPECT_EQ(s.notices->size(), 1u);
  // The file must be exactly the encoding of the snapshot, so memory and disk cannot drift apart
  // unnoticed.
  EXPECT_EQ(Read(StateFile()), *json::Encode(s));
  EXPECT_EQ(Mode(StateFile()), 0600u);

  // The next pass, attached: a heartbeat, the same configuration version, so only the notices.
  Pass(300s);
  // Index 3 skips the three requests of the first pass.
  EXPECT_THAT(Sent(3), ElementsAre("POST /v1/device/heartbeat", "GET /v1/notice"));
  EXPECT_EQ(srv.Requests()[3].body, R"({"app_version":"1.0.0.49","edition":"release","device_name":"PC-1"})");
  // 1700000008 plus one period of 300 s: a successful heartbeat moves lastOk on.
  EXPECT_EQ(StatusSnapshot().lastOk, 1700000308);
}

TEST_F(GuardTest, WithoutATokenTheLoopSendsNothing) {
  Start();
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  Pass(8s);
  Pass(300s);
  EXPECT_EQ(srv.RequestCount(), 0u);

  // Called directly, a heartbeat without a token does record its error, in memory and in the file,
  // unlike the attach further down.
  Status hb = Heartbeat();
  EXPECT_FALSE(hb.attached);
  EXPECT_EQ(hb.lastError, "未登录");
  EXPECT_EQ(Saved().lastError, "未登录");

  // An attach without a token reports it but stores nothing.
  std::filesystem::remove(StateFile());
  Status a = Attach(" \n", json::Value::object());
  EXPECT_EQ(a.lastError, "没有登录令牌");
  // Memory still has the heartbeat's error and the removed file has not come back, so the message
  // about the missing token exists only in the returned copy.
  EXPECT_EQ(StatusSnapshot().lastError, "未登录");
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST_F(GuardTest, AFailedHeartbeatIsFollowedOnePeriodLaterByAnAttach) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  Start();
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  Pass(8s);
  ASSERT_TRUE(StatusSnapshot().attached);
  // The HTTP status outweighs the body: code 0 does not make a 502 a success, but its msg still
  // becomes the error text.
  Answer("/v1/device/heartbeat", 502, R"({"code":0,"msg":"维护中"})");
  size_t n = srv.RequestCount();
  Pass(300s);
  // After a failed heartbeat the pass ends, without a notice request and without an immediate
  // attach.
  EXPECT_THAT(Sent(n), ElementsAre("POST /v1/device/heartbeat"));
  EXPECT_FALSE(StatusSnapshot().attached);
  EXPECT_EQ(StatusSnapshot().lastError, "维护中");
  n = srv.RequestCount();
  Pass(300s);
  // The loop picks its request by the attached flag, so the detached status turns this pass into a
  // full attach.
  EXPECT_THAT(Sent(n), ElementsAre("POST /v1/auth/attach", "GET /v1/config", "GET /v1/notice"));
  EXPECT_TRUE(StatusSnapshot().attached);
}

// Each case starts attached with the default replies (configuration v1 {ti_report, z}, plan pro,
// one notice), then answers with its own replies to one operation.
TEST_F(GuardTest, RepliesAreTakenAsTheBackendSendsThem) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> replies;
    // True checks a Heartbeat, false checks a second Attach.
    bool heartbeat;
    std::function<void(const Status&, const std::vector<std::string>& sent)> check;
  } cases[] = {
      {"heartbeat without configVersion fetches the configuration",
       {{"/v1/device/heartbeat", R"({"code":0,"data":{}})"}},
       true,
       [](const Status& s, const std::vector<std::string>& sent) {
         // Version v1 is already held, yet a reply that names no version still leads to a fetch.
         EXPECT_THAT(sent, ElementsAre("POST /v1/device/heartbeat", "GET /v1/config", "GET /v1/notice"));
         EXPECT_EQ(s.configVersion, "v1");
       }},
      {"a numeric version is held in its default text form",
       {{"/v1/auth/attach", R"({"code":0,"data":{"configVersion":1000000}})"},
        {"/v1/config", R"({"code":0,"data":{"version":1000000,"items":{"a":12345678901234567890}}})"},
        {"/v1/device/heartbeat", R"({"code":0,"data":{"configVersion":1e6}})"}},
       true,
       [](const Status& s, const std::vector<std::string>& sent) {
         // The attach sends 1000000 and the heartbeat 1e6. Both become the text 1e+06, so they
         // compare equal and the table is not fetched again.
         EXPECT_EQ(s.configVersion, "1e+06");
         EXPECT_THAT(sent, ElementsAre("POST /v1/device/heartbeat", "GET /v1/notice"));
         // The integer 12345678901234567890 has more digits than a double can hold, so it is
         // written back as 12345678901234567000.
         EXPECT_THAT(*json::Encode(s), HasSubstr(R"("config":{"a":12345678901234567000})"));
       }},
      {"items [] empties the table",
       {{"/v1/config", R"({"code":0,"data":{"version":"v2","items":[]}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) {
         // The table becomes empty, not null. The attach reply names v1, which is already held, so
         // this also shows that an attach fetches the configuration whatever the version.
         EXPECT_THAT(*json::Encode(s), HasSubstr(R"("configVersion":"v2","config":{},)"));
       }},
      {"items as a text keeps the table and takes the version",
       {{"/v1/config", R"({"code":0,"data":{"version":"v9","items":"x"}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) {
         EXPECT_EQ(s.configVersion, "v9");
         EXPECT_THAT(*json::Encode(s), HasSubstr(R"("config":{"ti_report":1,"z":"x"})"));
       }},
      {"a refused configuration fetch changes nothing",
       {{"/v1/config", R"({"code":5,"data":{"version":"v9","items":{}}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) {
         // The attach itself stays a success: a refused configuration leaves no error behind.
         EXPECT_EQ(s.configVersion, "v1");
         EXPECT_EQ(s.config->size(), 2u);
         EXPECT_EQ(s.lastError, "");
       }},
      {"notices keep their objects only",
       {{"/v1/notice", R"({"code":0,"data":{"items":[{"title":"a"},{"title":"b","n":2},"x",null]}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) {
         // The text and the null are dropped, and the second notice comes back with n before title
         // because keys are sorted.
         EXPECT_THAT(*json::Encode(s), HasSubstr(R"("notices":[{"title":"a"},{"n":2,"title":"b"}],)"));
       }},
      {"notices without items are none",
       {{"/v1/notice", R"({"code":0,"data":{}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) { EXPECT_FALSE(s.notices.has_value()); }},
      {"no entitlement keeps the plan; other fields in their text form",
       {{"/v1/auth/attach",
         R"({"code":0,"data":{"uid":"77abc","serverTime":-5,"user":{"username":{"b":[1,true,null],"a":0.5}}}})"}},
       false,
       [](const Status& s, const std::vector<std::string>&) {
         // Each field falls back by itself. The uid "77abc" gives its leading 77, serverTime -5 is
         // not positive and leaves the old time, and the username object is written out as text
         // with its keys sorted.
         EXPECT_EQ(s.plan, "pro");
         EXPECT_EQ(s.planName, "专业版");
         EXPECT_EQ(s.uid, 77);
         EXPECT_EQ(s.serverTime, 1700000000123);
         EXPECT_EQ(s.account, "map[a:0.5 b:[1 true <nil>]]");
       }},
  };
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting the status and removing its file both matter, or the plan, table and notices of
    // the previous case would be loaded again.
    detail::Reset();
    std::filesystem::remove(StateFile());
    Answer("/v1/auth/attach", 200, kAttachOK);
    Answer("/v1/config", 200, kConfigOK);
    Answer("/v1/notice", 200, kNoticeOK);
    Answer("/v1/device/heartbeat", 200, kHeartbeatOK);
    AttachOK();
    for (auto& [path, body] : c.replies) Answer(path, 200, body);
    if (c.heartbeat) AttachOK();  // the case's attach reply first, then its heartbeat
    // Counted after the preparing attaches, so Sent(n) holds just the requests of the operation
    // under test.
    size_t n = srv.RequestCount();
    Status s = c.heartbeat ? Heartbeat() : AttachOK();
    EXPECT_TRUE(s.attached);
    c.check(s, Sent(n));
    EXPECT_EQ(Read(StateFile()), *json::Encode(s));
  }
}

TEST_F(GuardTest, FailuresLeaveTheDeviceDetachedInMemoryAndFile) {
  // Kept because several cases point the binding at another address. The loop puts it back before
  // each case.
  std::string base = srv.URL();
  int closed = testing::ClosedPort();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string token;
    std::string error;        // exact, or the start when contains is set
    std::string contains;
    bool heartbeat = false;
    bool nothingSent = false;
  } cases[] = {
      {"HTTP error without msg", [&] { Answer("/v1/auth/attach", 503, R"({"code":0,"msg":""})"); }, "tok-1",
       "管家后台 HTTP 503"},
      {"HTTP error with msg, untrimmed", [&] { Answer("/v1/auth/attach", 500, R"({"msg":" 忙 "})"); }, "tok-1", " 忙 "},
      {"HTML reply", [&] { Answer("/v1/auth/attach", 200, "<html>hi</html>"); }, "tok-1",
       "管家后台返回非 JSON（HTTP 200）"},
      {"envelope of the wrong type", [&] { Answer("/v1/auth/attach", 404, R"({"code":"0"})"); }, "tok-1",
       "管家后台返回非 JSON（HTTP 404）"},
      {"refused with a blank msg", [&] { Answer("/v1/auth/attach", 200, R"({"code":7,"msg":" "})"); }, "tok-1",
       "后台拒绝了本机绑定"},
      {"heartbeat refused", [&] { Answer("/v1/device/heartbeat", 200, R"({"code":3})"); }, "tok-1", "心跳被拒绝", "",
       true},
      {"no backend address", [&] { SetBase(" "); }, "tok-1", "管家后台地址未配置", "", false, true},
      {"no backend address, heartbeat", [&] { SetBase(""); }, "tok-1", "管家后台地址未配置", "", true, true},
      {"plain http", [&] { SetBase("http://127.0.0.1:" + std::to_string(srv.port())); }, "tok-1",
       "管家后台地址必须是 https", "", false, true},
      {"refused port", [&] { SetBase(fmt::format("https://127.0.0.1:{}", closed)); }, "tok-1", "管家后台连接失败：",
       "connection refused", false, true},
      {"token that would split the header", [] {}, "tok-1\r\nX-Admin: 1",
       "管家后台连接失败：Post \"" + base + "/v1/auth/attach\": net/http: invalid header field value for \"Authorization\"",
       "", false, true},
      {"redirect to another origin",
       [&] {
         // The target is the same server under the name localhost. A different host is enough to
         // be refused, and a redirect that was followed would show up in the server's request
         // list.
         Answer("/v1/auth/attach", 307, "", fmt::format("https://localhost:{}/v1/elsewhere", srv.port()));
       },
       "tok-1", "管家后台连接失败：", "重定向到其他地址已拒绝"},
  };
  // The heartbeat cases use this stored token, while the attach cases pass their own.
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBase(base);
    Answer("/v1/auth/attach", 200, kAttachOK);
    Answer("/v1/device/heartbeat", 200, kHeartbeatOK);
    // Starting attached with uid 42 gives the failure something to change and something to leave
    // alone.
    AttachOK();
    c.setup();
    size_t n = srv.RequestCount();
    Status s = c.heartbeat ? Heartbeat() : Attach(c.token, json::Value::object());
    // The returned copy, the status in memory and the saved file must all tell the same story.
    for (const Status& seen : {s, StatusSnapshot(), Saved()}) {
      EXPECT_FALSE(seen.attached);
      if (c.contains.empty()) {
        EXPECT_EQ(seen.lastError, c.error);
      } else {
        EXPECT_THAT(seen.lastError, StartsWith(c.error));
        EXPECT_THAT(seen.lastError, HasSubstr(c.contains));
      }
      // A failure clears the attached flag but does not forget which account the device belongs
      // to. Clear does that.
      EXPECT_EQ(seen.uid, 42);  // the binding fields stay
    }
    if (c.nothingSent) {
      // These cases are turned away before a request reaches the server, so the count must not
      // move.
      EXPECT_EQ(srv.RequestCount(), n);
    }
    for (const auto& r : srv.Requests()) EXPECT_NE(r.target, "/v1/elsewhere");
  }
}

// A 307 keeps the method and the body, so the second request must repeat the first one's JSON. The
// origin stays the same, so the token goes along too.
TEST_F(GuardTest, ARedirectWithinTheBackendIsFollowedWithItsBody) {
  Answer("/v1/auth/attach", 307, "", "/v2/auth/attach");
  Answer("/v2/auth/attach", 200, kAttachOK);
  AttachOK();
  auto rs = srv.Requests();
  // Stops the test here if the redirect was not followed, since the lines below index the second
  // request.
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[1].target, "/v2/auth/attach");
  EXPECT_EQ(rs[1].body, rs[0].body);
  EXPECT_EQ(rs[1].Header("Authorization"), "Bearer tok-1");
}

TEST_F(GuardTest, AStateFileFromAnotherMachineKeepsTheBindingButNotTheDevice) {
  // Written before the first status call, which is the one that loads the file.
  m.Write(R"(C:\h\guard_state.json)",
          R"({"deviceId":"other-device-1","deviceName":"OTHER","uid":42,"account":"alice","attached":true,)"
          R"("lastOk":5,"config":{"ti_report":0},"notices":null,"plan":"pro"})");
  ::chmod(StateFile().c_str(), 0644);
  Status s = StatusSnapshot();
  // The device fields describe the machine the program runs on now, so they are replaced, while
  // the account, the plan and the attached flag are taken from the file.
  EXPECT_EQ(s.deviceId, DeviceID());
  EXPECT_EQ(s.deviceName, "PC-1");
  EXPECT_EQ(s.uid, 42);
  EXPECT_EQ(s.account, "alice");
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.plan, "pro");
  EXPECT_EQ(s.config->at("ti_report"), 0);

  Clear();
  for (const Status& c : {StatusSnapshot(), Saved()}) {
    EXPECT_FALSE(c.attached);
    EXPECT_EQ(c.lastError, "");
    EXPECT_FALSE(c.config.has_value());
    EXPECT_EQ(c.uid, 0);
    // Logging out forgets the account, not the machine, so the device id is the same as before.
    EXPECT_EQ(c.deviceId, DeviceID());
  }
  // The file was set to 0644 above, so saving must narrow the mode of an existing file too.
  EXPECT_EQ(Mode(StateFile()), 0600u);
  EXPECT_THAT(Read(StateFile()), HasSubstr(R"("config":null,"notices":null,)"));
}

TEST_F(GuardTest, ADamagedStateFileGivesAFreshStatus) {
  // A cut-off object, a field of the wrong type and an empty file. In the second, the account is
  // readable, but it must not survive a record that fails as a whole.
  for (std::string content : {std::string("{"), std::string(R"({"uid":"x","account":"alice"})"), std::string("")}) {
    SCOPED_TRACE(content);
    // Without this, the status loaded in the previous round would be answered from memory and the
    // new content never read.
    detail::Reset();
    m.Write(R"(C:\h\guard_state.json)", content);
    Status s = StatusSnapshot();
    EXPECT_EQ(s.account, "");
    EXPECT_EQ(s.deviceName, "PC-1");
  }
}

TEST_F(GuardTest, ASnapshotDuringAStalledHeartbeatWaitsForItsOutcome) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  AttachOK();
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  before = [&](const testing::Received& r) {
    // Other requests pass through. The promise can be set only once, so a test using this hook may
    // send a single heartbeat.
    if (r.target != "/v1/device/heartbeat") return;
    arrived.set_value();
    released.wait();
  };
  Answer("/v1/device/heartbeat", 200, R"({"code":0,"data":{"configVersion":"v1","serverTime":99}})");
  std::thread hb([] { (void)Heartbeat(); });
  // From here on the heartbeat is inside its request and holds the status lock.
  arrived.get_future().wait();
  std::promise<Status> seen;
  std::thread reader([&] { seen.set_value(StatusSnapshot()); });
  // It makes no difference whether the reader reaches the lock before or after this. The heartbeat
  // holds it until its reply has been taken in, so the reader must see serverTime 99.
  release.set_value();
  Status s = seen.get_future().get();
  hb.join();
  reader.join();
  EXPECT_EQ(s.serverTime, 99);
  EXPECT_TRUE(s.attached);
}

TEST(GuardValues, StrAndNumReadValuesAsTheBackendMeansThem) {
  // Each JSON text is read both ways: str is the expected text form and num the expected number.
  struct Case {
    std::string json;
    std::string str;
    double num;
  } cases[] = {
      {"null", "", 0},
      {R"("v2")", "v2", 0},
      {R"(" 12.5kg")", " 12.5kg", 12.5},
      {R"("-3e2x")", "-3e2x", -300},
      {R"("+.5")", "+.5", 0.5},
      {R"("abc")", "abc", 0},
      {R"("1e")", "1e", 1},
      {R"("inf")", "inf", 0},
      {"3", "3", 3},
      {"-0.1", "-0.1", -0.1},
      {"123456", "123456", 123456},
      {"1000000", "1e+06", 1e6},
      {"1234567", "1.234567e+06", 1234567},
      {"0.0001", "0.0001", 0.0001},
      {"0.00001", "1e-05", 0.00001},
      {"1e100", "1e+100", 1e100},
      {"true", "true", 0},
      {"[]", "[]", 0},
      {R"({})", "map[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(detail::Str(&*v), c.str);
    EXPECT_DOUBLE_EQ(detail::Num(&*v), c.num);
  }
  // A null pointer stands for an absent member and reads like JSON null.
  EXPECT_EQ(detail::Str(nullptr), "");
  EXPECT_EQ(detail::Num(nullptr), 0);
}

TEST(GuardValues, BuildSettingsAreTrimmed) {
  SetBuild("  2.0.1 \n", " dev ");
  EXPECT_EQ(AppVersion(), "2.0.1");
  // The build settings are process-wide, so the version goes back to its default for tests that
  // run later.
  SetBuild("1.0.0.0", "release");
}

}  // namespace
}  // namespace veltrane::guardapi

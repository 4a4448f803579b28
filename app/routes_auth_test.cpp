/*
 * Drives the account routes through the route table while a local TLS server plays both the
 * account service and the device backend. Each test stores canned answers by path, sends requests,
 * then checks the reply, the token file and how often a path was hit. The fixture points
 * process-wide settings at that server and puts them back afterwards. A login binds the device on
 * a task of its own, so the login tests wait for that request before they count it.
 */
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/route_test_util.h"
#include "app/server.h"
#include "base/http.h"
#include "internal/account/account.h"
#include "internal/account/avatar.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::kHost;
// The smallest PNG signature and header: enough for the sniffer.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// What the fake server sends for one path. The headers are there for answers such as a redirect,
// which needs a Location.
struct Canned {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One TLS fake for both services: the account paths and the device backend's differ.
class AuthRoutes : public ::testing::Test {
 protected:
  // The home directory is set before anything touches the token, which the tests then find as
  // token.dat below it. The two resets drop a binding or picture that an earlier test left in the
  // process.
  AuthRoutes() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(backend.CAFile());
    account::SetBaseURL(backend.URL());
    guardapi::SetBase(backend.URL());
    guardapi::detail::Reset();
    account::detail::ResetAvatarCache();
    // Every successful login triggers an attach and a balance query, so both have a default
    // answer. The two services mark success differently: this one answers code 0, while the
    // account paths use 1 for success and 0 for a refusal.
    on("/v1/auth/attach", {200, R"({"code":0,"data":{"uid":7}})"});
    on("/api/v1/balance", {200, R"({"code":1,"data":{"ai_balance":"12.50","points_balance":40}})"});
  }
  // Runs while the server is still up, since members are destroyed after this body. Empty values
  // take the place of the test's addresses and certificate, so that later tests do not reach for a
  // server that is gone.
  ~AuthRoutes() override {
    guardapi::detail::Reset();
    guardapi::SetBase("");
    account::SetBaseURL("");
    http::SetTestCA("");
  }

  // A second call for the same path replaces the answer, which lets a test change the service's
  // mind halfway.
  void on(std::string path, Canned c) {
    std::lock_guard lk(mu);
    canned[std::move(path)] = std::move(c);
  }
  // The address is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  void profile(std::string_view avatar) {
    on("/api/app/auth/profile",
       {200, std::string(R"({"code":1,"data":{"id":3,"username":"lin","nickname":"小林","avatar":")") +
                 std::string(avatar) + R"("}})"});
  }
  // Counts requests by path alone: the query is cut off, and each comparison adds 0 or 1.
  size_t hits(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : backend.Requests()) n += r.target.substr(0, r.target.find('?')) == path;
    return n;
  }

  Reply call(std::string method, std::string path, std::string body = "", uint16_t localPort = 8787) {
    return testutil::ThroughTable(std::move(method), std::move(path), std::move(body), localPort);
  }
  // Looks at the file itself and not at what LoadToken says, so a token that was only forgotten in
  // memory would still show up.
  bool tokenFileExists() const { return std::filesystem::exists(m.Host(R"(C:\h\token.dat)")); }

  // The order of these members matters. The server's callback uses the mutex and the map, so both
  // are declared before it: they exist when it starts and are destroyed only after it has gone.
  testing::FakeMachine m;
  std::mutex mu;
  std::map<std::string, Canned> canned;
  testing::LoopbackServer backend{[this](const testing::Received& r, testing::Conn& c) {
                                    // A path without a canned answer gets this 404, so an
                                    // unplanned request fails visibly instead of hanging.
                                    Canned got{404, "{}", {}};
                                    {
                                      // The lock covers only the lookup and the copy. The reply is
                                      // sent after it is released, so a slow connection cannot
                                      // hold up on().
                                      std::lock_guard lk(mu);
                                      auto it = canned.find(r.target.substr(0, r.target.find('?')));
                                      if (it != canned.end()) got = it->second;
                                    }
                                    c.Reply(got.status, got.body, got.headers);
                                  },
                                  /*tls=*/true};
};

TEST_F(AuthRoutes, StatusWithoutATokenIsExactlyTheBaseFields) {
  Reply w = call("GET", "/api/auth/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"baseUrl":")" + backend.URL() + R"(","loggedIn":false,"model":"qarvel-pro"})" "\n");
  // Without a token, status must not go to the network at all.
  EXPECT_EQ(backend.RequestCount(), 0u);
}

// Separates a refusal from a failure. Code 0 inside a 200 reply ends the login and deletes the
// token; an HTTP 401 or an unreachable service reports an error but keeps both.
TEST_F(AuthRoutes, StatusDropsOnlyATokenTheServiceRefused) {
  struct Case {
    const char* name;
    Canned profile;
    bool down;
    bool loggedIn;
    std::string error;  // a prefix
  } cases[] = {
      {"refused in an envelope", {200, R"({"code":0,"msg":"token expired"})"}, false, false,
       "登录已失效，请重新登录: token expired"},
      {"HTTP 401", {401, R"({"msg":"no"})"}, false, true, "HTTP 401: "},
      {"service down", {}, true, true, "Get \""},
  };
  for (const auto& c : cases) {
    // Saved anew for each row, because the refused row deletes it.
    ASSERT_TRUE(secure::SaveToken("tok-1"));
    on("/api/app/auth/profile", c.profile);
    // A port with nothing listening stands for the service being down. The address is set back
    // right after the call, so the next row reaches the fake again.
    if (c.down) account::SetBaseURL("https://127.0.0.1:" + std::to_string(testing::ClosedPort()));
    auto got = json::Parse(call("GET", "/api/auth/status").body).value();
    account::SetBaseURL(backend.URL());
    EXPECT_EQ(got["loggedIn"], c.loggedIn) << c.name;
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << got["error"];
    EXPECT_FALSE(got.contains("user")) << c.name;
    // The file must agree with the reply: it is gone exactly when "loggedIn" is false.
    EXPECT_EQ(tokenFileExists(), c.loggedIn) << c.name;
  }
}

TEST_F(AuthRoutes, StatusWithAProfileCarriesUserAndQuotaOrTheBalanceError) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  profile("");
  auto got = json::Parse(call("GET", "/api/auth/status").body).value();
  EXPECT_EQ(got["user"]["nickname"], "小林");
  // The service sends this balance as the string "12.50"; the reply has to carry the number 12.5.
  EXPECT_EQ(got["aiBalance"], 12.5);
  EXPECT_EQ(got["points"], 40);
  // A failed balance query must not undo the login: the reply gains "balanceError", loses the
  // amounts and keeps "loggedIn" true.
  on("/api/v1/balance", {200, R"({"code":0,"msg":"维护中"})"});
  got = json::Parse(call("GET", "/api/auth/status").body).value();
  EXPECT_EQ(got["balanceError"], "维护中");
  EXPECT_FALSE(got.contains("aiBalance"));
  EXPECT_EQ(got["loggedIn"], true);
}

TEST_F(AuthRoutes, LoginSavesTheTokenThenBindsTheDeviceOnce) {
  on("/api/app/auth/login", {200, R"({"code":1,"data":{"token":"tok-9","user":{"id":3,"username":"lin"}}})"});
  // With the balance query failing, the login still succeeds and shows 0 for both amounts, since
  // finishLogin starts from an empty BalanceInfo.
  on("/api/v1/balance", {500, "boom"});
  Reply w = call("POST", "/api/auth/login", R"({"account":"lin","password":"pw"})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto got = json::Parse(w.body).value();
  EXPECT_EQ(got["expiresDays"], 30);
  EXPECT_EQ(got["aiBalance"], 0);
  EXPECT_EQ(got["points"], 0);
  EXPECT_EQ(got["user"]["username"], "lin");
  EXPECT_EQ(secure::LoadToken(), "tok-9");
  // The attach runs on a task of its own; the snapshot waits for a running one.
  EXPECT_TRUE(testing::WaitUntil([&] { return hits("/v1/auth/attach") > 0; }, std::chrono::seconds(10)))
      << "the attach never reached the back end";
  (void)guardapi::StatusSnapshot();
  // Counted only after the wait and the snapshot, so a second attach sent by the same task would
  // be seen as well.
  ASSERT_EQ(hits("/v1/auth/attach"), 1u);
  for (const auto& r : backend.Requests())
    if (r.target == "/v1/auth/attach") {
      // The binding sends the user's "username" as "account"; nickname and avatar play no part in
      // this check.
      EXPECT_EQ(json::Parse(r.body).value()["account"], "lin") << r.body;
    }
}

TEST_F(AuthRoutes, SmsLoginListsTheAccountsOrNull) {
  struct Case {
    const char* accounts;
    std::string want;
  } cases[] = {
      {"", "null"},
      {R"(,"accounts":[{"id":1,"username":"a"},{"id":2,"username":"b"}])", "2"},
  };
  for (const auto& c : cases) {
    // The row's text is spliced in after the user object, and the closing braces end "data" and
    // then the whole reply. An empty row thus leaves "accounts" out altogether.
    on("/api/app/auth/quickLogin",
       {200, std::string(R"({"code":1,"data":{"token":"tok-s","user":{"username":"p"})") + c.accounts + "}}"});
    Reply w = call("POST", "/api/auth/smsLogin", R"({"phone":"13812345678","code":"123456"})");
    ASSERT_EQ(w.status, 200) << w.body;
    auto got = json::Parse(w.body).value();
    EXPECT_EQ(got["accounts"].is_null() ? "null" : std::to_string(got["accounts"].size()), c.want);
    (void)guardapi::StatusSnapshot();
  }
  // Two logins, one attach each. Waiting for both keeps a late one from running into the fixture's
  // teardown.
  EXPECT_TRUE(testing::WaitUntil([&] { return hits("/v1/auth/attach") >= 2; }, std::chrono::seconds(10)))
      << hits("/v1/auth/attach") << " of 2 attaches reached the back end";
  (void)guardapi::StatusSnapshot();
}

TEST_F(AuthRoutes, ALoginWhoseTokenCannotBeSavedBindsNothing) {
  on("/api/app/auth/login", {200, R"({"code":1,"data":{"token":"tok-9","user":{"username":"lin"}}})"});
  // Faults are set on both the token file and the .tmp name beside it, so the save fails whichever
  // of the two it writes first.
  platform::fs::FaultScope faults(R"(C:\h\token.dat)", platform::fs::Fault::kAccessDenied);
  faults.Add(R"(C:\h\token.dat.tmp)", platform::fs::Fault::kAccessDenied);
  Reply w = call("POST", "/api/auth/login", R"({"account":"lin","password":"pw"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(json::Parse(w.body).value()["error"].get<std::string>().starts_with("令牌保存失败：")) << w.body;
  // finishLogin returns before it starts the attach or asks for the balance, so neither path may
  // have been hit.
  EXPECT_EQ(hits("/v1/auth/attach"), 0u);
  EXPECT_EQ(hits("/api/v1/balance"), 0u);
}

// Three kinds of refusal share one table: the wrong method, a body that does not parse, and values
// the account code or the missing login turns down.
TEST_F(AuthRoutes, MethodsBodiesAndLoginsAreChecked) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/auth/login", "", 405, "POST only"},
      {"GET", "/api/auth/logout", "", 405, "POST only"},
      {"GET", "/api/auth/signin", "", 405, "POST only"},
      {"POST", "/api/auth/login", "", 400, "bad json"},
      {"POST", "/api/auth/sms", "{", 400, "bad json"},
      {"POST", "/api/auth/smsLogin", R"({"accountId":"x"})", 400, "bad json"},
      {"POST", "/api/auth/login", R"({"account":" ","password":"x"})", 400, "请输入账号和密码"},
      {"POST", "/api/auth/sms", R"({"phone":"123"})", 400, "手机号格式不正确"},
      {"POST", "/api/auth/signin", "", 401, "请先登录Qarvel账号"},
  };
  for (const auto& c : cases) {
    Reply w = call(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(w.body, std::string(R"({"error":")") + c.error + "\"}\n") << c.path;
  }
  // None of the refusals above may have reached the service, not even the blank account name or
  // the short phone number.
  EXPECT_EQ(backend.RequestCount(), 0u);
  EXPECT_EQ(call("GET", "/api/auth/balance").body, "{\"loggedIn\":false}\n");
  EXPECT_EQ(call("GET", "/api/auth/tasks").body, "{\"loggedIn\":false}\n");
  EXPECT_EQ(call("GET", "/api/auth/qr").body,
            R"({"available":false,"message":"扫码登录正在接入，暂时请用账号密码或验证码登录"})" "\n");
}

TEST_F(AuthRoutes, LogoutClearsTheBindingEvenWhenTheTokenStays) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  (void)guardapi::Attach("tok-1", json::Value::object({{"username", "lin"}}));
  ASSERT_TRUE(guardapi::StatusSnapshot().attached);
  // Keeps the token file from being deleted, so the first logout has to report a 500 while the
  // binding goes anyway. Once the fault is cleared, the same call completes.
  platform::fs::FaultScope faults(R"(C:\h\token.dat)", platform::fs::Fault::kInUse);
  Reply w = call("POST", "/api/auth/logout");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(json::Parse(w.body).value()["error"].get<std::string>().starts_with("退出登录失败：")) << w.body;
  EXPECT_FALSE(guardapi::StatusSnapshot().attached);
  faults.Clear();
  w = call("POST", "/api/auth/logout");
  EXPECT_EQ(w.body, R"({"message":"已退出登录"})" "\n");
  EXPECT_FALSE(tokenFileExists());
}

TEST_F(AuthRoutes, TasksAndSignInPassTheServiceThrough) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  on("/api/app/task/today", {200, R"({"code":1,"data":{"signin_streak":4,"signed_today":true}})"});
  on("/api/app/task/signin", {200, R"({"code":1,"data":{"points":5,"msg":"签到成功 +5"}})"});
  auto tasks = json::Parse(call("GET", "/api/auth/tasks").body).value();
  EXPECT_EQ(tasks["loggedIn"], true);
  EXPECT_EQ(tasks["data"]["signin_streak"], 4);
  auto s = json::Parse(call("POST", "/api/auth/signin").body).value();
  EXPECT_EQ(s["message"], "签到成功 +5");
  EXPECT_EQ(s["data"]["points"], 5);
  on("/api/app/task/signin", {200, R"({"code":0,"msg":"今天已签"})"});
  // The service's own refusal text becomes the error of a 400, unchanged.
  Reply refused = call("POST", "/api/auth/signin");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"今天已签"})" "\n");
}

// The steps build on each other: each one removes the previous obstacle and meets the next, from
// no token to an address that is not HTTP. All must look the same to the page.
TEST_F(AuthRoutes, AvatarFailuresAreThePlainNotFound) {
  auto notFound = [this](const char* what) {
    Reply w = call("GET", "/api/auth/avatar");
    EXPECT_EQ(w.status, 404) << what;
    EXPECT_EQ(w.body, "404 page not found\n") << what;
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
  };
  notFound("no token");
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  profile("");
  notFound("no avatar");
  profile(backend.URL() + "/a.png");
  on("/a.png", {403, "hot-link"});
  notFound("host 403");
  on("/a.png", {200, ""});
  notFound("empty body");
  profile("file:///etc/passwd");
  notFound("file address");
}

TEST_F(AuthRoutes, AvatarIsSniffedCachedAndSandboxed) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  profile(backend.URL() + "/a.png");
  on("/a.png", {200, kPng});
  // The second round must get the same picture and headers without another fetch. The profile is
  // still asked twice, because the handler takes the picture's address from it each time.
  for (int i = 0; i < 2; ++i) {
    Reply w = call("GET", "/api/auth/avatar");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kPng);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "image/png");
    EXPECT_EQ(w.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(w.Header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(w.Header("Content-Security-Policy").value_or(""), "sandbox");
  }
  EXPECT_EQ(hits("/a.png"), 1u) << "the repeat came from the cache";
  EXPECT_EQ(hits("/api/app/auth/profile"), 2u);
}

// A profile's picture address comes from outside, so it could name one of this program's own
// routes. A second server plays the program, and its port is passed in as the request's local
// port.
TEST_F(AuthRoutes, AvatarNeverFetchesFromTheProgramsOwnPort) {
  testing::LoopbackServer own([](const testing::Received&, testing::Conn& c) { c.Reply(200, "{}"); });
  auto ownPort = uint16_t(own.port());
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  // Three ways to the same port: the numeric address, the name localhost, and a redirect from
  // another host.
  for (std::string url : {own.URL() + "/api/quit", "http://localhost:" + std::to_string(ownPort) + "/x",
                          backend.URL() + "/redir"}) {
    on("/redir", {302, "", {{"Location", own.URL() + "/api/quit"}}});
    profile(url);
    Reply w = call("GET", "/api/auth/avatar", "", ownPort);
    EXPECT_EQ(w.status, 404) << url;
  }
  EXPECT_EQ(own.RequestCount(), 0u);
  // The redirect itself was fetched once; together with the zero above, this shows that the check
  // also covers the redirect's target and not just the first address.
  EXPECT_EQ(hits("/redir"), 1u);
}

}  // namespace
}  // namespace veltrane::app

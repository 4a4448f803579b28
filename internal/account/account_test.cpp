/*
 * Drives the account client end to end over TLS against a loopback server, checking both what goes
 * out (method, path, headers, exact body) and what comes back as values or user-facing error
 * texts. The fixture points the client's process-wide address at the fake and holds one canned
 * reply under a mutex. A test sets that reply with answer, makes a call, then looks at the last
 * recorded request. The reply ignores the path, so it serves every call until the next answer
 * replaces it. Refusals that must happen locally are proved by an unchanged request count.
 */
#include "internal/account/account.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "internal/secure/secure.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"

namespace veltrane::account {
namespace {

using ::testing::HasSubstr;
using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;

// A TLS fake of the service: each test sets the reply; every request is recorded.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(srv.CAFile());
    // The added slash lets the exact target checks below also prove that it is dropped: kept, it
    // would give "//api/app/auth/login".
    SetBaseURL(srv.URL() + "/");
  }
  // Both settings are process-wide and outlive the fixture, so they are cleared lest a later test
  // dial a server that is gone.
  ~AccountTest() override {
    http::SetTestCA("");
    SetBaseURL("");
  }
  // Takes the same lock as the handler, so a request cannot be answered with the new status and
  // the old body.
  void answer(int status, std::string body) {
    std::lock_guard lk(mu);
    replyStatus = status;
    replyBody = std::move(body);
  }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  nlohmann::json lastBody() const { return nlohmann::json::parse(srv.Requests().back().body); }

  std::mutex mu;
  int replyStatus = 200;
  std::string replyBody = R"({"code":1,"msg":"","data":{}})";
  testing::FakeMachine m;
  // Declared last and so destroyed first: the handler reads mu, replyStatus and replyBody through
  // this, and they must still exist while the server does.
  LoopbackServer srv{[this](const Received&, Conn& c) {
                       std::lock_guard lk(mu);
                       c.Reply(replyStatus, replyBody, {{"Content-Type", "application/json"}});
                     },
                     /*tls=*/true};
};

TEST_F(AccountTest, LoginSendsTheTrimmedAccountAndThePasswordAsTyped) {
  answer(200, R"({"code":1,"msg":"ok","data":{"token":"T1","user":{"id":7,"username":"u","points_balance":3}}})");
  auto s = Login("  alice \t", "  pw ");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->token, "T1");
  EXPECT_EQ(s->user.id, 7);
  EXPECT_EQ(s->user.points_balance, 3);
  Received r = srv.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/app/auth/login");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "");
  // The whole body is compared as text, which fixes the key order as well as the blanks kept
  // around the password.
  EXPECT_EQ(r.body, R"({"account":"alice","password":"  pw "})");
  // User fields left at their defaults are still written, while the empty accounts list disappears
  // from the output.
  EXPECT_EQ(json::Encode(*s).value(), R"({"token":"T1","user":{"id":7,"username":"u","nickname":"","avatar":"",)"
                                      R"("phone":"","email":"","balance":"","ai_balance":"","points_balance":3,"credits":0}})");

  // HTTP 200 alone is not success: the reply's own code must be 1 and the token non-empty. A blank
  // msg is passed on unchanged here, whereas SendSms below replaces one with its own text. A code
  // of the wrong JSON type is a parse failure.
  struct Case {
    std::string reply, text;
  } refusals[] = {
      {R"({"code":1,"msg":"","data":{"token":""}})", "登录失败"},
      {R"({"code":0,"msg":"密码错误","data":null})", "密码错误"},
      {R"({"code":0,"msg":"  ","data":null})", "  "},
      {R"({"code":"1"})", "返回解析失败: "},
  };
  for (const Case& c : refusals) {
    answer(200, c.reply);
    auto f = Login("alice", "pw");
    ASSERT_FALSE(f);
    // Only the start is compared because the parser's own detail follows the parse-failure prefix.
    EXPECT_THAT(f.error().text(), ::testing::StartsWith(c.text)) << c.reply;
  }

  size_t before = srv.RequestCount();
  EXPECT_EQ(Login(" \t", "pw").error().text(), "请输入账号和密码");
  // The password is tested as typed, so only a truly empty one is refused.
  EXPECT_EQ(Login("alice", "").error().text(), "请输入账号和密码");
  EXPECT_EQ(srv.RequestCount(), before);
}

TEST_F(AccountTest, SmsChecksThePhoneBeforeSending) {
  size_t before = srv.RequestCount();
  // In turn: a country prefix, ten digits instead of eleven, a first digit other than 1, and
  // nothing at all.
  for (std::string bad : {"+8613800138000", "1380013800", "23800138000", ""})
    EXPECT_EQ(SendSms(bad).error().text(), "手机号格式不正确") << bad;
  EXPECT_EQ(SmsLogin("13800138000", "  ", 0).error().text(), "请输入验证码");
  EXPECT_EQ(srv.RequestCount(), before);

  // Neither reply carries a usable msg, so both the success and the failure text must come from
  // the client itself.
  answer(200, R"({"code":1,"msg":""})");
  EXPECT_EQ(SendSms(" 13800138000 ").value(), "验证码已发送");
  EXPECT_EQ(srv.Requests().back().body, R"({"phone":"13800138000"})");
  answer(200, R"({"code":0,"msg":" "})");
  EXPECT_EQ(SendSms("13800138000").error().text(), "验证码发送失败");

  answer(200, R"({"code":1,"data":{"token":"T","accounts":[{"id":2,"username":"b"}]}})");
  auto s = SmsLogin("13800138000", " 1234 ", 0);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->accounts.size(), 1u);
  // An accountID of 0 leaves account_id out of the body altogether; the call with 2 below sends it
  // as a number.
  EXPECT_EQ(srv.Requests().back().body, R"({"phone":"13800138000","code":"1234"})");
  ASSERT_TRUE(SmsLogin("13800138000", "1234", 2));
  EXPECT_EQ(lastBody()["account_id"], 2);
}

TEST_F(AccountTest, BothLoginsHandBackTheTokenTrimmedSoTheFirstCallsCarryIt) {
  // The stray CR and LF matter because the token goes into an Authorization header, where a line
  // break would end the header early.
  answer(200, R"({"code":1,"msg":"","data":{"token":"  T1\r\n","user":{"id":7}}})");
  auto s = Login("alice", "pw");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->token, "T1");
  answer(200, R"({"code":1,"data":{"token":"\tT2 \n"}})");
  auto q = SmsLogin("13800138000", "1234", 0);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->token, "T2");

  // The token just received goes straight into the balance read's header.
  answer(200, R"({"code":1,"data":{"ai_balance":"1.5","points_balance":2}})");
  ASSERT_TRUE(Balance(s->token));
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Bearer T1");

  // Only blanks is no token: the login fails rather than saving nothing.
  answer(200, R"({"code":1,"msg":"","data":{"token":" \n "}})");
  auto f = Login("alice", "pw");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "登录失败");
}

TEST_F(AccountTest, FriendlyErrWordsHttpFailures) {
  // The order of precedence: status 402 or the code insufficient_balance gives the quota text, and
  // 401 or invalid_api_key gives the expired-login text even when the body has a msg. Otherwise
  // the top-level msg wins over error.message, and a body that is not JSON is shown trimmed.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"", 402, "Lisvo额度不足，请到Qarvel后台充值后再试"},
      {R"({"error":{"code":"insufficient_balance","message":"x"}})", 400, "Lisvo额度不足，请到Qarvel后台充值后再试"},
      {R"({"msg":"bad"})", 401, "登录已失效，请重新登录"},
      {R"({"error":{"code":"invalid_api_key"}})", 403, "登录已失效，请重新登录"},
      {R"({"error":{"message":"model overloaded"}})", 500, "model overloaded"},
      {R"({"msg":"top","error":{"message":"inner"}})", 500, "top"},
      {"  <html><body>Bad Gateway</body></html>\n", 502, "<html><body>Bad Gateway</body></html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::friendlyErr(c.body, c.status), c.text) << c.status << " " << c.body;

  answer(500, R"({"error":{"message":"model overloaded"}})");
  // The "HTTP 500: " prefix is added by the request path, not by friendlyErr, whose results above
  // lack it.
  EXPECT_EQ(Balance("tok").error().text(), "HTTP 500: model overloaded");
}

TEST_F(AccountTest, ProfileRefusalWrapsAuthExpiredButHttp401DoesNot) {
  answer(200, R"({"code":0,"msg":""})");
  auto p = Profile("tok");
  ASSERT_FALSE(p);
  // The text appears twice because the empty msg falls back to the same words as the
  // ErrAuthExpired it wraps.
  EXPECT_EQ(p.error().text(), "登录已失效，请重新登录: 登录已失效，请重新登录");
  EXPECT_TRUE(IsAuthExpired(p.error()));
  EXPECT_TRUE(IsAuthExpired(p.error().Wrap("状态查询失败")));
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Bearer tok");

  answer(401, "{}");
  auto h = Profile("tok");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "HTTP 401: 登录已失效，请重新登录");
  // The wording matches the expired-login error, yet the answer is false: IsAuthExpired goes by
  // the wrapped error, not by its text. Code that matched on text would treat the two cases alike.
  EXPECT_FALSE(IsAuthExpired(h.error()));
  EXPECT_EQ(Profile("").error().text(), "未登录");
}

TEST_F(AccountTest, BalanceTasksAndSignIn) {
  // The service sends the quota as text. Leading blanks and a trailing unit are tolerated, so
  // "12.50元" gives 12.5, and text without a number gives 0 instead of failing the call.
  struct Case {
    std::string aiBalance;
    double want;
  } quotas[] = {{"\"12.50元\"", 12.5}, {"\"  3\"", 3}, {"\"无\"", 0}, {"\"\"", 0}};
  for (const Case& c : quotas) {
    answer(200, R"({"code":1,"data":{"ai_balance":)" + c.aiBalance + R"(,"points_balance":9}})");
    auto b = Balance("tok");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_DOUBLE_EQ(b->aiBalance, c.want) << c.aiBalance;
    EXPECT_EQ(b->points, 9);
  }
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/balance");

  answer(200, R"({"code":1,"data":{"signed_today":true,"tasks":[{"key":"k","is_signin":true}]}})");
  auto t = TaskToday("tok");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->signed_today);
  ASSERT_EQ(t->tasks.size(), 1u);
  answer(200, R"({"code":0,"msg":""})");
  EXPECT_EQ(TaskToday("tok").error().text(), "任务查询失败");

  // With no msg in the reply, the success text is the client's own.
  answer(200, R"({"code":1,"data":{"points":5}})");
  auto s = SignIn("tok");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->msg, "签到成功");
  EXPECT_EQ(srv.Requests().back().body, "{}");
  EXPECT_EQ(SignIn("").error().text(), "未登录");
}

TEST_F(AccountTest, ChatBodiesRepliesAndLimits) {
  answer(200, R"({"choices":[{"message":{"content":"  answer \n"}}]})");
  std::vector<Message> msgs{{"system", "s"}, {"user", "u"}};
  // The reply's content comes back trimmed, and the empty model name turns into the default seen
  // in the body below.
  EXPECT_EQ(Chat("tok", msgs, "").value(), "answer");
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/chat/completions");
  EXPECT_EQ(srv.Requests().back().body,
            R"({"model":"qarvel-pro","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("temperature":0.3,"stream":false})");

  // With maxTokens 0 the field is absent, not sent as 0, while temperature 0 is still written out.
  ASSERT_TRUE(ChatExTimeout("tok", msgs, "m2", 0, -5));
  EXPECT_EQ(srv.Requests().back().body,
            R"({"model":"m2","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("temperature":0,"stream":false})");
  ASSERT_TRUE(ChatExTimeout("tok", msgs, "", 256, 5));
  EXPECT_EQ(lastBody()["max_tokens"], 256);

  answer(200, R"({"choices":[]})");
  EXPECT_EQ(Chat("tok", msgs, "").error().text(), "模型无返回");
  answer(402, "");
  EXPECT_EQ(Chat("tok", msgs, "").error().text(), "HTTP 402: Lisvo额度不足，请到Qarvel后台充值后再试");
  // The reply is well-formed JSON with 9 MiB of content (9,437,184 bytes), so it is the size that
  // makes it fail, and that surfaces as a parse error.
  answer(200, R"({"choices":[{"message":{"content":")" + std::string(9 << 20, 'a') + "\"}}]}");
  EXPECT_THAT(Chat("tok", msgs, "").error().text(), ::testing::StartsWith("返回解析失败: "));
  EXPECT_EQ(Chat("", msgs, "").error().text(), "未登录");
}

TEST_F(AccountTest, HooksNeedAStoredToken) {
  // No token has been stored yet on the fake machine. Each hook refuses with its own text, and the
  // unchanged count shows that neither contacted the service.
  size_t before = srv.RequestCount();
  EXPECT_FALSE(ChatReady());
  EXPECT_EQ(AvChat("s", "u", "").error().text(), "还没登录Lisvo账号，内部复核通道不可用");
  EXPECT_EQ(CleanerChat("s", "u", "", 30).error().text(), "还没登录Lisvo账号，AI 清理通道不可用");
  EXPECT_EQ(srv.RequestCount(), before);

  // Saving a token is enough to enable the hooks, with no further set-up, because they look it up
  // on each call.
  ASSERT_TRUE(secure::SaveToken("stored"));
  EXPECT_TRUE(ChatReady());
  answer(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  EXPECT_EQ(AvChat("sys", "usr", "m").value(), "ok");
  Received r = srv.Requests().back();
  EXPECT_EQ(r.Header("Authorization"), "Bearer stored");
  // The two strings become a system message followed by a user message, in that order.
  EXPECT_EQ(r.body, R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}],)"
                    R"("temperature":0,"stream":false})");
}

TEST_F(AccountTest, NoServiceAddressSendsNothing) {
  SetBaseURL("");
  EXPECT_EQ(Login("a", "b").error().text(), "账号服务地址未设置");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

}  // namespace
}  // namespace veltrane::account

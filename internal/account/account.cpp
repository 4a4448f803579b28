/*
 * Talks to the account server over HTTP and JSON: sign-in, profile, balance, daily tasks and model
 * chat. A call checks its arguments, joins the shared base address with a path, sends through
 * postJSON or getJSON, and decodes the body into a typed reply. Failure shows at two levels, an
 * HTTP status of 400 or more caught in finish, then a reply code other than 1 caught by the
 * caller; chat replies carry no such code. SetBaseURL must run before the first request, or
 * endpoint refuses it. The base address is the one piece of changeable state here and sits behind
 * a mutex.
 */
#include "internal/account/account.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/secure/secure.h"

namespace veltrane::account {

// The member names listed in these macros are also the JSON keys, so renaming a member changes
// what is sent, read or stored.
VELTRANE_JSON(Message, role, content)
VELTRANE_JSON(User, id, username, nickname, avatar, phone, email, balance, ai_balance, points_balance, credits)
VELTRANE_JSON(AccountBrief, id, username, nickname, ai_balance, avatar)
VELTRANE_JSON(Session, token, user, (accounts, "accounts,omitempty"))
VELTRANE_JSON(TodayTask, key, title, points, completed, is_signin)
VELTRANE_JSON(TodaySummary, points_balance, level, signin_streak, signed_today, tasks)
VELTRANE_JSON(SignInResult, points, msg, points_balance, signin_streak)

namespace {

struct LoginData {
  std::string token;
  User user;
  std::vector<AccountBrief> accounts;
};
// The envelope shared by the account replies: code, msg and a typed data part. Success is code 1,
// so the starting value 0 counts as a refusal if nothing fills it in.
struct LoginReply {
  int64_t code = 0;
  std::string msg;
  LoginData data;
};
struct PlainReply {
  int64_t code = 0;
  std::string msg;
};
struct ProfileReply {
  int64_t code = 0;
  std::string msg;
  User data;
};
// The quota arrives as text and goes through parseQuota; the points are already a whole number.
struct BalanceData {
  std::string ai_balance;
  int64_t points_balance = 0;
};
struct BalanceReply {
  int64_t code = 0;
  std::string msg;
  BalanceData data;
};
struct TaskReply {
  int64_t code = 0;
  std::string msg;
  TodaySummary data;
};
struct SignInReply {
  int64_t code = 0;
  std::string msg;
  SignInResult data;
};
struct ChatChoiceMessage {
  std::string content;
};
struct ChatChoice {
  ChatChoiceMessage message;
};
struct ChatReply {
  std::vector<ChatChoice> choices;
};
struct ErrorDetail {
  std::string message;
  std::string code;
};
// Holds both error shapes friendlyErr looks for: a nested error object with its own message and
// code, and a plain msg at the top level.
struct ErrorReply {
  ErrorDetail error;
  std::string msg;
};

VELTRANE_JSON(LoginData, token, user, accounts)
VELTRANE_JSON(LoginReply, code, msg, data)
VELTRANE_JSON(PlainReply, code, msg)
VELTRANE_JSON(ProfileReply, code, msg, data)
VELTRANE_JSON(BalanceData, ai_balance, points_balance)
VELTRANE_JSON(BalanceReply, code, msg, data)
VELTRANE_JSON(TaskReply, code, msg, data)
VELTRANE_JSON(SignInReply, code, msg, data)
VELTRANE_JSON(ChatChoiceMessage, content)
VELTRANE_JSON(ChatChoice, message)
VELTRANE_JSON(ChatReply, choices)
VELTRANE_JSON(ErrorDetail, message, code)
VELTRANE_JSON(ErrorReply, error, msg)

constexpr size_t kPostCap = 8 << 20;
// Largest reply body for a GET, 4 MiB; POST replies may be twice that.
constexpr size_t kGetCap = 4 << 20;
constexpr std::string_view kDefaultModel = "qarvel-pro";

// Guards gBaseURL, which any thread may read while another sets it. Go through BaseURL and
// SetBaseURL, which hold the lock just for the copy or the move, not during a request.
Mutex gMu;
std::string gBaseURL GUARDED_BY(gMu);

struct Reply {
  std::string body;
  int status = 0;
};

// The shared end of postJSON and getJSON. Transport errors pass through unchanged, and a status of
// 400 or more becomes an error text such as "HTTP 500: " plus friendlyErr's wording. Anything
// lower, a redirect status included, counts as a reply and is left to the decoder.
Result<Reply> finish(Result<http::Response> r) {
  if (!r) return Fail(r.error());
  Reply out{std::move(r->body), r->status};
  if (out.status >= 400)
    return Fail(Error(fmt::format("HTTP {}: {}", out.status, detail::friendlyErr(out.body, out.status))));
  return out;
}

// An empty token leaves the Authorization header out, which is how the sign-in and SMS calls go
// out before a token exists. The connect limit is 30 seconds whatever total timeout the caller
// gives.
http::Request newRequest(std::string method, const std::string& url, std::string_view token,
                         std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = url;
  req.timeout = timeout;
  req.connectTimeout = std::chrono::seconds(30);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return req;
}

Result<Reply> postJSON(const std::string& url, std::string_view token, const json::Value& body,
                       std::chrono::milliseconds timeout) {
  // A body that cannot be encoded ends the call here, before anything is sent.
  auto data = json::Marshal(body);
  if (!data) return Fail(data.error());
  http::Request req = newRequest("POST", url, token, timeout);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(*data);
  req.maxBody = kPostCap;
  return finish(http::Do(req));
}

Result<Reply> getJSON(const std::string& url, std::string_view token, std::chrono::milliseconds timeout) {
  http::Request req = newRequest("GET", url, token, timeout);
  req.maxBody = kGetCap;
  return finish(http::Do(req));
}

// Reads the base address anew for each request, so a change by SetBaseURL applies from the next
// call on. The path must start with '/', because the stored base has no trailing slash.
Result<std::string> endpoint(std::string_view path) {
  std::string base = BaseURL();
  if (base.empty()) return Fail("账号服务地址未设置");
  return base + std::string(path);
}

template <class T>
Result<T> decodeReply(const std::string& body) {
  T out;
  if (auto st = json::Decode(body, out); !st) return Fail(Error("返回解析失败: " + st.error().text()));
  return out;
}

// The first text that is not blank, returned as it was.
std::string firstNonBlank(std::string_view a, std::string_view fallback) {
  // Trimming is just for the test: " ok " comes back with its spaces, while "   " gives the
  // fallback.
  return std::string(text::TrimSpace(a).empty() ? fallback : a);
}

// Expects text already trimmed. The length is tested first, so phone[0] is not read on an empty
// text. Just the length and the leading 1 are checked here, not that the rest are digits.
bool validPhone(std::string_view phone) { return phone.size() == 11 && phone[0] == '1'; }

// Turns a login reply into a Session for both sign-in ways. Code 1 with a blank token is still a
// failure, since later calls would have nothing to send.
Result<Session> sessionFrom(const Reply& r, bool withAccounts, bool msgUntrimmed) {
  auto rep = decodeReply<LoginReply>(r.body);
  if (!rep) return Fail(rep.error());
  // Trimmed here, once: every later use (save, balance, device attach) takes this copy.
  std::string token(text::TrimSpace(rep->data.token));
  if (rep->code != 1 || token.empty()) {
    // The two modes differ for a msg of blanks alone: here it is returned as it is, below it is
    // replaced by the default text. An empty msg gives the default in both.
    if (msgUntrimmed) return Fail(rep->msg.empty() ? std::string("登录失败") : rep->msg);
    return Fail(firstNonBlank(rep->msg, "登录失败"));
  }
  Session s{std::move(token), rep->data.user, {}};
  // Without the flag the list stays empty even when the server sent one.
  if (withAccounts) s.accounts = rep->data.accounts;
  return s;
}

// The quota text's leading decimal number ("12.50 元" is 12.5), else the text as a JSON number, else 0.
double parseQuota(std::string_view s) {
  // from_chars skips no leading blanks, so they are cut first. It also stops at the first
  // character that does not fit, which lets a unit follow the number.
  std::string_view t = text::TrimLeftSpace(s);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc() && p != t.data()) return v;
  // from_chars takes a minus sign but not a plus, so "+5" fails above and is read again from its
  // second character, giving 5.
  if (!t.empty() && t[0] == '+') {
    auto [p2, ec2] = std::from_chars(t.data() + 1, t.data() + t.size(), v, std::chars_format::general);
    if (ec2 == std::errc() && p2 != t.data() + 1) return v;
  }
  if (auto j = json::Parse(s); j && j->is_number()) return j->get<double>();
  return 0;
}

// The one path to the model for all the chat calls. The answer comes from the first choice,
// trimmed; an empty answer is still a success, while an empty choices list is an error.
Result<std::string> chat(std::string_view token, const std::vector<Message>& messages, std::string_view model,
                         json::Value temperature, int maxTokens, std::chrono::milliseconds timeout) {
  if (token.empty()) return Fail("未登录");
  auto url = endpoint("/api/v1/chat/completions");
  if (!url) return Fail(url.error());
  json::Value body = json::Value::object();
  body["model"] = std::string(model.empty() ? kDefaultModel : model);
  json::Value list = json::Value::array();
  for (const Message& m : messages) list.push_back(json::Value{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  // Taken as a JSON value so that a caller's 0 is sent as a whole number and 0.3 as a fraction.
  body["temperature"] = std::move(temperature);
  body["stream"] = false;
  // Zero or less leaves the field out of the request, so no limit is asked for.
  if (maxTokens > 0) body["max_tokens"] = maxTokens;
  auto r = postJSON(*url, token, body, timeout);
  if (!r) return Fail(r.error());
  auto rep = decodeReply<ChatReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->choices.empty()) return Fail("模型无返回");
  return std::string(text::TrimSpace(rep->choices[0].message.content));
}

}  // namespace

// Removes every trailing slash, so "host//" is stored as "host" and joining a path gives one
// slash. A text of slashes alone becomes empty, which endpoint treats as not set.
void SetBaseURL(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  MutexLock lk(gMu);
  gBaseURL = std::move(origin);
}

// Returns a copy, so the caller can use it after the lock is released.
std::string BaseURL() {
  MutexLock lk(gMu);
  return gBaseURL;
}

// The shared value is built on first use and lives until the program ends, so the reference may be
// kept. Profile takes both its text and its code from here.
const Error& ErrAuthExpired() {
  static const Error e("登录已失效，请重新登录", Errc::kAccessDenied);
  return e;
}

// Goes by the code and not the text, since Profile adds the server's own message to the text.
// Another error with the same code matches too.
bool IsAuthExpired(const Error& e) { return e.Is(ErrAuthExpired().code()); }

namespace detail {

// The order matters: the quota case is tested first, so status 401 with code insufficient_balance
// gives the quota text, not the sign-in one. Then come the top-level msg, the nested message and
// last the trimmed body, so a plain-text error page still shows something.
std::string friendlyErr(std::string_view body, int status) {
  ErrorReply e;
  (void)json::Decode(body, e);  // a body that does not parse leaves every text empty
  if (e.error.code == "insufficient_balance" || status == 402) return "Lisvo额度不足，请到Qarvel后台充值后再试";
  if (e.error.code == "invalid_api_key" || status == 401) return "登录已失效，请重新登录";
  if (!e.msg.empty()) return e.msg;
  if (!e.error.message.empty()) return e.error.message;
  return std::string(text::TrimSpace(body));
}

}  // namespace detail

// The account name is trimmed but the password is sent exactly as typed, as blanks can belong to
// it. An account list in the reply is not passed on.
Result<Session> Login(std::string_view account, std::string_view password) {
  std::string_view acc = text::TrimSpace(account);
  if (acc.empty() || password.empty()) return Fail("请输入账号和密码");
  auto url = endpoint("/api/app/auth/login");
  if (!url) return Fail(url.error());
  auto r = postJSON(*url, "", json::Value{{"account", std::string(acc)}, {"password", std::string(password)}},
                    std::chrono::seconds(20));
  if (!r) return Fail(r.error());
  return sessionFrom(*r, false, true);
}

// Success returns the server's own message, or a default when that is blank, for the caller to
// show.
Result<std::string> SendSms(std::string_view phone) {
  std::string_view p = text::TrimSpace(phone);
  if (!validPhone(p)) return Fail("手机号格式不正确");
  auto url = endpoint("/api/app/auth/quickSms");
  if (!url) return Fail(url.error());
  auto r = postJSON(*url, "", json::Value{{"phone", std::string(p)}}, std::chrono::seconds(20));
  if (!r) return Fail(r.error());
  auto rep = decodeReply<PlainReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->code != 1) return Fail(firstNonBlank(rep->msg, "验证码发送失败"));
  return firstNonBlank(rep->msg, "验证码已发送");
}

// Phone and code are trimmed and checked before any request. Unlike Login, the session keeps the
// account list from the reply.
Result<Session> SmsLogin(std::string_view phone, std::string_view code, int64_t accountID) {
  std::string_view p = text::TrimSpace(phone);
  if (!validPhone(p)) return Fail("手机号格式不正确");
  std::string_view c = text::TrimSpace(code);
  if (c.empty()) return Fail("请输入验证码");
  auto url = endpoint("/api/app/auth/quickLogin");
  if (!url) return Fail(url.error());
  json::Value body{{"phone", std::string(p)}, {"code", std::string(c)}};
  // Zero or a negative number means no account was picked, and the field is left out.
  if (accountID > 0) body["account_id"] = accountID;
  auto r = postJSON(*url, "", body, std::chrono::seconds(20));
  if (!r) return Fail(r.error());
  return sessionFrom(*r, true, false);
}

// A reply code other than 1 is taken as an expired sign-in and carries the code IsAuthExpired
// looks for. Transport and decoding errors go back as they came, so a network failure is not
// relabelled here.
Result<User> Profile(std::string_view token) {
  if (token.empty()) return Fail("未登录");
  auto url = endpoint("/api/app/auth/profile");
  if (!url) return Fail(url.error());
  auto r = getJSON(*url, token, std::chrono::seconds(15));
  if (!r) return Fail(r.error());
  auto rep = decodeReply<ProfileReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->code != 1)
    return Fail(Error(ErrAuthExpired().text() + ": " + firstNonBlank(rep->msg, "登录已失效，请重新登录"),
                      ErrAuthExpired().code()));
  return rep->data;
}

Result<BalanceInfo> Balance(std::string_view token) {
  if (token.empty()) return Fail("未登录");
  auto url = endpoint("/api/v1/balance");
  if (!url) return Fail(url.error());
  auto r = getJSON(*url, token, std::chrono::seconds(15));
  if (!r) return Fail(r.error());
  auto rep = decodeReply<BalanceReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->code != 1) return Fail(firstNonBlank(rep->msg, "额度查询失败"));
  // A quota text that holds no number gives 0 and not an error.
  return BalanceInfo{parseQuota(rep->data.ai_balance), rep->data.points_balance};
}

Result<TodaySummary> TaskToday(std::string_view token) {
  if (token.empty()) return Fail("未登录");
  auto url = endpoint("/api/app/task/today");
  if (!url) return Fail(url.error());
  auto r = getJSON(*url, token, std::chrono::seconds(15));
  if (!r) return Fail(r.error());
  auto rep = decodeReply<TaskReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->code != 1) return Fail(firstNonBlank(rep->msg, "任务查询失败"));
  return rep->data;
}

Result<SignInResult> SignIn(std::string_view token) {
  if (token.empty()) return Fail("未登录");
  auto url = endpoint("/api/app/task/signin");
  if (!url) return Fail(url.error());
  // An empty object gives the POST a body of {}; a default JSON value would be sent as null.
  auto r = postJSON(*url, token, json::Value::object(), std::chrono::seconds(20));
  if (!r) return Fail(r.error());
  auto rep = decodeReply<SignInReply>(r->body);
  if (!rep) return Fail(rep.error());
  if (rep->code != 1) return Fail(firstNonBlank(rep->msg, "签到失败"));
  // This is the msg inside data, not the envelope's, which is read just for the failure text
  // above.
  if (rep->data.msg.empty()) rep->data.msg = "签到成功";
  return rep->data;
}

Result<std::string> Chat(std::string_view token, const std::vector<Message>& messages, std::string_view model) {
  return chat(token, messages, model, 0.3, 0, std::chrono::seconds(60));
}

// The same as Chat, temperature 0.3 and no token limit, but with the caller's time limit in place
// of 60 seconds.
Result<std::string> ChatWithin(std::string_view token, const std::vector<Message>& messages, std::string_view model,
                               std::chrono::milliseconds limit) {
  return chat(token, messages, model, 0.3, 0, limit);
}

// Uses temperature 0, for answers that vary less than Chat's. A timeoutSec of 45 gives 45 seconds;
// 0 or less gives 120.
Result<std::string> ChatExTimeout(std::string_view token, const std::vector<Message>& messages, std::string_view model,
                                  int maxTokens, int timeoutSec) {
  return chat(token, messages, model, 0, maxTokens, std::chrono::seconds(timeoutSec > 0 ? timeoutSec : 120));
}

// Takes no token from the caller: the stored one is loaded on each call, so signing in or out
// counts from the next call. An empty model falls back to the default in chat.
Result<std::string> CleanerChat(const std::string& system, const std::string& user, const std::string& model,
                                int timeoutSec) {
  std::string token = secure::LoadToken();
  if (token.empty()) return Fail("还没登录Lisvo账号，AI 清理通道不可用");
  return ChatExTimeout(token, {{"system", system}, {"user", user}}, model, 0, timeoutSec);
}

// Works as CleanerChat does, with its own sign-in message and a fixed limit of 120 seconds.
Result<std::string> AvChat(const std::string& system, const std::string& user, const std::string& model) {
  std::string token = secure::LoadToken();
  if (token.empty()) return Fail("还没登录Lisvo账号，内部复核通道不可用");
  return ChatExTimeout(token, {{"system", system}, {"user", user}}, model, 0, 120);
}

// True means a token is stored, not that the server still accepts it; no request is made.
bool ChatReady() { return !secure::LoadToken().empty(); }

}  // namespace veltrane::account

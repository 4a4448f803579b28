// The account routes: login, SMS, status, logout, balance, daily tasks, sign-in and the avatar proxy.
// The login state is the stored token; the avatar and its kept copy are the account package's.
#include <algorithm>

#include "app/routes.h"
#include "base/json_record.h"
#include "base/task.h"
#include "internal/account/account.h"
#include "internal/account/avatar.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"

namespace veltrane::app {

namespace {

constexpr const char* kModel = "qarvel-pro";

struct loginRequest {
  std::string account;
  std::string password;
};
VELTRANE_JSON_DECLARE(loginRequest);
VELTRANE_JSON(loginRequest, account, password)

struct smsRequest {
  std::string phone;
};
VELTRANE_JSON_DECLARE(smsRequest);
VELTRANE_JSON(smsRequest, phone)

struct smsLoginRequest {
  std::string phone;
  std::string code;
  int64_t accountId = 0;
};
VELTRANE_JSON_DECLARE(smsLoginRequest);
VELTRANE_JSON(smsLoginRequest, phone, code, accountId)

using Fields = std::vector<std::pair<std::string, json::Value>>;

// A reply built as a Go map: keys in byte order at the top level, records inside keep theirs.
json::Value goMap(Fields f) {
  std::sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value v = json::Value::object();
  for (auto& [k, x] : f) v[k] = std::move(x);
  return v;
}

// The binding reads only "username".
json::Value guardUserMap(const account::User& u) {
  return json::Value::object({{"username", u.username}, {"nickname", u.nickname}, {"avatar", u.avatar}});
}

// Steps shared by both logins: save the token, bind the device in the background, read the quota.
bool finishLogin(const account::Session& s, Reply& w, Fields& out) {
  if (auto st = secure::SaveToken(s.token); !st) {
    errorResp(w, 500, "令牌保存失败：" + st.error().text());
    return false;
  }
  task::Go("guard-attach", [token = s.token, user = guardUserMap(s.user)] { (void)guardapi::Attach(token, user); });
  account::BalanceInfo b;
  if (auto got = account::Balance(s.token)) b = *got;
  out = {{"user", json::ToValue(s.user)}, {"aiBalance", b.aiBalance}, {"points", b.points}, {"expiresDays", 30}};
  return true;
}

void notFound(Reply& w) {
  w.Bytes(404, "text/plain; charset=utf-8", "404 page not found\n");
  w.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

void handleAuthLogin(const Request& r, Reply& w) {
  auto b = DecodeBody<loginRequest>(r, w);
  if (!b) return;
  auto s = account::Login(b->account, b->password);
  if (!s) return errorResp(w, 400, s.error().text());
  Fields out;
  if (finishLogin(*s, w, out)) jsonResp(w, 200, goMap(std::move(out)));
}

void handleAuthSms(const Request& r, Reply& w) {
  auto b = DecodeBody<smsRequest>(r, w);
  if (!b) return;
  auto msg = account::SendSms(b->phone);
  if (!msg) return errorResp(w, 400, msg.error().text());
  jsonResp(w, 200, goMap({{"message", *msg}}));
}

void handleAuthSmsLogin(const Request& r, Reply& w) {
  auto b = DecodeBody<smsLoginRequest>(r, w);
  if (!b) return;
  auto s = account::SmsLogin(b->phone, b->code, b->accountId);
  if (!s) return errorResp(w, 400, s.error().text());
  Fields out;
  if (!finishLogin(*s, w, out)) return;
  json::Value list = nullptr;
  if (!s->accounts.empty()) {
    list = json::Value::array();
    for (const auto& a : s->accounts) list.push_back(json::ToValue(a));
  }
  out.emplace_back("accounts", std::move(list));
  jsonResp(w, 200, goMap(std::move(out)));
}

void handleAuthQr(const Request&, Reply& w) {
  jsonResp(w, 200, goMap({{"available", false}, {"message", "扫码登录正在接入，暂时请用账号密码或验证码登录"}}));
}

void handleAuthStatus(const Request&, Reply& w) {
  std::string token = secure::LoadToken();
  Fields out = {{"loggedIn", !token.empty()}, {"baseUrl", account::BaseURL()}, {"model", kModel}};
  if (auto damaged = secure::TokenDamage()) out.emplace_back("damaged", *damaged);
  if (token.empty()) return jsonResp(w, 200, goMap(std::move(out)));
  auto user = account::Profile(token);
  if (!user) {
    // Only a well-formed refusal ends the login; a transport or HTTP failure keeps the token.
    if (account::IsAuthExpired(user.error())) {
      (void)secure::ClearToken();
      out[0].second = false;
    }
    out.emplace_back("error", user.error().text());
    return jsonResp(w, 200, goMap(std::move(out)));
  }
  out.emplace_back("user", json::ToValue(*user));
  if (auto b = account::Balance(token)) {
    out.emplace_back("aiBalance", b->aiBalance);
    out.emplace_back("points", b->points);
  } else {
    out.emplace_back("balanceError", b.error().text());
  }
  jsonResp(w, 200, goMap(std::move(out)));
}

// The binding goes either way; a token left on disk must not read as a finished logout.
void handleAuthLogout(const Request&, Reply& w) {
  Status st = secure::ClearToken();
  guardapi::Clear();
  if (!st) return errorResp(w, 500, "退出登录失败：" + st.error().text());
  jsonResp(w, 200, goMap({{"message", "已退出登录"}}));
}

void handleAuthBalance(const Request&, Reply& w) {
  std::string token = secure::LoadToken();
  if (token.empty()) return jsonResp(w, 200, goMap({{"loggedIn", false}}));
  auto b = account::Balance(token);
  if (!b) return jsonResp(w, 200, goMap({{"loggedIn", true}, {"error", b.error().text()}}));
  jsonResp(w, 200, goMap({{"loggedIn", true}, {"aiBalance", b->aiBalance}, {"points", b->points}}));
}

void handleAuthTasks(const Request&, Reply& w) {
  std::string token = secure::LoadToken();
  if (token.empty()) return jsonResp(w, 200, goMap({{"loggedIn", false}}));
  auto t = account::TaskToday(token);
  if (!t) return jsonResp(w, 200, goMap({{"loggedIn", true}, {"error", t.error().text()}}));
  jsonResp(w, 200, goMap({{"loggedIn", true}, {"data", json::ToValue(*t)}}));
}

void handleAuthSignin(const Request&, Reply& w) {
  std::string token = secure::LoadToken();
  if (token.empty()) return errorResp(w, 401, "请先登录Qarvel账号");
  auto s = account::SignIn(token);
  if (!s) return errorResp(w, 400, s.error().text());
  jsonResp(w, 200, goMap({{"message", s->msg}, {"data", json::ToValue(*s)}}));
}

void handleAuthAvatar(const Request& r, Reply& w) {
  std::string token = secure::LoadToken();
  if (token.empty()) return notFound(w);
  auto user = account::Profile(token);
  if (!user || user->avatar.empty()) return notFound(w);
  auto img = account::Avatar(user->avatar, r.localPort);
  if (!img) return notFound(w);
  w.Bytes(200, img->type, std::move(img->data));
  w.SetHeader("Cache-Control", "no-cache");
  // Sniffed bytes from elsewhere, served from our origin: HTML among them must never run here.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox");
}

}  // namespace veltrane::app

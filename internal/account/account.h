// The client of the maker's account service: password and SMS login, profile, balance, daily tasks
// and sign-in, and the chat-completions call every AI feature goes through. Stateless: callers pass
// the token they loaded from secure; every error text is ready for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::account {

struct Message {
  std::string role;
  std::string content;
};
VELTRANE_JSON_DECLARE(Message);

struct User {
  int64_t id = 0;
  std::string username;
  std::string nickname;
  std::string avatar;
  std::string phone;
  std::string email;
  std::string balance;
  std::string ai_balance;
  int64_t points_balance = 0;
  int64_t credits = 0;
};
VELTRANE_JSON_DECLARE(User);

struct AccountBrief {
  int64_t id = 0;
  std::string username;
  std::string nickname;
  std::string ai_balance;
  std::string avatar;
};
VELTRANE_JSON_DECLARE(AccountBrief);

struct Session {
  std::string token;
  User user;
  std::vector<AccountBrief> accounts;  // omitted when empty; only SMS login fills it
};
VELTRANE_JSON_DECLARE(Session);

struct TodayTask {
  std::string key;
  std::string title;
  int64_t points = 0;
  bool completed = false;
  bool is_signin = false;
};
VELTRANE_JSON_DECLARE(TodayTask);

struct TodaySummary {
  int64_t points_balance = 0;
  int64_t level = 0;
  int64_t signin_streak = 0;
  bool signed_today = false;
  std::vector<TodayTask> tasks;
};
VELTRANE_JSON_DECLARE(TodaySummary);

struct SignInResult {
  int64_t points = 0;
  std::string msg;
  int64_t points_balance = 0;
  int64_t signin_streak = 0;
};
VELTRANE_JSON_DECLARE(SignInResult);

struct BalanceInfo {
  double aiBalance = 0;
  int64_t points = 0;
};

// The service's origin ("https://host", no trailing "/"); empty until start-up sets it, and every
// call then fails before sending anything.
void SetBaseURL(std::string origin);
std::string BaseURL();

// "登录已失效，请重新登录": Profile's refusal of the token carries it (through wrapping too).
const Error& ErrAuthExpired();
bool IsAuthExpired(const Error& e);

Result<Session> Login(std::string_view account, std::string_view password);
Result<std::string> SendSms(std::string_view phone);
Result<Session> SmsLogin(std::string_view phone, std::string_view code, int64_t accountID);
Result<User> Profile(std::string_view token);
Result<BalanceInfo> Balance(std::string_view token);
Result<TodaySummary> TaskToday(std::string_view token);
Result<SignInResult> SignIn(std::string_view token);

// The default model when model is empty; 60 s, temperature 0.3, no length limit.
Result<std::string> Chat(std::string_view token, const std::vector<Message>& messages, std::string_view model);
// Chat with a shorter limit than its own 60 s, for callers that must answer sooner.
Result<std::string> ChatWithin(std::string_view token, const std::vector<Message>& messages, std::string_view model,
                               std::chrono::milliseconds limit);
// Temperature 0; max_tokens only when above 0; timeoutSec of 0 or less means 120 s.
Result<std::string> ChatExTimeout(std::string_view token, const std::vector<Message>& messages, std::string_view model,
                                  int maxTokens, int timeoutSec);

// The chat hooks start-up gives the cleaner and the antivirus engine: each reads the stored token at
// every call and sends nothing without one.
Result<std::string> CleanerChat(const std::string& system, const std::string& user, const std::string& model,
                                int timeoutSec);
Result<std::string> AvChat(const std::string& system, const std::string& user, const std::string& model);
bool ChatReady();

namespace detail {
// The user text for an HTTP error reply.
std::string friendlyErr(std::string_view body, int status);
}  // namespace detail

}  // namespace veltrane::account

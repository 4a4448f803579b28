#include "internal/guardapi/guardapi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::guardapi {

VELTRANE_JSON(Status, deviceId, deviceName, uid, account, attached, lastOk, lastError, configVersion, config, notices,
              plan, planName, serverTime)

Status::Status() = default;
Status::Status(const Status& o) { *this = o; }
Status::Status(Status&&) noexcept = default;
Status& Status::operator=(Status&&) noexcept = default;
Status::~Status() = default;

// Field by field, because a JSON value's own copy recurses and the backend's values may nest
// 10000 deep. A new field must be added here too.
Status& Status::operator=(const Status& o) {
  if (this == &o) return *this;
  deviceId = o.deviceId;
  deviceName = o.deviceName;
  uid = o.uid;
  account = o.account;
  attached = o.attached;
  lastOk = o.lastOk;
  lastError = o.lastError;
  configVersion = o.configVersion;
  config.reset();
  if (o.config) {
    config.emplace();
    for (const auto& [k, v] : *o.config) config->emplace(k, json::detail::CopyValue(v));
  }
  notices.reset();
  if (o.notices) {
    notices.emplace();
    for (const auto& v : *o.notices) notices->push_back(json::detail::CopyValue(v));
  }
  plan = o.plan;
  planName = o.planName;
  serverTime = o.serverTime;
  return *this;
}

namespace {

using namespace std::chrono_literals;
using Table = std::map<std::string, json::Value>;

constexpr auto kRequestLimit = 10s;
constexpr size_t kReplyCap = 4u << 20;
constexpr size_t kStateCap = 64u << 20;  // a 4 MiB configuration and notices grow in the file's escapes
constexpr auto kFirstPass = 8s;
constexpr auto kPeriod = 300s;

// The backend's reply envelope; numbers in data decode as doubles when read through Num.
struct apiResp {
  int64_t code = 0;
  std::string msg;
  std::optional<Table> data;
};
VELTRANE_JSON_DECLARE(apiResp);
VELTRANE_JSON(apiResp, code, msg, data)

struct Build {
  std::mutex mu;
  std::string base;
  std::string version = "1.0.0.0";
  std::string edition = "release";
};

struct State {
  std::mutex mu;  // current and loaded; held across an operation's backend requests
  Status current;
  bool loaded = false;
  std::mutex idMu;  // serialises reading and creating the device id
  std::mutex loopMu;
  std::jthread loop;
};

// Never destroyed: a loop in the middle of a request must not hold up the process's exit.
Build& build() {
  static Build* b = new Build;
  return *b;
}
State& state() {
  static State* s = new State;
  return *s;
}

std::string edition() {
  std::lock_guard lk(build().mu);
  return build().edition;
}

std::string idFile() { return paths::Join("guard_device_id"); }
std::string stateFile() { return paths::Join("guard_state.json"); }

// The first text that is not blank, returned as it was.
std::string firstNonBlank(std::string_view a, std::string_view fallback) {
  return std::string(text::TrimSpace(a).empty() ? fallback : a);
}

bool validID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

std::string newID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fmt::format("dev-{:x}", clock::Now().UnixNano());
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string readDeviceID() {
  std::lock_guard lk(state().idMu);
  if (auto content = platform::fs::ReadFile(idFile(), 4096)) {
    std::string id = text::ToLower(text::TrimSpace(*content));
    if (validID(id)) return id;
  }
  std::string id = newID();
  // The new id is used even when it cannot be stored.
  if (platform::fs::MkdirAll(paths::Home(), 0755)) (void)platform::fs::WriteFileAtomic(idFile(), id, 0600);
  return id;
}

std::string deviceName() {
  std::string name(text::TrimSpace(platform::Current().computerName));
  return name.empty() ? "Windows 电脑" : name;
}

Status fresh() {
  Status s;
  s.deviceId = readDeviceID();
  s.deviceName = deviceName();
  return s;
}

// The backend's values as generic decoding holds them: integers become doubles and objects sort
// their keys all the way down, so that they are written back the way they would have been.
void toGoValue(json::Value& root) {
  json::SortKeys(root);
  std::vector<json::Value*> todo{&root};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

void toGoValues(Status& s) {
  if (s.config)
    for (auto& [k, v] : *s.config) toGoValue(v);
  if (s.notices)
    for (auto& v : *s.notices) toGoValue(v);
}

// Go's %v of a float64: the shortest digits, in exponent form below 1e-4 and from 1e+06 up.
std::string formatFloat(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(buf, r.ptr);  // inf, nan: not from JSON
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  std::from_chars(es.data() + (es[0] == '+' ? 1 : 0), es.data() + es.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (digits.size() <= size_t(exp) + 1) {
    out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return out;
}

// Go's int64 conversion of a float64 on amd64: out of range (and NaN) gives the smallest int64.
int64_t truncate(double f) {
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The decimal number at the start of s: [+-]digits[.digits][e[+-]digits].
double leadingNumber(std::string_view s) {
  s = text::TrimLeftSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0, mant = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  mant += digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mant += digits();
  }
  if (mant == 0) return 0;
  size_t end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() > 0) end = i;
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + end, v, std::chars_format::general);
  if (r.ec != std::errc()) return 0;
  return neg ? -v : v;
}

const json::Value* member(const Table& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it == t.end() ? nullptr : &it->second;
}
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// scheme://authority in lower case, a default port dropped: where a request may be redirected.
std::string originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme = text::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string auth = text::ToLower(rest.substr(0, rest.find_first_of("/?#")));
  std::string_view defPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!defPort.empty() && text::HasSuffix(auth, defPort)) auth.resize(auth.size() - defPort.size());
  return scheme + "://" + auth;
}

// One backend request. The reply is decoded whatever its status; the caller looks at code.
veltrane::Status call(std::string_view method, std::string_view path, std::string_view token, std::string_view id,
                      const json::Value* body, apiResp& out) {
  std::string base(text::TrimSpace(Base()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("管家后台地址未配置");
  // The attach body carries the login token: never over plain HTTP.
  if (!text::HasPrefixFold(base, "https://")) return Fail("管家后台地址必须是 https");
  http::Request req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  if (body) {
    auto data = json::Marshal(*body);
    if (!data) return Fail(data.error());
    req.body = std::move(*data);
  }
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", "QarvelVeltrane/" + AppVersion());
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (!id.empty()) req.headers.emplace_back("X-Guard-Device", std::string(id));
  req.timeout = kRequestLimit;
  req.maxBody = kReplyCap;
  // A 307 or 308 resends the body, token included: only to the backend itself.
  req.checkRedirect = [origin = originOf(req.url)](const std::string& next, int) -> veltrane::Status {
    if (originOf(next) != origin) return Fail("重定向到其他地址已拒绝");
    return Ok();
  };
  auto r = http::Do(req);
  if (!r) return Fail(Error("管家后台连接失败：" + r.error().text(), r.error().code()));
  out = apiResp{};
  if (!json::Decode(r->body, out)) return Failf("管家后台返回非 JSON（HTTP {}）", r->status);
  if (r->status >= 400) return Fail(firstNonBlank(out.msg, fmt::format("管家后台 HTTP {}", r->status)));
  return Ok();
}

void applyData(const std::optional<Table>& data, Status& s) {
  if (!data) return;
  if (int64_t uid = truncate(detail::Num(member(*data, "uid"))); uid > 0) s.uid = uid;
  s.configVersion = firstNonBlank(detail::Str(member(*data, "configVersion")), s.configVersion);
  if (int64_t t = truncate(detail::Num(member(*data, "serverTime"))); t > 0) s.serverTime = t;
  if (const json::Value* user = member(*data, "user"); user && user->is_object())
    s.account = firstNonBlank(detail::Str(member(*user, "username")), s.account);
  if (const json::Value* ent = member(*data, "entitlement"); ent && ent->is_object()) {
    s.plan = firstNonBlank(detail::Str(member(*ent, "plan")), s.plan);
    s.planName = firstNonBlank(detail::Str(member(*ent, "planName")), s.planName);
  }
}

void applyConfig(const apiResp& rep, Status& s) {
  const json::Value* items = rep.data ? member(*rep.data, "items") : nullptr;
  s.configVersion = rep.data ? detail::Str(member(*rep.data, "version")) : "";
  if (!items) return;
  if (items->is_object()) {
    Table t;
    for (auto& [k, v] : items->items()) {
      json::Value copy = json::detail::CopyValue(v);
      toGoValue(copy);
      t.insert_or_assign(k, std::move(copy));
    }
    s.config = std::move(t);
  } else if (items->is_array() || items->is_null()) {
    s.config = Table{};
  }
}

void applyNotices(const apiResp& rep, Status& s) {
  const json::Value* items = rep.data ? member(*rep.data, "items") : nullptr;
  if (!items || items->is_null()) {
    s.notices.reset();
  } else if (items->is_array()) {
    std::vector<json::Value> list;
    for (const auto& v : *items) {
      if (!v.is_object()) continue;
      list.push_back(json::detail::CopyValue(v));
      toGoValue(list.back());
    }
    s.notices = list.empty() ? std::nullopt : std::optional(std::move(list));
  }
}

// Fetch failures leave the held values and lastError alone.
void refreshConfigLocked(std::string_view token, Status& s) {
  apiResp rep;
  if (!call("GET", "/v1/config", token, DeviceID(), nullptr, rep) || rep.code != 0) return;
  applyConfig(rep, s);
}

void refreshNoticeLocked(std::string_view token, Status& s) {
  apiResp rep;
  if (!call("GET", "/v1/notice", token, DeviceID(), nullptr, rep) || rep.code != 0) return;
  applyNotices(rep, s);
}

void ensureLoadedLocked(State& st) {
  if (st.loaded) return;
  st.loaded = true;
  st.current = fresh();
  auto content = platform::fs::ReadFile(stateFile(), kStateCap);
  if (!content) return;
  Status saved;
  if (!json::Decode(*content, saved)) return;
  saved.deviceId = st.current.deviceId;
  saved.deviceName = st.current.deviceName;
  toGoValues(saved);
  st.current = std::move(saved);
}

// Write failures are ignored: the status in memory still holds.
void saveLocked(const Status& s) {
  auto data = json::Encode(s);
  if (!data || !platform::fs::MkdirAll(paths::Home(), 0755)) return;
  (void)platform::fs::WriteFileAtomic(stateFile(), *data, 0600);
}

// Records a failed or refused operation.
Status failLocked(State& st, Status s, std::string error) {
  s.attached = false;
  s.lastError = std::move(error);
  st.current = s;
  saveLocked(s);
  return s;
}

void succeedLocked(const apiResp& rep, Status& s) {
  applyData(rep.data, s);
  s.attached = true;
  s.lastError.clear();
  s.lastOk = clock::Now().Unix();
}

void runLoop(std::stop_token stop) {
  if (!clock::Sleep(kFirstPass, stop)) return;
  for (bool first = true;; first = false) {
    // Outcomes only change the status; nothing is logged.
    if (std::string token = secure::LoadToken(); !token.empty()) {
      if (first || !StatusSnapshot().attached) {
        (void)Attach(token, json::Value::object());
      } else {
        (void)Heartbeat();
      }
    }
    if (!clock::Sleep(kPeriod, stop)) return;
  }
}

}  // namespace

void SetBase(std::string_view origin) {
  std::lock_guard lk(build().mu);
  build().base = std::string(origin);
}

std::string Base() {
  std::lock_guard lk(build().mu);
  return build().base;
}

void SetBuild(std::string_view version, std::string_view edition) {
  std::lock_guard lk(build().mu);
  build().version = std::string(text::TrimSpace(version));
  build().edition = std::string(text::TrimSpace(edition));
}

std::string AppVersion() {
  std::lock_guard lk(build().mu);
  return build().version;
}

std::string DeviceID() { return readDeviceID(); }

Status Attach(std::string_view token, const json::Value& user) {
  State& st = state();
  std::lock_guard lk(st.mu);
  ensureLoadedLocked(st);
  Status s = st.current;
  if (text::TrimSpace(token).empty()) {
    s.lastError = "没有登录令牌";
    return s;
  }
  std::string id = DeviceID();
  std::string ed = edition();
  json::Value device = {{"device_id", id}, {"device_name", deviceName()}, {"os", "Windows amd64"},
                        {"app_version", AppVersion()}, {"edition", ed}, {"channel", ed}};
  json::Value body = {{"app_token", std::string(token)},
                      {"account", std::string(text::TrimSpace(detail::Str(member(user, "username"))))},
                      {"device", std::move(device)},
                      {"rebind", true}};
  apiResp rep;
  if (auto r = call("POST", "/v1/auth/attach", token, id, &body, rep); !r) return failLocked(st, s, r.error().text());
  if (rep.code != 0) return failLocked(st, s, firstNonBlank(rep.msg, "后台拒绝了本机绑定"));
  succeedLocked(rep, s);
  st.current = s;
  saveLocked(s);
  refreshConfigLocked(token, s);
  refreshNoticeLocked(token, s);
  st.current = s;
  saveLocked(s);
  return s;
}

Status Heartbeat() {
  State& st = state();
  std::lock_guard lk(st.mu);
  ensureLoadedLocked(st);
  Status s = st.current;
  std::string token = secure::LoadToken();
  if (token.empty()) return failLocked(st, s, "未登录");
  json::Value body = {{"app_version", AppVersion()}, {"edition", edition()}, {"device_name", deviceName()}};
  apiResp rep;
  if (auto r = call("POST", "/v1/device/heartbeat", token, DeviceID(), &body, rep); !r)
    return failLocked(st, s, r.error().text());
  if (rep.code != 0) return failLocked(st, s, firstNonBlank(rep.msg, "心跳被拒绝"));
  std::string held = s.configVersion;
  std::string now = rep.data ? detail::Str(member(*rep.data, "configVersion")) : "";
  succeedLocked(rep, s);
  if (text::TrimSpace(held).empty() || held != now || !s.config) refreshConfigLocked(token, s);
  refreshNoticeLocked(token, s);
  st.current = s;
  saveLocked(s);
  return s;
}

void Start() {
  State& st = state();
  std::lock_guard lk(st.loopMu);
  st.loop = task::Spawn("guardapi", runLoop);
}

Status StatusSnapshot() {
  State& st = state();
  std::lock_guard lk(st.mu);
  ensureLoadedLocked(st);
  return st.current;
}

void Clear() {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.current = fresh();
  st.loaded = true;
  saveLocked(st.current);
}

namespace detail {

void Reset() {
  State& st = state();
  {
    std::lock_guard lk(st.loopMu);
    if (st.loop.joinable()) {
      st.loop.request_stop();
      st.loop.join();
    }
  }
  std::lock_guard lk(st.mu);
  st.loaded = false;
  st.current = Status{};
}

bool ApplyReply(std::string_view body, Status& s) {
  apiResp rep;
  if (!json::Decode(body, rep)) return false;
  applyData(rep.data, s);
  applyConfig(rep, s);
  applyNotices(rep, s);
  return true;
}

std::string Str(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Go's %v of a generic value: maps with sorted keys as map[k:v ...], lists as [a b], nil as <nil>.
  // A work list rather than recursion: replies may nest 10000 deep.
  struct Item {
    const json::Value* v;
    std::string_view lit;
  };
  std::string out;
  std::vector<Item> todo{{v, {}}};
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (!it.v) {
      out += it.lit;
      continue;
    }
    const json::Value& x = *it.v;
    if (x.is_null()) {
      out += "<nil>";
    } else if (x.is_string()) {
      out += x.get_ref<const std::string&>();
    } else if (x.is_boolean()) {
      out += x.get<bool>() ? "true" : "false";
    } else if (x.is_number()) {
      out += formatFloat(x.get<double>());
    } else if (x.is_array()) {
      out += "[";
      todo.push_back({nullptr, "]"});
      for (size_t i = x.size(); i-- > 0;) {
        todo.push_back({&x[i], {}});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    } else if (x.is_object()) {
      std::vector<std::pair<std::string_view, const json::Value*>> kv;
      for (auto& [k, val] : x.items()) kv.emplace_back(k, &val);
      std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      todo.push_back({nullptr, "]"});
      for (size_t i = kv.size(); i-- > 0;) {
        todo.push_back({kv[i].second, {}});
        todo.push_back({nullptr, ":"});
        todo.push_back({nullptr, kv[i].first});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    }
  }
  return out;
}

double Num(const json::Value* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return leadingNumber(v->get_ref<const std::string&>());
  return 0;
}

}  // namespace detail

}  // namespace veltrane::guardapi

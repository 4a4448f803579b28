/*
 * Binds this device to the backend over HTTPS and keeps the resulting status in memory and in a
 * file. Attach, Heartbeat and StatusSnapshot load that file on first use; the first two change a
 * copy and keep it once the request has succeeded or failed. Attach uses the token it is given,
 * Heartbeat the stored one, and the loop begun by Start chooses between them. The backend address
 * must be set before that, since a request without one fails.
 */
#include "internal/guardapi/guardapi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/guardapi/reply.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::guardapi {

namespace {

using namespace std::chrono_literals;

// Bounds one request. Attach and Heartbeat make up to three in a row under the status lock, and
// StatusSnapshot waits for them.
constexpr auto kRequestLimit = 10s;
constexpr size_t kReplyCap = 4u << 20;
constexpr size_t kStateCap = 64u << 20;  // a 4 MiB configuration and notices grow in the file's escapes
constexpr auto kFirstPass = 8s;
// Counted from the end of a pass, so slow requests push the next pass back.
constexpr auto kPeriod = 300s;

// Has its own lock because requests read it while State::mu is held. Its accessors take no other
// lock inside it, which rules out a cycle.
struct Build {
  Mutex mu;
  std::string base GUARDED_BY(mu);
  std::string version GUARDED_BY(mu) = "1.0.0.0";
  std::string edition GUARDED_BY(mu) = "release";
};

// Lock order: mu before idMu, since the operations read the device id while holding mu.
struct State {
  Mutex mu;  // current and loaded; held across an operation's backend requests
  Status current GUARDED_BY(mu);
  bool loaded GUARDED_BY(mu) = false;
  Mutex idMu;  // serialises reading and creating the device id
  Mutex loopMu;
  std::jthread loop GUARDED_BY(loopMu);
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
  MutexLock lk(build().mu);
  return build().edition;
}

std::string idFile() { return paths::Join("guard_device_id"); }
std::string stateFile() { return paths::Join("guard_state.json"); }

bool validID(std::string_view id) {
  // Upper case fails here, so the caller lowers the text first.
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

std::string newID() {
  unsigned char b[16];
  // Without random bytes the time serves as the id. "dev-" and lower-case hex digits pass validID,
  // as do the usual 32 digits, so either form is accepted when read back.
  if (RAND_bytes(b, sizeof b) != 1) return fmt::format("dev-{:x}", clock::Now().UnixNano());
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string readDeviceID() {
  // Held from the read to the write; otherwise two first callers could each make an id and one
  // would use an id that is not on disk.
  MutexLock lk(state().idMu);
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

// scheme://authority in lower case, a default port dropped: where a request may be redirected.
std::string originOf(std::string_view url) {
  size_t sep = url.find("://");
  // An empty origin differs from the backend's, so a redirect without a scheme is refused.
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
  // Trailing slashes go because the paths begin with one.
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
  // Decoded before the status is looked at, so that the backend's own msg can explain a 4xx or 5xx
  // below.
  if (!json::Decode(r->body, out)) return Failf("管家后台返回非 JSON（HTTP {}）", r->status);
  if (r->status >= 400) return Fail(firstNonBlank(out.msg, fmt::format("管家后台 HTTP {}", r->status)));
  return Ok();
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

void ensureLoadedLocked(State& st) REQUIRES(st.mu) {
  if (st.loaded) return;
  // Set before the read, so a missing or damaged file is not tried again; the fresh status then
  // stands.
  st.loaded = true;
  st.current = fresh();
  auto content = platform::fs::ReadFile(stateFile(), kStateCap);
  if (!content) return;
  Status saved;
  if (!json::Decode(*content, saved)) return;
  // The id and name of this machine win over those in the file, which may be out of date.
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

// The operation's copy becomes the current status, in memory and in the file.
void keepLocked(State& st, const Status& s) REQUIRES(st.mu) {
  st.current = s;
  saveLocked(s);
}

// Records a failed or refused operation.
Status failLocked(State& st, Status s, std::string error) REQUIRES(st.mu) {
  // Only the binding flag and the error change; configuration and notices from earlier stay
  // usable.
  s.attached = false;
  s.lastError = std::move(error);
  keepLocked(st, s);
  return s;
}

// Changes only the caller's copy; keepLocked must follow.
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
      // The first pass attaches whatever the saved status says. A failed heartbeat clears
      // attached, so the pass after it attaches again.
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
  MutexLock lk(build().mu);
  build().base = std::string(origin);
}

std::string Base() {
  MutexLock lk(build().mu);
  return build().base;
}

void SetBuild(std::string_view version, std::string_view edition) {
  MutexLock lk(build().mu);
  build().version = std::string(text::TrimSpace(version));
  build().edition = std::string(text::TrimSpace(edition));
}

std::string AppVersion() {
  MutexLock lk(build().mu);
  return build().version;
}

std::string DeviceID() { return readDeviceID(); }

Status Attach(std::string_view token, const json::Value& user) {
  State& st = state();
  MutexLock lk(st.mu);
  ensureLoadedLocked(st);
  Status s = st.current;
  if (text::TrimSpace(token).empty()) {
    // Goes into the returned copy only; the held status and the file stay as they were.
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
  // Kept before the two fetches, so the binding is already stored if the process ends during them.
  // The second call adds what they brought.
  keepLocked(st, s);
  refreshConfigLocked(token, s);
  refreshNoticeLocked(token, s);
  keepLocked(st, s);
  return s;
}

Status Heartbeat() {
  State& st = state();
  MutexLock lk(st.mu);
  ensureLoadedLocked(st);
  Status s = st.current;
  std::string token = secure::LoadToken();
  // Unlike a blank token in Attach, this is recorded and ends the attached state.
  if (token.empty()) return failLocked(st, s, "未登录");
  json::Value body = {{"app_version", AppVersion()}, {"edition", edition()}, {"device_name", deviceName()}};
  apiResp rep;
  if (auto r = call("POST", "/v1/device/heartbeat", token, DeviceID(), &body, rep); !r)
    return failLocked(st, s, r.error().text());
  if (rep.code != 0) return failLocked(st, s, firstNonBlank(rep.msg, "心跳被拒绝"));
  // Copied first, because succeedLocked applies the reply to s.
  std::string held = s.configVersion;
  std::string now = rep.data ? detail::Str(member(*rep.data, "configVersion")) : "";
  succeedLocked(rep, s);
  // Held "7" against a reply of "8" fetches; "7" against "7" does not, unless no configuration is
  // held. A reply without data leaves now empty, which also fetches.
  if (text::TrimSpace(held).empty() || held != now || !s.config) refreshConfigLocked(token, s);
  refreshNoticeLocked(token, s);
  keepLocked(st, s);
  return s;
}

void Start() {
  State& st = state();
  MutexLock lk(st.loopMu);
  // On a second Start the new loop is spawned first; the assignment then stops and joins the old
  // one, as std::jthread does.
  st.loop = task::Spawn("guardapi", runLoop);
}

Status StatusSnapshot() {
  State& st = state();
  MutexLock lk(st.mu);
  ensureLoadedLocked(st);
  return st.current;
}

void Clear() {
  State& st = state();
  MutexLock lk(st.mu);
  // The device id survives, since it is read from its own file.
  st.current = fresh();
  // Keeps a later call from loading the state file over the cleared status.
  st.loaded = true;
  saveLocked(st.current);
}

namespace detail {

void Reset() {
  State& st = state();
  {
    // The loop is joined without holding mu: a pass needs mu to finish, so holding it here would
    // deadlock.
    MutexLock lk(st.loopMu);
    if (st.loop.joinable()) {
      st.loop.request_stop();
      st.loop.join();
    }
  }
  MutexLock lk(st.mu);
  // The file is left alone, so the next operation loads it again.
  st.loaded = false;
  st.current = Status{};
}

}  // namespace detail

}  // namespace veltrane::guardapi

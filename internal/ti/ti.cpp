/*
 * Reports file hashes to the backend in batches and asks it for verdicts on hashes, keeping to a
 * local daily limit and skipping hashes already reported. Report filters its items against the
 * saved state, posts them chunk by chunk and saves the state after each accepted chunk;
 * ReportAsync runs the same path on a background task and keeps the outcome for LastResult and
 * Status. One State object holds the shared data behind three mutexes: the saved state, the last
 * result and the number of running tasks. No code here holds two of them at once.
 */
#include "internal/ti/ti.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "internal/guardapi/guardapi.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "platform/fs.h"

namespace veltrane::ti {

VELTRANE_JSON(Item, sha256, md5, sha1, file_name, file_size);
VELTRANE_JSON(Result, sent, accepted, merged, rejected, invalid, reason, err);
VELTRANE_JSON(CloudInfo, verdict, risk, name, queued, queueStatus);
VELTRANE_JSON(StatusInfo, dailyMax, day, enabled, last, lastAt, localEnabled, login, remoteEnabled, seenCount,
              todaySent);

namespace {

using namespace std::chrono_literals;

constexpr auto kHTTPTimeout = 20s;
constexpr size_t kReplyCap = 4u << 20;
constexpr size_t kFileCap = 16u << 20;  // 5,000 hashes with their times take under 400 KiB

// What ti_state.json holds: the local day that count belongs to, and the normalised SHA-256 of
// each reported file with the Unix time of its report.
struct stateFile {
  std::string day;
  int64_t count = 0;
  std::map<std::string, int64_t> seen;
};
VELTRANE_JSON(stateFile, day, count, seen);

struct settingsFile {
  // Optional so that a file without the field can be told from one that says false; a missing
  // field counts as on.
  std::optional<bool> enabled;
};
VELTRANE_JSON(settingsFile, enabled);

struct State {
  Mutex mu;  // st and loaded, the save included
  bool loaded GUARDED_BY(mu) = false;
  stateFile st GUARDED_BY(mu);
  Mutex lastMu;
  Result last GUARDED_BY(lastMu);
  Time lastTime GUARDED_BY(lastMu);
  Mutex idleMu;
  std::condition_variable idle;
  // Background reports started but not yet finished; WaitIdle waits for 0.
  int running GUARDED_BY(idleMu) = 0;
};

// Never destroyed: a background report may still run while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

std::string statePath() { return paths::Join("ti_state.json"); }
std::string settingsPath() { return paths::Join("ti_settings.json"); }

// The local calendar day decides when the count starts again. The second argument is a layout
// written as a sample date.
std::string today() { return Format(clock::Now().Local(), "2006-01-02"); }

// Hashes pass through here before they are stored or compared, so case and stray blanks never make
// two entries of one hash.
std::string norm(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The caller holds State::mu. Failures are dropped on purpose: the state in memory still prevents
// repeats until the process ends.
void saveStateLocked(stateFile& st) {
  if (st.seen.size() > kCacheLimit) {
    std::vector<std::pair<int64_t, std::string>> byTime;
    byTime.reserve(st.seen.size());
    for (auto& [h, t] : st.seen) byTime.emplace_back(t, h);
    // With time first in the pair and a descending order, this moves the newest kCacheLimit
    // entries to the front without a full sort. One entry over the limit drops just the oldest;
    // equal times are decided by the hash.
    std::nth_element(byTime.begin(), byTime.begin() + kCacheLimit, byTime.end(), std::greater<>());
    std::map<std::string, int64_t> kept;
    for (size_t i = 0; i < kCacheLimit; ++i) kept.emplace(std::move(byTime[i].second), byTime[i].first);
    st.seen = std::move(kept);
  }
  auto data = json::Encode(st);
  if (!data || !platform::fs::MkdirAll(paths::Home(), 0755)) return;
  // Through a temp file: a crash halfway through an overwrite would forget every reported hash.
  (void)platform::fs::WriteFileAtomic(statePath(), *data, 0600);
}

// Loads at first use, then rolls the count over to a new local day.
stateFile& currentLocked(State& s) REQUIRES(s.mu) {
  if (!s.loaded) {
    // Set before the read, so a missing or damaged file means starting empty and is not read again
    // on each call.
    s.loaded = true;
    s.st = stateFile{};
    if (auto content = platform::fs::ReadFile(statePath(), kFileCap)) {
      // Decoded into a separate object, so a failure halfway leaves no partial state.
      stateFile f;
      if (json::Decode(*content, f)) s.st = std::move(f);
    }
  }
  std::string d = today();
  // A day that differs in either direction resets the count, a clock set back included. The seen
  // hashes outlive the day, so yesterday's files are not sent again.
  if (s.st.day != d) {
    s.st.day = d;
    s.st.count = 0;
  }
  return s.st;
}

bool loggedIn() { return !text::TrimSpace(secure::LoadToken()).empty(); }

std::string base() {
  std::string b(text::TrimSpace(guardapi::Base()));
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool isHTTPS(std::string_view url) { return text::HasPrefixFold(url, "https://"); }

// One POST to the backend; the status and the body (up to the cap) go back.
veltrane::Result<http::Response> post(std::string_view path, std::string body) {
  std::string b = base();
  if (b.empty()) return Fail("管家后台地址未配置");
  // The bearer token never travels over plain HTTP.
  if (!isHTTPS(b)) return Fail("管家后台地址必须是 https");
  http::Request req;
  req.method = "POST";
  req.url = b + std::string(path);
  req.body = std::move(body);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", "QarvelVeltrane/" + guardapi::AppVersion());
  if (std::string tok(text::TrimSpace(secure::LoadToken())); !tok.empty())
    req.headers.emplace_back("Authorization", "Bearer " + tok);
  if (std::string id = guardapi::DeviceID(); !id.empty()) req.headers.emplace_back("X-Guard-Device", id);
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = kHTTPTimeout;
  req.maxBody = kReplyCap;
  // The check on the base address covers only the first hop; this one keeps a redirect from
  // leading on to plain HTTP.
  req.checkRedirect = [](const std::string& next, int) -> veltrane::Status {
    if (!isHTTPS(next)) return Fail("重定向到 http 已拒绝");
    return Ok();
  };
  auto r = http::Do(req);
  // Keeps the original error code, so callers can still tell causes apart behind the new text.
  if (!r) return Fail(Error("后台连接失败：" + r.error().text(), r.error().code()));
  return r;
}

veltrane::Result<detail::ReportCounts> reportChunk(const std::vector<Item>& chunk) {
  // The list is joined by hand from separately encoded items: two items give {"items":[a,b]}.
  std::string body = R"({"items":[)";
  for (size_t i = 0; i < chunk.size(); ++i) {
    auto one = json::Encode(chunk[i]);
    if (!one) return Fail(one.error());
    if (i) body += ',';
    body += *one;
  }
  body += "]}";
  auto r = post("/api/v1/sample/report", std::move(body));
  if (!r) return Fail(r.error());
  auto counts = detail::ParseReport(r->status, r->body);
  if (!counts) return counts;
  // Every item of an accepted chunk counts as reported, whatever the backend did with it.
  State& s = state();
  // Locked only after the POST has returned, so a request that takes its full 20 seconds does not
  // hold up Enabled or Status.
  MutexLock lk(s.mu);
  stateFile& st = currentLocked(s);
  int64_t now = clock::Now().Unix();
  for (const Item& it : chunk) {
    // emplace adds nothing for a hash already there, so a hash that comes twice in a chunk uses
    // one unit of the daily count and keeps its first time.
    if (st.seen.emplace(norm(it.sha256), now).second) ++st.count;
  }
  saveStateLocked(st);
  return counts;
}

// Adds in 64 bits and then saturates. The clamping in ParseReport keeps b small enough for that
// addition not to overflow.
int sumInt(int a, int64_t b) { return static_cast<int>(std::clamp<int64_t>(a + b, INT32_MIN, INT32_MAX)); }

std::string logLine(const Result& r) {
  if (r.sent > 0)
    return fmt::format("上报 {} 个样本：接受 {}、合并 {}、拒绝 {}", r.sent, r.accepted, r.merged, r.rejected);
  if (!r.err.empty()) return "上报失败：" + r.err;
  return "";
}

}  // namespace

// On unless the file clearly says false: a missing, unreadable or damaged file, or one without the
// field, leaves reporting on.
bool LocalEnabled() {
  auto content = platform::fs::ReadFile(settingsPath(), kFileCap);
  if (!content) return true;
  settingsFile f;
  if (!json::Decode(*content, f) || !f.enabled) return true;
  return *f.enabled;
}

veltrane::Status SetLocalEnabled(bool on) {
  if (auto r = platform::fs::MkdirAll(paths::Home(), 0755); !r) return r;
  settingsFile f{on};
  auto data = json::Encode(f);
  if (!data) return Fail(data.error());
  if (auto w = platform::fs::WriteFileAtomic(settingsPath(), *data, 0600); !w) return w;
  // Logged only once the new setting is on disk.
  actlog::Add("设置", on ? "开启云端情报上报" : "关闭云端情报上报");
  return Ok();
}

namespace detail {

// The backend can switch reporting off through ti_report; with no config, or without that key, it
// stays on. Numbers count as on unless 0, and strings are normalised first, so " OFF " turns it
// off while an unknown word leaves it on.
bool configEnabled() {
  guardapi::Status g = guardapi::StatusSnapshot();
  if (!g.config) return true;
  auto it = g.config->find("ti_report");
  if (it == g.config->end()) return true;
  const json::Value& v = it->second;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = norm(v.get<std::string>());
    return !(t == "0" || t == "false" || t == "off" || t == "no");
  }
  return true;  // null, a list or an object
}

// Picks what may be sent and returns it with the number of items whose hashes are incomplete.
// Known hashes are skipped before the budget is checked, so they cost nothing: with 2 left today
// and one known and three new items, the first two new ones are kept.
std::pair<std::vector<Item>, int> filter(const std::vector<Item>& items) {
  State& s = state();
  MutexLock lk(s.mu);
  stateFile& st = currentLocked(s);
  int64_t budget = kLocalDaily - st.count;
  std::vector<Item> kept;
  int dropped = 0;
  for (const Item& in : items) {
    std::string sha = norm(in.sha256), md5 = norm(in.md5);
    // Lengths only: the backend judges the digits.
    if (sha.size() != 64 || md5.size() != 32) {
      ++dropped;
      continue;
    }
    if (st.seen.contains(sha)) continue;
    // Stops here instead of skipping, so items after this point are not checked or counted as
    // dropped.
    if (budget <= 0) break;
    std::string name = in.file_name;
    if (text::TrimSpace(name).empty()) name = "unknown";
    kept.push_back(Item{std::move(sha), std::move(md5), norm(in.sha1), std::move(name), in.file_size});
    --budget;
  }
  return {std::move(kept), dropped};
}

void Reset() {
  // Must come first: a report still running would write its result into the state just cleared.
  WaitIdle();
  State& s = state();
  {
    MutexLock lk(s.mu);
    // Makes the next use read the file again; the file itself is left alone.
    s.loaded = false;
    s.st = stateFile{};
  }
  MutexLock lk(s.lastMu);
  s.last = Result{};
  s.lastTime = Time{};
}

void WaitIdle() {
  State& s = state();
  MutexLock lk(s.idleMu);
  s.idle.wait(lk.Native(), [&]() REQUIRES(s.idleMu) { return s.running == 0; });
}

}  // namespace detail

bool Enabled() {
  if (!loggedIn() || !LocalEnabled() || !detail::configEnabled()) return false;
  State& s = state();
  MutexLock lk(s.mu);
  return currentLocked(s).count < kLocalDaily;
}

// Chunks go out in order and the first failure ends the run. Chunks accepted before it are already
// saved, so a later call does not resend them.
Result Report(const std::vector<Item>& items) {
  Result out;
  auto [kept, dropped] = detail::filter(items);
  out.sent = static_cast<int>(kept.size());
  if (dropped > 0) out.reason = fmt::format("跳过 {} 条哈希不全的样本", dropped);
  for (size_t i = 0; i < kept.size(); i += kMaxBatch) {
    std::vector<Item> chunk(kept.begin() + static_cast<std::ptrdiff_t>(i),
                            kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), i + kMaxBatch)));
    auto r = reportChunk(chunk);
    if (!r) {
      out.err = r.error().text();
      break;
    }
    out.accepted = sumInt(out.accepted, r->accepted);
    out.merged = sumInt(out.merged, r->merged);
    out.rejected = sumInt(out.rejected, r->rejected);
    out.invalid = sumInt(out.invalid, r->invalid);
    // A reason given by the backend replaces the local note about skipped items, and a later
    // chunk's reason replaces an earlier one's.
    if (!text::TrimSpace(r->reject_reason).empty()) out.reason = r->reject_reason;
  }
  return out;
}

void ReportAsync(const std::vector<Item>& items) {
  if (items.empty() || !Enabled()) return;
  State& s = state();
  {
    MutexLock lk(s.idleMu);
    // Counted before the task starts, so a WaitIdle straight after this call already waits for it.
    ++s.running;
  }
  // The items are copied because the caller's vector may be gone before the task runs; the State
  // can be held by reference since it is never destroyed.
  task::Go("ti-report", [copy = items, &s] {
    task::Guard("ti-report", [&] {
      Result r = Report(copy);
      {
        MutexLock lk(s.lastMu);
        s.last = r;
        s.lastTime = clock::Now();
      }
      actlog::Add("情报", logLine(r));
    });
    MutexLock lk(s.idleMu);
    if (--s.running == 0) s.idle.notify_all();
  });
}

std::pair<Result, Time> LastResult() {
  State& s = state();
  // One lock covers both reads, so the time belongs to the result returned with it.
  MutexLock lk(s.lastMu);
  return {s.last, s.lastTime};
}

// Hashes that are not 64 characters long are left out without an error, and if none remain the
// answer is an empty success, even when logged out. If a chunk fails, the verdicts from earlier
// chunks come back along with the error. The map's keys are lower case.
std::pair<std::map<std::string, CloudInfo>, veltrane::Status> Verdicts(const std::vector<std::string>& sha256s) {
  std::map<std::string, CloudInfo> out;
  std::vector<std::string> hashes;
  for (const auto& h : sha256s) {
    std::string n = norm(h);
    if (n.size() == 64) hashes.push_back(std::move(n));
  }
  if (hashes.empty()) return {std::move(out), Ok()};
  if (!loggedIn()) return {std::move(out), Fail("未登录")};
  for (size_t i = 0; i < hashes.size(); i += kMaxBatch) {
    json::Value list = json::Value::array();
    for (size_t j = i; j < std::min(hashes.size(), i + kMaxBatch); ++j) list.push_back(hashes[j]);
    auto body = json::Marshal(json::Value{{"sha256", std::move(list)}});
    if (!body) return {std::move(out), Fail(body.error())};
    auto r = post("/api/v1/sample/verdicts", std::move(*body));
    if (!r) return {std::move(out), Fail(r.error())};
    if (auto p = detail::ParseVerdicts(r->status, r->body, out); !p) return {std::move(out), p};
  }
  return {std::move(out), Ok()};
}

StatusInfo Status() {
  StatusInfo info;
  // Called before s.mu is taken below, because Enabled locks that mutex itself.
  info.enabled = Enabled();
  info.localEnabled = LocalEnabled();
  info.remoteEnabled = detail::configEnabled();
  info.login = loggedIn();
  info.dailyMax = kLocalDaily;
  State& s = state();
  {
    MutexLock lk(s.mu);
    stateFile& st = currentLocked(s);
    info.todaySent = static_cast<int>(st.count);
    info.seenCount = static_cast<int>(st.seen.size());
    info.day = st.day;
  }
  MutexLock lk(s.lastMu);
  info.last = s.last;
  // Stays empty until a background report has finished; direct calls to Report do not set it.
  if (!s.lastTime.IsZero()) info.lastAt = Format(s.lastTime.Local(), "2006-01-02 15:04:05");
  return info;
}

}  // namespace veltrane::ti

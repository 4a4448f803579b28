/*
 * Keeps the alerts and the last report in one process-wide state under a single mutex, fed by
 * background tasks and copied out by SnapshotNow. A sample turns memory and drive figures into
 * push and clear calls, which change the list by key and save it. The report check compares
 * today's date with the day of the last report, so a day done is not done twice. Stored files have
 * to be loaded before the tasks start, or the first save would replace the old list. Functions
 * ending in Locked expect the mutex held; push, clear and runReport take it themselves.
 */
#include "internal/watch/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/avengine/scan.h"
#include "internal/collector/collector.h"
#include "internal/guard/guard.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored_list.h"
#include "internal/startup/startup.h"
#include "platform/fs.h"
#include "platform/sys.h"

namespace veltrane::watch {

using namespace std::chrono_literals;

namespace {

namespace fs = platform::fs;

// The alert text in sample() multiplies the streak by 30, so a change of this period has to be
// made there too.
constexpr auto kSampleEvery = 30s;
constexpr auto kReportEvery = 60s;
constexpr auto kDismissFor = 6h;
constexpr uint64_t kLowMemMB = 500;
constexpr int kStreakToAlert = 5;
constexpr double kCriticalFreeGB = 5;
constexpr double kTightCFreeGB = 10;
// SnapshotNow writes "09:00" as plain text and has to follow a change here.
constexpr int kReportHour = 9;
constexpr size_t kMaxFile = 4 << 20;

struct state {
  Mutex mu;
  std::vector<Alert> alerts GUARDED_BY(mu);  // newest first
  // An entry outlives its six hours; push then ignores it. std::less<> allows lookups by
  // string_view.
  std::map<std::string, Time, std::less<>> dismissed GUARDED_BY(mu);
  std::optional<Report> lastReport GUARDED_BY(mu);
  // Local date of lastReport, as "2026-03-02". Empty means none is known, so the next check from
  // nine on writes one.
  std::string lastReportDay GUARDED_BY(mu);
  Time lastCheckAt GUARDED_BY(mu);
  int memHighStreak GUARDED_BY(mu) = 0;
  bool started GUARDED_BY(mu) = false;
  // Set when alerts.json could be neither read nor kept aside: nothing is saved over it then.
  bool alertsFrozen GUARDED_BY(mu) = false;
  Seam<std::function<void()>> dailyScan;  // tests
};

state& pkg() {
  static state s;
  return s;
}

std::string nowStr() { return Format(clock::Now().Local(), kDateTime); }

// At exactly 09:00:00 the answer is still today, a moment later tomorrow.
Time nextNine() {
  Time now = clock::Now().Local();
  auto f = now.Fields();
  Time nine = Time::Date(int(f.year), f.month, f.day, kReportHour, 0, 0, 0, Time::Zone::kLocal);
  return now.After(nine) ? nine.Add(24h) : nine;
}

// The folder is made first, since a save may be the first thing written there. The atomic write
// leaves either the old list or the new one, not half of each.
Status writeAlerts(const std::vector<Alert>& list) {
  if (auto st = fs::MkdirAll(paths::Home(), 0755); !st) return st;
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(alertsPath(), *body, 0644);
}

// Failures are silent: the list in memory is what the page shows.
void saveAlertsLocked(state& s) REQUIRES(s.mu) {
  if (!s.alertsFrozen) (void)writeAlerts(s.alerts);
}

// A damaged file is kept aside and what could be read of it saved afresh (paths::ReadStoredList),
// never read as empty and saved over.
void loadAlertsLocked(state& s) REQUIRES(s.mu) {
  auto read = paths::ReadStoredList<Alert>(alertsPath(), "watch 告警记录", writeAlerts, paths::DecodeSalvaging<Alert>, kMaxFile);
  // Set at each load, so a later good one lifts the freeze.
  s.alertsFrozen = !read.state;
  s.alerts = std::move(read.items);
}

// Day names sort as text in date order, so the greatest name is the newest. If that one cannot be
// parsed, no older one is tried and the day stays empty, which lets today's report be written
// again.
void loadLastReportLocked(state& s) REQUIRES(s.mu) {
  s.lastReport.reset();
  s.lastReportDay.clear();
  auto entries = fs::List(reportsDir());
  if (!entries) return;
  std::string newest;
  for (const auto& e : *entries) {
    if (!e.IsDir() && e.name.ends_with(".json") && e.name > newest) newest = e.name;
  }
  if (newest.empty()) return;
  auto body = fs::ReadFile(winpath::Join(reportsDir(), newest), kMaxFile);
  auto r = body ? parseReport(*body) : std::nullopt;
  if (!r) return;
  s.lastReport = std::move(*r);
  // Cuts the five characters of ".json": "2026-03-02.json" gives "2026-03-02", the form
  // maybeReport compares.
  s.lastReportDay = newest.substr(0, newest.size() - 5);
}

// The flag is tested and set under one lock, so only one of two callers at once gets true. Loading
// under the same lock keeps a snapshot from seeing a half-loaded state.
bool begin() {
  MutexLock lk(pkg().mu);
  if (pkg().started) return false;
  pkg().started = true;
  loadAlertsLocked(pkg());
  loadLastReportLocked(pkg());
  return true;
}

// The pointer leads into ov and is good only as long as ov is.
const collector::DiskInfo* diskC(const collector::Overview& ov) {
  if (!ov.disks) return nullptr;
  for (const auto& d : *ov.disks)
    if (d.drive == "C:") return &d;
  return nullptr;
}

}  // namespace

std::string alertsPath() { return paths::Join("alerts.json"); }
std::string reportsDir() { return paths::Join("reports"); }

// An alert with the same key is updated in place, keeping its position and title: "disk-C:" raised
// at 8 GB keeps its first title when 4 GB turns it critical.
void push(std::string_view level, std::string_view key, std::string_view title, std::string_view detail) {
  state& s = pkg();
  MutexLock lk(s.mu);
  if (auto d = s.dismissed.find(key); d != s.dismissed.end() && clock::Now().Sub(d->second) < kDismissFor) return;
  auto it = std::find_if(s.alerts.begin(), s.alerts.end(), [&](const Alert& a) { return a.key == key; });
  if (it != s.alerts.end()) {
    it->level = level;
    it->detail = detail;
    it->time = nowStr();
  } else {
    s.alerts.insert(s.alerts.begin(),
                    Alert{std::string(key), std::string(level), std::string(title), std::string(detail), nowStr()});
    // New alerts go in front, so the cut drops the oldest.
    if (s.alerts.size() > kMaxAlerts) s.alerts.resize(kMaxAlerts);
  }
  saveAlertsLocked(s);
}

// Saves only after a removal: sample() calls this for each healthy drive every time, mostly with
// nothing to remove.
void clear(std::string_view key) {
  state& s = pkg();
  MutexLock lk(s.mu);
  if (std::erase_if(s.alerts, [&](const Alert& a) { return a.key == key; }) > 0) saveAlertsLocked(s);
}

void Dismiss(std::string_view key) {
  state& s = pkg();
  MutexLock lk(s.mu);
  // Recorded under the same lock as the removal, or a sample in between could raise the alert
  // again. A second dismissal restarts the six hours.
  s.dismissed.insert_or_assign(std::string(key), clock::Now());
  std::erase_if(s.alerts, [&](const Alert& a) { return a.key == key; });
  saveAlertsLocked(s);
}

void sample() {
  collector::Overview ov = collector::GetOverview();
  int streak;
  auto mem = platform::sys::Memory();
  uint64_t availMB = mem ? mem->availPhys >> 20 : 0;
  {
    // Released before push and clear, which lock the same mutex.
    MutexLock lk(pkg().mu);
    pkg().lastCheckAt = clock::Now();
    // Unreadable statistics count as not low.
    pkg().memHighStreak = mem && availMB < kLowMemMB ? pkg().memHighStreak + 1 : 0;
    streak = pkg().memHighStreak;
  }
  // A streak of 1 to 4 neither raises nor clears, so an alert loaded from the file stays until a
  // sample is not low. From the fifth on each low sample refreshes the text: 5 * 30 gives 150
  // seconds, the next 180.
  if (streak >= kStreakToAlert) {
    push("warn", "mem-high", "内存快见底了",
         fmt::format("可用内存只剩 {} MB，已持续约 {} 秒（占用 {:.0f}%，{:.0f} / {:.0f} MB）。去「内存」页释放一下，或者看看是谁在吃。",
                     availMB, streak * 30, ov.memPercent, double(ov.memUsedMB), double(ov.memTotalMB)));
  } else if (streak == 0) {
    clear("mem-high");
  }
  if (!ov.disks) return;
  for (const auto& d : *ov.disks) {
    std::string key = "disk-" + d.drive;
    // The critical test has to come first, as 4 GB on C: meets the second one too. Other drives
    // have no second limit: D: with 6 GB is cleared.
    if (d.freeGB < kCriticalFreeGB) {
      push("critical", key, d.drive + " 盘快满了",
           fmt::format("只剩 {:.1f} GB（总 {:.0f} GB）。系统盘低于 {:.0f} GB 会开始出各种怪问题。", d.freeGB, d.totalGB,
                       kCriticalFreeGB));
    } else if (d.drive == "C:" && d.freeGB < kTightCFreeGB) {
      push("warn", key, "C 盘空间偏紧",
           fmt::format("只剩 {:.1f} GB（总 {:.0f} GB）。先去「清理」页扫一遍白名单垃圾。", d.freeGB, d.totalGB));
    } else {
      clear(key);
    }
  }
}

// Uses the keys of sample(), so the two update one alert instead of adding a second. It clears
// nothing.
void diskCheck() {
  collector::Overview ov = collector::GetOverview();
  if (!ov.disks) return;
  for (const auto& d : *ov.disks) {
    std::string detail = fmt::format("只剩 {:.1f} GB", d.freeGB);
    if (d.freeGB < kCriticalFreeGB) {
      push("critical", "disk-" + d.drive, d.drive + " 盘快满了", detail);
    } else if (d.drive == "C:" && d.freeGB < kTightCFreeGB) {
      push("warn", "disk-C:", "C 盘空间偏紧", detail);
    }
  }
}

Report runReport() {
  Report r;
  r.at = nowStr();
  collector::Overview ov = collector::GetOverview();
  r.cpuPercent = ov.cpuPercent;
  r.memPercent = ov.memPercent;
  r.memUsedMB = ov.memUsedMB;
  r.memTotalMB = ov.memTotalMB;
  if (const auto* c = diskC(ov)) {
    r.diskCFreeGB = c->freeGB;
    r.diskCPercent = c->percent;
  }
  r.startups = int64_t(startup::List().size());
  // Left at 0 when unavailable, which also keeps the note on old signatures out.
  if (guard::Status g = guard::Get(); g.available) r.signatureAge = g.signatureAge;

  std::vector<std::string> notes;
  if (r.memPercent >= 80) notes.push_back("内存偏高");
  // 0 stands for no C: drive and must not read as a tight one.
  if (r.diskCFreeGB > 0 && r.diskCFreeGB < kTightCFreeGB) notes.push_back("C 盘偏紧");
  if (r.signatureAge > 3) notes.push_back("病毒库偏旧");
  if (r.startups > 12) notes.push_back("开机启动项偏多");
  if (notes.empty()) notes.push_back("各项正常");
  r.summary = text::Join(notes, " · ");

  std::string day = Format(clock::Now().Local(), kDateOnly);
  if (fs::MkdirAll(reportsDir(), 0755)) {
    if (auto body = json::EncodeIndent(r)) (void)fs::WriteFileAtomic(winpath::Join(reportsDir(), day + ".json"), *body, 0644);
  }
  // Set even when the file could not be written, so the day counts as done for this process.
  MutexLock lk(pkg().mu);
  pkg().lastReport = r;
  pkg().lastReportDay = day;
  return r;
}

// Any hour from nine on passes, so a start at 15:00 without a report of today catches up at once.
void maybeReport() {
  Time now = clock::Now().Local();
  if (now.Fields().hour < kReportHour) return;
  {
    MutexLock lk(pkg().mu);
    if (pkg().lastReportDay == Format(now, kDateOnly)) return;
  }
  runReport();
  if (auto standIn = pkg().dailyScan.Get()) {
    standIn();
  } else {
    task::Go("watch-autoscan", [] { (void)av::engine::DailyAutoScan(); });
  }
}

Report RunReportNow() {
  runReport();
  MutexLock lk(pkg().mu);
  return pkg().lastReport.value_or(Report{});
}

Snapshot SnapshotNow() {
  Time nine = nextNine();
  state& s = pkg();
  MutexLock lk(s.mu);
  Snapshot out{s.alerts, s.lastReport, "", Format(nine, kDateOnly) + " 09:00", s.started};
  if (!s.lastCheckAt.IsZero()) out.lastCheck = Format(s.lastCheckAt.Local(), "2006-01-02 15:04");
  return out;
}

void sampleLoop(std::stop_token st) {
  sample();
  clock::Ticker t(kSampleEvery);
  while (t.Wait(st)) sample();
}

void reportLoop(std::stop_token st) {
  maybeReport();
  clock::Ticker t(kReportEvery);
  while (t.Wait(st)) maybeReport();
}

void Start() {
  if (!begin()) return;
  // A default stop_token can never be stopped, so both loops run as long as the process.
  task::Go("watch-sample", [] { sampleLoop({}); });
  task::Go("watch-report", [] { reportLoop({}); });
  task::Go("watch-disk", diskCheck);
}

namespace detail {

void Reset() {
  state& s = pkg();
  MutexLock lk(s.mu);
  s.alerts.clear();
  s.dismissed.clear();
  s.lastReport.reset();
  s.lastReportDay.clear();
  s.lastCheckAt = Time();
  s.memHighStreak = 0;
  s.started = false;
}

// Does nothing while the watch is marked started; a second load needs Reset first.
void Load() { (void)begin(); }

ScopedDailyScan::ScopedDailyScan(std::function<void()> fn) : Scoped(pkg().dailyScan, std::move(fn)) {}

}  // namespace detail

}  // namespace veltrane::watch

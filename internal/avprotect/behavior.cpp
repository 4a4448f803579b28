/*
 * Polls the system on up to four background tasks and turns what is new since the previous look
 * into scored events. StartBehavior takes a baseline for processes, files and autorun entries,
 * then starts a task per switched-on watcher; each tick compares a fresh listing with what was
 * seen, judges the differences and hands findings to pushBehaviorEvent. Settings, baselines,
 * counters and the event list sit in one state object under one mutex. Ticks judge and push with
 * that mutex released, because pushing takes it again. A restart needs StopBehavior first, as a
 * running monitor ignores a second start.
 */
#include "internal/avprotect/behavior.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/inspect.h"
#include "internal/avengine/rules.h"
#include "internal/avprotect/proc_key.h"
#include "internal/avprotect/sample.h"
#include "internal/avquarantine/quarantine.h"
#include "platform/fs.h"
#include "platform/fswatch.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/registry.h"

namespace veltrane::av::protect {

VELTRANE_JSON(BehaviorEvent, time, kind, title, detail, path, pid, level, score, rule)
VELTRANE_JSON(BehaviorStatus, enabled, autoQuarantine, procWatch, fileWatch, regWatch, netWatch, running, watchDirs,
              procEvents, fileEvents, regEvents, netEvents, total, lastEvent, quarantined, events)

namespace {

using namespace std::chrono_literals;

// Images of launched processes above 8 MiB (8 << 20 bytes) are scored by their launch alone and
// not opened.
constexpr int64_t kInspectMaxBytes = 8 << 20;
// Measured against the modification time: a file changed exactly 300 s ago is still judged, at 301
// s it is passed over.
constexpr auto kDroppedWithin = 300s;
// Counted from the last sighting, not from the last event, so a connection that ticks keep seeing
// does not raise again however long it lasts.
constexpr auto kConnectionQuiet = 10min;
// Must stay above kConnectionQuiet: forgetting an entry sooner would make its connection count as
// new before the quiet time is over.
constexpr auto kConnectionForget = 30min;
// In characters, as clip counts them, not in bytes.
constexpr size_t kCommandLineShown = 220;
constexpr size_t kAutorunValueShown = 200;

// State shared by the watcher tasks and by callers on other threads. The annotations tie each
// guarded field to behMu.
struct behaviorState {
  Mutex behMu;
  BehaviorConfig behCfg GUARDED_BY(behMu);
  bool behRunning GUARDED_BY(behMu) = false;
  // Holds a value from StartBehavior until StopBehavior swaps it out. A new source per start keeps
  // an old stop request from reaching the new watchers.
  std::optional<std::stop_source> behStop GUARDED_BY(behMu);
  std::vector<BehaviorEvent> behEvents GUARDED_BY(behMu);  // newest first
  // Running totals of events raised (behQuarCnt: of successful quarantines), so neither the cap on
  // the list nor ClearBehaviorEvents lowers them.
  int64_t behProcCnt GUARDED_BY(behMu) = 0, behFileCnt GUARDED_BY(behMu) = 0, behRegCnt GUARDED_BY(behMu) = 0,
          behNetCnt GUARDED_BY(behMu) = 0, behQuarCnt GUARDED_BY(behMu) = 0;
  Time behLastTime GUARDED_BY(behMu);
  // Processes found by the baseline or already handed to judgeLaunch; an entry leaves when a tick
  // no longer lists its process.
  procSet behProcSeen GUARDED_BY(behMu);
  // Per watched folder: the stamps of its files as last listed.
  std::unordered_map<std::string, std::map<std::string, fileStamp>> behFileSeen GUARDED_BY(behMu);
  // Autorun entries as last read, entry name to value.
  std::map<std::string, std::string> behRegSeen GUARDED_BY(behMu);
  // Key "pid|address:port", value the time of the last sighting.
  std::unordered_map<std::string, Time> behNetSeen GUARDED_BY(behMu);
  int tasks GUARDED_BY(behMu) = 0;  // watcher tasks alive
  std::condition_variable_any ended;
};
// A function-local static is initialised once even when several threads arrive here first.
behaviorState& beh() {
  static behaviorState s;
  return s;
}

// Tells which watched folders may have changed, so a quiet tick lists none of them.
platform::fs::ChangeHint& dirHint() {
  static platform::fs::ChangeHint h;
  return h;
}

// The first n characters of s, and "…" when there were more.
std::string clip(std::string_view s, size_t n) {
  // i is a byte offset that moves by whole characters, so a multi-byte one is not split: "a汉b"
  // with n = 2 advances 1 + 3 bytes and gives "a汉…". A string of exactly n characters comes back
  // unchanged.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    size_t w = 1;
    (void)text::DecodeRune(s, i, w);
    i += w;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

// Text of nothing but white space counts as empty too.
std::string orDashes(std::string_view s) { return text::TrimSpace(s).empty() ? "--" : std::string(s); }

std::string nameOf(const platform::proc::Process& p) { return p.name.empty() ? p.kernelName : p.name; }

// The last step of a watcher task. The count changes under the mutex before the wake-up, so
// resetBehaviorForTest, which waits for 0, cannot miss it.
void taskEnded() {
  MutexLock lk(beh().behMu);
  beh().tasks--;
  beh().ended.notify_all();
}

// The task keeps name as a bare pointer, so the text must outlive it; the callers pass string
// literals.
void startWatcher(const char* name, std::stop_token stop, std::chrono::nanoseconds period, void (*tick)()) {
  {
    MutexLock lk(beh().behMu);
    // Counted before the task exists: otherwise behaviorTasks or a waiting reset could see 0 while
    // a watcher was about to run.
    beh().tasks++;
  }
  task::Go(name, [stop, period, tick, name] {
    behaviorLoop(stop, period, [&] { task::Guard(name, tick); });
    taskEnded();
  });
}

}  // namespace

// ---- settings ----

std::string behaviorFile() { return winpath::Join(engine::DataDir(), "behavior.json"); }

BehaviorConfig LoadBehaviorConfig() {
  auto body = platform::fs::ReadFile(behaviorFile(), 1 << 20);
  return body ? parseBehaviorConfig(*body) : BehaviorConfig{};
}

Status SaveBehaviorConfig(const BehaviorConfig& cfg) {
  auto body = json::EncodeIndent(cfg);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(behaviorFile(), *body, 0644);
}

Status SetBehaviorConfig(const BehaviorConfig& cfg) {
  // Saving comes first, so an error returns before the settings in force or the watchers are
  // touched.
  if (auto st = SaveBehaviorConfig(cfg); !st) return st;
  {
    MutexLock lk(beh().behMu);
    beh().behCfg = cfg;
  }
  // StartBehavior returns at once while behRunning is set, so without this stop the old watchers
  // would go on with their old switches. With enabled false, the stop is all that happens.
  StopBehavior();
  StartBehavior();
  actlog::Add("杀毒", fmt::format("行为监控：{}，自动隔离：{}", cfg.enabled, cfg.autoQuarantine));
  return Ok();
}

void loadBehaviorConfig() {
  // Read before the mutex is taken, so no watcher waits for the disk.
  BehaviorConfig c = LoadBehaviorConfig();
  MutexLock lk(beh().behMu);
  beh().behCfg = c;
}

// Gives a copy, so the caller keeps one consistent set even if the settings change meanwhile.
BehaviorConfig behaviorConfig() {
  MutexLock lk(beh().behMu);
  return beh().behCfg;
}

// ---- running ----

void StartBehavior() {
  BehaviorConfig cfg;
  std::stop_token stop;
  {
    behaviorState& s = beh();
    MutexLock lk(s.behMu);
    // Tested and set under one lock: of two simultaneous calls, one starts the watchers and the
    // other returns.
    if (s.behRunning || !s.behCfg.enabled) return;
    s.behStop.emplace();
    s.behRunning = true;
    // Token and settings are copied out because the priming below takes behMu itself.
    stop = s.behStop->get_token();
    cfg = s.behCfg;
  }
  if (cfg.procWatch) {
    // The baseline comes before the task, so processes already running are recorded as seen and
    // raise nothing.
    behaviorPrimeProcesses();
    startWatcher("av behaviour processes", stop, kProcWatchEvery, behaviorProcessTick);
  }
  if (cfg.fileWatch) {
    behaviorPrimeFiles();
    startWatcher("av behaviour files", stop, kFileWatchEvery, behaviorFileTick);
  }
  if (cfg.regWatch) {
    behaviorPrimeRegistry();
    startWatcher("av behaviour registry", stop, kRegWatchEvery, behaviorRegistryTick);
  }
  // No baseline here: connections already open at the start are judged by the first tick.
  if (cfg.netWatch) startWatcher("av behaviour network", stop, kNetWatchEvery, behaviorNetworkTick);
}

void StopBehavior() {
  std::optional<std::stop_source> stop;
  {
    MutexLock lk(beh().behMu);
    // Leaves behStop empty, so a second stop finds nothing to signal.
    stop.swap(beh().behStop);
    beh().behRunning = false;
  }
  if (stop) stop->request_stop();
}

// Waits before each tick; a stop request makes Wait return false, which ends the loop.
void behaviorLoop(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& tick) {
  clock::Ticker t{period};
  while (t.Wait(stop)) tick();
}

int behaviorTasks() {
  MutexLock lk(beh().behMu);
  return beh().tasks;
}

void resetBehaviorForTest() {
  StopBehavior();
  behaviorState& s = beh();
  MutexLock lk(s.behMu);
  // Waiting releases behMu, which taskEnded needs to lower the count. Clearing before the count is
  // 0 would let a late tick write into the emptied state.
  s.ended.wait(lk, [&]() REQUIRES(s.behMu) { return s.tasks == 0; });
  s.behCfg = {};
  s.behEvents.clear();
  s.behProcCnt = s.behFileCnt = s.behRegCnt = s.behNetCnt = s.behQuarCnt = 0;
  s.behLastTime = {};
  s.behProcSeen.clear();
  s.behFileSeen.clear();
  s.behRegSeen.clear();
  s.behNetSeen.clear();
  dirHint().Reset();
}

// ---- events ----

void pushBehaviorEvent(BehaviorEvent ev) {
  behaviorState& s = beh();
  MutexLock lk(s.behMu);
  s.behLastTime = ev.time;
  // An event of another kind is listed and sets the last-event time but moves no counter.
  if (ev.kind == "process") s.behProcCnt++;
  if (ev.kind == "file") s.behFileCnt++;
  if (ev.kind == "registry") s.behRegCnt++;
  if (ev.kind == "network") s.behNetCnt++;
  // The counters above have to read ev.kind before this move. Inserting at the front keeps the
  // newest first, so the resize cuts the oldest.
  s.behEvents.insert(s.behEvents.begin(), std::move(ev));
  if (s.behEvents.size() > behaviorEventMax) s.behEvents.resize(behaviorEventMax);
}

// Reads everything under one lock, so total agrees with the four counters. It can exceed the
// length of events, which is capped and can be cleared.
BehaviorStatus BehaviorSnapshot() {
  behaviorState& s = beh();
  MutexLock lk(s.behMu);
  return BehaviorStatus{.enabled = s.behCfg.enabled,
                        .autoQuarantine = s.behCfg.autoQuarantine,
                        .procWatch = s.behCfg.procWatch,
                        .fileWatch = s.behCfg.fileWatch,
                        .regWatch = s.behCfg.regWatch,
                        .netWatch = s.behCfg.netWatch,
                        .running = s.behRunning,
                        .watchDirs = behaviorWatchDirs(),
                        .procEvents = s.behProcCnt,
                        .fileEvents = s.behFileCnt,
                        .regEvents = s.behRegCnt,
                        .netEvents = s.behNetCnt,
                        .total = s.behProcCnt + s.behFileCnt + s.behRegCnt + s.behNetCnt,
                        .lastEvent = s.behLastTime,
                        .quarantined = s.behQuarCnt,
                        .events = s.behEvents};
}

void ClearBehaviorEvents() {
  MutexLock lk(beh().behMu);
  beh().behEvents.clear();
}

// ---- processes ----

void behaviorPrimeProcesses() {
  auto list = platform::proc::List(platform::proc::kTimes);
  // A failed listing leaves the earlier baseline in place.
  if (!list) return;
  procSet seen;
  for (const auto& p : *list) seen.insert(keyOf(p));
  MutexLock lk(beh().behMu);
  beh().behProcSeen.swap(seen);
}

namespace {

// Scores names and command line first and opens the image only when that already reaches the
// suspicious mark, so ordinary launches cost no inspection.
void judgeLaunch(const platform::proc::Process& listed) {
  using namespace platform::proc;
  auto p = Get(listed.pid, kImage | kCommandLine | kTimes);
  // Gone, or the pid already names a newer process, judged under its own start time.
  if (!p || p->start != listed.start) return;
  std::string name = nameOf(*p);
  if (name.empty() && p->image.empty()) return;
  std::string parent;
  // Without a readable parent the name stays empty: the detail shows "--" and the document-host
  // rule cannot match.
  if (p->ppid > 0) {
    if (auto pp = Get(p->ppid, kImage)) parent = nameOf(*pp);
  }
  behaviorScore s = scoreProcessLaunch(name, p->image, p->commandLine, parent);
  if (s.score >= engine::kSuspiciousScore && !p->image.empty() && !engine::inSystemDir(p->image)) {
    auto info = platform::fs::Stat(p->image);
    if (info && info->size >= 1 && info->size <= kInspectMaxBytes) {
      // The file's verdict replaces the launch score when it is higher, and is not added: 45 from
      // the command line and 100 from the image give 100. The launch reasons stay in the list.
      if (auto f = engine::inspect(p->image, info->size); f && f->score > s.score) {
        s.score = f->score;
        s.level = f->level;
        s.rule = f->name;
        s.reasons.push_back(f->reason);
      }
    }
  }
  // An office program starting powershell.exe scores 35 and ends here; the same from Downloads
  // scores 55 and is reported.
  if (s.score < engine::kSuspiciousScore || s.rule.empty()) return;
  std::string level = s.level.empty() ? "suspicious" : s.level;
  pushBehaviorEvent({.time = clock::Now(),
                     .kind = "process",
                     .title = name + " 启动",
                     .detail = "父进程：" + orDashes(parent) + "；命令行：" + clip(p->commandLine, kCommandLineShown) +
                               "；" + text::Join(s.reasons, "；"),
                     .path = p->image,
                     .pid = p->pid,
                     .level = level,
                     .score = s.score,
                     .rule = s.rule});
  reportSamplePath(p->image, level);
}

}  // namespace

void behaviorProcessTick() {
  auto list = platform::proc::List(platform::proc::kTimes);
  // Going on with an empty list would erase the whole seen set below, and the next tick would
  // judge every running process as new.
  if (!list) return;
  procSet alive;
  alive.reserve(list->size());
  for (const auto& p : *list) {
    procKey k = keyOf(p);
    alive.insert(k);
    {
      MutexLock lk(beh().behMu);
      // insert tests and marks in one step, so a process is judged once whatever the verdict.
      if (!beh().behProcSeen.insert(k).second) continue;
    }
    judgeLaunch(p);
  }
  MutexLock lk(beh().behMu);
  // Ended processes go, which keeps the set about as large as the process table.
  std::erase_if(beh().behProcSeen, [&](const procKey& k) { return !alive.contains(k); });
}

// ---- dropped files ----

std::vector<std::string> behaviorWatchDirs() {
  std::string profile = platform::Getenv("USERPROFILE");
  // Without a profile no folder is watched, not even the machine-wide ones.
  if (profile.empty()) return {};
  std::vector<std::string> want = {
      winpath::Join(profile, "Downloads"),
      winpath::Join(profile, "Desktop"),
      winpath::Join(profile, R"(AppData\Local\Temp)"),
      winpath::Join(profile, R"(AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)"),
  };
  if (std::string pd = platform::Getenv("PROGRAMDATA"); !pd.empty()) {
    want.push_back(winpath::Join(pd, R"(Microsoft\Windows\Start Menu\Programs\Startup)"));
  }
  if (std::string wd = platform::Getenv("WINDIR"); !wd.empty()) want.push_back(winpath::Join(wd, "Temp"));
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (auto& d : want) {
    // Keys ignore case and path spelling; a folder reached twice is kept once, under its first
    // spelling.
    if (platform::fs::IsDir(d) && keys.insert(text::ToLower(winpath::Clean(d))).second) out.push_back(std::move(d));
  }
  return out;
}

namespace {

// nullopt tells an unreadable folder from an empty one. behaviorFileTick needs the difference;
// behaviorDirStamps turns both into an empty map.
std::optional<std::map<std::string, fileStamp>> listStamps(std::string_view dir) {
  auto list = platform::fs::List(dir);
  if (!list) return std::nullopt;
  std::map<std::string, fileStamp> out;
  for (const auto& e : *list) {
    // A link or FIFO named like a program would hang the inspection: regular files only.
    if (!e.IsFile()) continue;
    out.emplace(winpath::Join(dir, e.name), fileStamp{e.size, Time::FromSys(e.mtime).Unix()});
  }
  return out;
}

void judgeDropped(const std::string& path, bool autoQuarantine) {
  // Looked up again because the file may have gone or changed since the listing. Lstat describes a
  // link itself, not its target.
  auto info = platform::fs::Lstat(path);
  if (!info || !info->IsFile() || info->size == 0) return;
  if (clock::Now().Sub(Time::FromSys(info->mtime)) > kDroppedWithin) return;
  auto f = engine::inspect(path, info->size);
  if (!f) return;
  std::string detail = fmt::format("{}；大小 {:.1f} KB", f->reason, static_cast<double>(info->size) / 1024);
  // Suspicious files are reported but stay in place. A failed quarantine is not counted, and its
  // reason goes into the detail.
  if (autoQuarantine && f->level == "malware") {
    if (auto q = quarantine::Quarantine(path, f->name, f->level)) {
      // The lock ends with this branch, before pushBehaviorEvent takes behMu.
      MutexLock lk(beh().behMu);
      beh().behQuarCnt++;
      detail += "；已自动隔离";
    } else {
      detail += "；自动隔离失败：" + q.error().text();
    }
  }
  pushBehaviorEvent({.time = clock::Now(),
                     .kind = "file",
                     .title = "落地文件命中：" + f->name,
                     .detail = std::move(detail),
                     .path = path,
                     .level = f->level,
                     .score = f->score,
                     .rule = f->ruleId});
  reportFinding(&*f);
}

}  // namespace

std::map<std::string, fileStamp> behaviorDirStamps(std::string_view dir) { return listStamps(dir).value_or(std::map<std::string, fileStamp>{}); }

void behaviorPrimeFiles() {
  MutexLock lk(beh().behMu);
  dirHint().Reset();
  beh().behFileSeen.clear();
  for (const auto& d : behaviorWatchDirs()) {
    (void)dirHint().Changed(d);  // set the watch before listing, so nothing after the listing is missed
    beh().behFileSeen[d] = behaviorDirStamps(d);
  }
}

void behaviorFileTick() {
  bool autoQuarantine = behaviorConfig().autoQuarantine;
  for (const auto& d : behaviorWatchDirs()) {
    if (!dirHint().Changed(d)) continue;
    auto now = listStamps(d);
    if (!now) continue;  // unreadable for now: its stamps stay
    std::vector<std::string> fresh;
    {
      MutexLock lk(beh().behMu);
      auto& seen = beh().behFileSeen[d];
      for (const auto& [path, stamp] : *now) {
        auto it = seen.find(path);
        // A rewrite shows as another size or modification second. Files that are not risky are
        // recorded but not judged.
        if ((it == seen.end() || it->second != stamp) && engine::riskyFile(path)) fresh.push_back(path);
      }
      seen.swap(*now);  // files gone from the folder are forgotten
    }
    // Runs unlocked: inspection reads files, and judgeDropped locks behMu itself.
    for (const auto& path : fresh) judgeDropped(path, autoQuarantine);
  }
}

// ---- autorun entries ----

std::map<std::string, std::string> readStartupSnapshot() {
  using namespace platform;
  struct runKey {
    reg::Root root;
    std::string_view path, label;
  };
  static constexpr runKey runKeyPaths[] = {
      {reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", R"(HKCU\Run)"},
      {reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)", R"(HKCU\RunOnce)"},
      {reg::HKLM, R"(Software\Microsoft\Windows\CurrentVersion\Run)", R"(HKLM\Run)"},
      {reg::HKLM, R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)", R"(HKLM\RunOnce)"},
  };
  std::map<std::string, std::string> out;
  for (const auto& k : runKeyPaths) {
    auto key = reg::OpenKey(k.root, k.path, reg::QueryValue);
    if (!key) continue;
    auto values = key->ReadValues();
    if (!values) continue;
    for (const auto& v : *values) {
      if (v.type != reg::SZ && v.type != reg::EXPAND_SZ) continue;
      std::string_view data = v.data;
      // Keeps the text before the first NUL; without one, find gives npos and substr takes
      // everything.
      out[fmt::format("{}\\{}", k.label, v.name)] = std::string(data.substr(0, data.find('\0')));
    }
  }
  auto ifeo = reg::OpenKey(reg::HKLM, R"(Software\Microsoft\Windows NT\CurrentVersion\Image File Execution Options)",
                           reg::QueryValue | reg::EnumerateSubKeys);
  if (!ifeo) return out;
  for (const auto& name : ifeo->ReadSubKeyNames().value_or(std::vector<std::string>{})) {
    auto sub = reg::OpenKey(*ifeo, name, reg::QueryValue);
    if (!sub) continue;
    auto dbg = sub->GetStringValue("Debugger");
    // Windows starts the program named in Debugger in place of the subkey's program, so such a
    // value works like an autorun entry.
    if (dbg && !dbg->empty()) out[fmt::format("IFEO\\{}\\Debugger", name)] = *dbg;
  }
  return out;
}

void behaviorPrimeRegistry() {
  MutexLock lk(beh().behMu);
  beh().behRegSeen = readStartupSnapshot();
}

void behaviorRegistryTick() {
  // Read before locking; changed then holds copies, so events can be pushed after the lock is
  // gone.
  auto snap = readStartupSnapshot();
  std::vector<std::pair<std::string, std::string>> changed;
  {
    MutexLock lk(beh().behMu);
    auto& seen = beh().behRegSeen;
    for (const auto& [key, value] : snap) {
      auto it = seen.find(key);
      if (it == seen.end() || it->second != value) changed.emplace_back(key, value);
    }
    seen = snap;  // removed entries are forgotten, and raise again when they come back
  }
  for (const auto& [key, value] : changed) {
    behaviorScore s = scoreStartupEntry(key, value);
    // No minimum score here: a plain new entry is raised with 25 points and an empty level.
    pushBehaviorEvent({.time = clock::Now(),
                       .kind = "registry",
                       .title = "新增或改动自启项：" + key,
                       .detail = text::Join(s.reasons, "；") + "；值：" + clip(value, kAutorunValueShown),
                       .path = value,
                       .level = s.level,
                       .score = s.score,
                       .rule = s.rule});
  }
}

// ---- connections ----

void behaviorNetworkTick() {
  auto table = platform::net::TcpTable();
  if (!table) return;
  Time now = clock::Now();
  int32_t self = platform::proc::CurrentPid();
  for (const auto& r : *table) {
    const std::string& ip = r.remoteAddr;
    // On Windows, pids 0 and 4 are the idle and system processes.
    if (r.state != "ESTABLISHED" || r.pid <= 4 || r.pid == self || ip.empty() || ip.starts_with("127.") ||
        ip == "::1" || ip == "0.0.0.0") {
      continue;
    }
    std::string remote = fmt::format("{}:{}", ip, r.remotePort);
    std::string key = fmt::format("{}|{}", r.pid, remote);
    {
      MutexLock lk(beh().behMu);
      auto [it, added] = beh().behNetSeen.try_emplace(key, now);
      // The time is refreshed at each sighting, before any scoring, so a connection judged
      // harmless is not looked up again either while it stays up.
      Time last = std::exchange(it->second, now);
      if (!added && now.Sub(last) < kConnectionQuiet) continue;
    }
    auto p = platform::proc::Get(r.pid, platform::proc::kImage);
    if (!p) continue;
    std::string name = nameOf(*p);
    behaviorScore s;
    std::string img = text::ToLower(p->image);
    if (img.find("\\temp\\") != std::string::npos || img.find("\\downloads\\") != std::string::npos ||
        img.find("\\appdata\\roaming\\") != std::string::npos) {
      s.score = 45;
      s.reasons.push_back("外连程序位于临时/下载/漫游目录(+45)");
      s.rule = "临时目录程序外连";
    }
    if (p->image.empty()) {
      s.score += 30;
      s.reasons.push_back("拿不到外连程序路径(+30)");
      s.rule = "无可执行路径的程序外连";
    } else {
      engine::ruleMatch m = engine::matchRules(text::ToLower(name + " " + p->image), "", false);
      if (m.score > 0 && !m.best.empty()) {
        s.score += m.score;
        s.reasons.insert(s.reasons.end(), m.reasons.begin(), m.reasons.end());
        // Rule points add to the folder's: with a 40-point rule on "beacon", a beacon.exe under
        // Roaming gets 45 + 40 = 85 and keeps the folder rule, while one in C:\Tools gets 40 under
        // the matched rule.
        if (s.rule.empty()) s.rule = m.best;
      }
    }
    if (s.score < engine::kSuspiciousScore || s.rule.empty()) continue;
    // The level is fixed: a connection scoring 85 is still "suspicious".
    pushBehaviorEvent({.time = now,
                       .kind = "network",
                       .title = fmt::format("{} 外连 {}", name, remote),
                       .detail = text::Join(s.reasons, "；") + "；进程：" + orDashes(p->image),
                       .path = p->image,
                       .pid = r.pid,
                       .level = "suspicious",
                       .score = s.score,
                       .rule = s.rule});
  }
  MutexLock lk(beh().behMu);
  // Bounds the map. An entry unseen this long would raise again anyway, so dropping it changes no
  // result.
  std::erase_if(beh().behNetSeen, [&](const auto& e) { return now.Sub(e.second) > kConnectionForget; });
}

}  // namespace veltrane::av::protect

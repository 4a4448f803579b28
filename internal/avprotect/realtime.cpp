#include "internal/avprotect/realtime.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/rules.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/proc_key.h"
#include "internal/avprotect/sample.h"
#include "platform/fs.h"
#include "platform/proc.h"

namespace veltrane::av::protect {

namespace {

Seam<detail::SampleFn> sampleHook;
Seam<std::function<void()>> passHook;

struct realtimeConfig {
  bool on = false;
};
VELTRANE_JSON(realtimeConfig, on)


struct monitorState {
  Mutex mu;  // the switch and the loop's flags
  bool rtOn GUARDED_BY(mu) = false;  // the real-time switch
  bool watchOn GUARDED_BY(mu) = false;  // a process-monitor loop exists
  // The running loop's stop signal; none once it was asked to stop.
  std::optional<std::stop_source> evStop GUARDED_BY(mu);
  // Loops alive, so a test can wait for a stopped one to end (under mu).
  std::condition_variable ended;
  Mutex evMu;
  procSet seenPID GUARDED_BY(evMu);  // the processes listed by the previous pass
};
monitorState& mon() {
  static monitorState m;
  return m;
}

void judgeProcess(const platform::proc::Process& listed) {
  using namespace platform::proc;
  auto p = Get(listed.pid, kImage | kCommandLine | kTimes);
  // Gone, or the pid already belongs to a newer process: its texts are not this one's. The newer
  // one is judged in the next pass, under its own start time.
  if (!p || p->start != listed.start) return;
  const std::string& name = p->name.empty() ? p->kernelName : p->name;
  if (name.empty() && p->image.empty()) return;
  std::string line = text::ToLower(name + " " + p->image + " " + p->commandLine);
  engine::ruleMatch m = engine::matchRules(line, "", false);
  int score = m.score;
  std::string img = text::ToLower(p->image);
  if (img.find("\\temp\\") != std::string::npos || img.find("\\downloads\\") != std::string::npos) score += 20;
  if (score < engine::kSuspiciousScore) return;
  std::string level = score >= engine::kMalwareScore ? "malware" : m.level.empty() ? "suspicious" : m.level;
  if (auto hook = sampleHook.Get()) {
    hook(p->image, level);
  } else {
    reportSamplePath(p->image, level);
  }
}

void monitorLoop(std::stop_source stop) {
  clock::Ticker tick{std::chrono::seconds(kMonitorEverySec)};
  for (;;) {
    while (tick.Wait(stop.get_token())) {
      task::Guard("av process monitor", scanProcesses);
      if (auto hook = passHook.Get()) hook();
    }
    MutexLock lk(mon().mu);
    if (!mon().evStop) {
      mon().watchOn = false;
      mon().ended.notify_all();
      return;
    }
    stop = *mon().evStop;  // switched on again while winding down: this loop goes on
  }
}

}  // namespace

detail::ScopedSampleHook::ScopedSampleHook(SampleFn fn) : Scoped(sampleHook, std::move(fn)) {}
detail::ScopedPassHook::ScopedPassHook(std::function<void()> fn) : Scoped(passHook, std::move(fn)) {}

std::string realtimeFile() { return winpath::Join(engine::DataDir(), "realtime.json"); }

void loadRealtime() {
  auto body = platform::fs::ReadFile(realtimeFile(), 1 << 20);
  if (!body) return;
  realtimeConfig c;
  if (!json::Decode(*body, c)) return;
  MutexLock lk(mon().mu);
  mon().rtOn = c.on;
}

bool RealtimeOn() {
  MutexLock lk(mon().mu);
  return mon().rtOn;
}

bool SetRealtime(bool on) {
  {
    MutexLock lk(mon().mu);
    mon().rtOn = on;
  }
  if (auto body = json::Encode(realtimeConfig{on})) {
    (void)platform::fs::WriteFileAtomic(realtimeFile(), *body, 0644);  // the switch holds in memory anyway
  }
  if (on) {
    startMonitor();
    StartDriver();
  } else {
    stopMonitor();
    StopDriver();
  }
  return on;
}

void startMonitor() {
  monitorState& s = mon();
  MutexLock lk(s.mu);
  if (s.watchOn) {
    if (!s.evStop) s.evStop.emplace();  // the loop picks it up on its way out
    return;
  }
  s.watchOn = true;
  s.evStop.emplace();
  task::Go("av process monitor", [stop = *s.evStop] { monitorLoop(stop); });
}

void stopMonitor() {
  std::optional<std::stop_source> stop;
  {
    MutexLock lk(mon().mu);
    stop.swap(mon().evStop);
  }
  if (stop) stop->request_stop();
}

bool MonitorRunning() {
  MutexLock lk(mon().mu);
  return mon().watchOn;
}

void scanProcesses() {
  auto list = platform::proc::List(platform::proc::kTimes);
  if (!list) return;
  procSet prev;
  {
    MutexLock lk(mon().evMu);
    prev.swap(mon().seenPID);
  }
  procSet now;
  now.reserve(list->size());
  for (const auto& p : *list) {
    procKey k = keyOf(p);
    now.insert(k);
    if (!prev.contains(k)) judgeProcess(p);
  }
  MutexLock lk(mon().evMu);
  mon().seenPID.swap(now);
}

void resetRealtimeForTest() {
  stopMonitor();
  {
    MutexLock lk(mon().mu);
    mon().ended.wait(lk.Native(), []() REQUIRES(mon().mu) { return !mon().watchOn; });
    mon().rtOn = false;
  }
  MutexLock lk(mon().evMu);
  mon().seenPID.clear();
}

}  // namespace veltrane::av::protect

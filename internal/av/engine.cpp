#include "internal/av/engine.h"

#include "internal/av/allow.h"

#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/winpath.h"
#include "internal/av/behavior.h"
#include "internal/av/dbjobs.h"
#include "internal/av/dbstatus.h"
#include "internal/av/driver.h"
#include "internal/av/hashdb.h"
#include "internal/av/load.h"
#include "internal/av/own.h"
#include "internal/av/quarantine.h"
#include "internal/av/realtime.h"
#include "internal/av/regression.h"
#include "internal/av/rules.h"
#include "internal/av/scan.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av {

namespace {

// What the engine keeps under its mutex, in one place so a test can start from nothing.
struct engineState {
  std::string loadedDir;
  std::vector<Rule> rules;  // the built-in rules, then the valid rows of rules.json
  Time sigTime;             // when the rules were loaded
  std::string rulesDamage;  // what of rules.json could not be read; empty when all of it could
  Time lastScan;            // the most recently finished scan
  std::string lastRes;
};

struct engine {
  std::mutex mu;
  engineState s;
};

engine& eng() {
  static engine e;
  return e;
}

}  // namespace

std::string DataDir() {
  std::string dir = platform::Getenv("VELTRANE_AV_DIR");
  if (dir.empty()) dir = paths::Join("av");
  (void)platform::fs::MkdirAll(dir, 0755);  // a failure shows up at the file that needs the folder
  return dir;
}

namespace {

Seam<std::function<void()>> loadHook;

// The quick half: files of a few lines each, so the routes find the switches and rules in place.
void initSettings() {
  std::string dir = DataDir();
  {
    std::lock_guard lock(eng().mu);
    eng().s.loadedDir = dir;
  }
  loadRules();     // the built-in rules and the valid rows of rules.json
  loadRealtime();  // off when realtime.json is missing or bad
  (void)EnsureDefaultRegression();  // a failure shows as the missing manifest in the summary
  loadBootstrapMode();
  loadBehaviorConfig();
}

// The slow half: the stores, then what reads them. Lookups wait until it ends.
void loadStores() {
  struct ended {
    ~ended() { endLoad(); }
  } atEnd;  // also when a step throws: nothing may wait for ever
  if (auto hook = loadHook.Get()) hook();
  Time began = clock::Now();
  loadHashDB();  // the own store, then the bootstrap store and its version
  loadShadow();  // needs both stores
  RefillCoverage();  // reviewed and pending signature names of the bootstrap store
  log::Printf("[av] 病毒库已载入：引导库 {} 条、自有库 {} 条，用时 {:.2f} 秒", HashCount(), OwnCount(),
              std::chrono::duration<double>(clock::Now().Sub(began)).count());
  if (RealtimeOn()) {
    startMonitor();
    StartDriver();
  }
  StartBehavior();  // the watchers that behavior.json switches on
}

}  // namespace

detail::ScopedLoadHook::ScopedLoadHook(std::function<void()> fn) : Scoped(loadHook, std::move(fn)) {}

void Init() {
  beginLoad();
  initSettings();
  loadStores();
}

void StartInit() {
  beginLoad();
  initSettings();
  task::Go("av-load", loadStores);
}

void loadRules() {
  std::lock_guard lock(eng().mu);
  engineState& s = eng().s;
  s.rules = builtinRules();
  s.rulesDamage.clear();
  if (!s.loadedDir.empty()) {
    std::string path = winpath::Join(s.loadedDir, "rules.json");
    if (auto body = platform::fs::ReadFile(path)) {
      int broken = 0;
      for (Rule& r : parseExtraRules(*body, &broken)) s.rules.push_back(std::move(r));
      // Read only: the file is the user's and stays as it is.
      if (broken > 0) {
        s.rulesDamage = fmt::format("{} 有 {} 处读不了，已跳过；其余规则照常生效，文件保持原样，改好后重启生效。", path, broken);
        log::Printf("av {}", s.rulesDamage);
      }
    }
  }
  s.sigTime = clock::Now();
}

std::vector<Rule> Rules() {
  std::lock_guard lock(eng().mu);
  return eng().s.rules;
}

Time SigTime() {
  std::lock_guard lock(eng().mu);
  return eng().s.sigTime;
}

std::string RulesDamage() {
  std::lock_guard lock(eng().mu);
  return eng().s.rulesDamage;
}

void setLastScan(Time at, std::string result) {
  std::lock_guard lock(eng().mu);
  eng().s.lastScan = at;
  eng().s.lastRes = std::move(result);
}

std::pair<Time, std::string> LastScan() {
  std::lock_guard lock(eng().mu);
  return {eng().s.lastScan, eng().s.lastRes};
}

void Close() { FlushShadow(); }

std::string LoadedDir() {
  std::lock_guard lock(eng().mu);
  return eng().s.loadedDir;
}

void ResetForTest() {
  WaitLoaded();  // a load still running would refill what is reset below
  resetRealtimeForTest();  // the loops first: they read the state reset below
  resetBehaviorForTest();
  resetDriverForTest();
  {
    std::lock_guard lock(eng().mu);
    eng().s = engineState{};  // the loops have ended: nothing of theirs is left here
  }
  resetHashStateForTest();
  resetQuarantineForTest();
  resetAllowCacheForTest();
  resetDBStateForTest();
}

}  // namespace veltrane::av

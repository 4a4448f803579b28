#include "internal/avengine/engine.h"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/winpath.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/regression.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/scan.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av::engine {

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
  Mutex mu;
  engineState s GUARDED_BY(mu);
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

void LoadEngineSettings() {
  std::string dir = DataDir();
  {
    MutexLock lock(eng().mu);
    eng().s.loadedDir = dir;
  }
  loadRules();  // the built-in rules and the valid rows of rules.json
  (void)EnsureDefaultRegression();  // a failure shows as the missing manifest in the summary
  loadBootstrapMode();
}

void LoadEngineStores() {
  loadHashDB();  // the own store, then the bootstrap store and its version
  loadShadow();  // needs both stores
}

void loadRules() {
  MutexLock lock(eng().mu);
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
  MutexLock lock(eng().mu);
  return eng().s.rules;
}

Time SigTime() {
  MutexLock lock(eng().mu);
  return eng().s.sigTime;
}

std::string RulesDamage() {
  MutexLock lock(eng().mu);
  return eng().s.rulesDamage;
}

void setLastScan(Time at, std::string result) {
  MutexLock lock(eng().mu);
  eng().s.lastScan = at;
  eng().s.lastRes = std::move(result);
}

std::pair<Time, std::string> LastScan() {
  MutexLock lock(eng().mu);
  return {eng().s.lastScan, eng().s.lastRes};
}

std::string LoadedDir() {
  MutexLock lock(eng().mu);
  return eng().s.loadedDir;
}

void ResetEngineForTest() {
  {
    MutexLock lock(eng().mu);
    eng().s = engineState{};
  }
  resetHashStateForTest();
  resetAllowCacheForTest();
}

}  // namespace veltrane::av::engine

// What the engine keeps under its mutex `mu`, shared by the modules whose fields it guards (rules,
// real-time switch and process-monitor flags, last scan). Internal to the engine.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/av/rules.h"

namespace veltrane::av {

// In one place so a test can start from nothing. Each module adds its fields here, beside the lock
// that guards them.
struct engineState {
  std::string loadedDir;
  std::vector<Rule> rules;  // the built-in rules, then the valid rows of rules.json
  Time sigTime;             // when the rules were loaded
  std::string rulesDamage;  // what of rules.json could not be read; empty when all of it could
  Time lastScan;            // the most recently finished scan
  std::string lastRes;
  bool rtOn = false;        // the real-time switch
  bool watchOn = false;     // a process-monitor loop exists
  // The running monitor loop's stop signal; none once it was asked to stop.
  std::optional<std::stop_source> evStop;
};

struct engine {
  std::mutex mu;  // rule list, real-time switch, last scan
  engineState s;
};

engine& eng();

}  // namespace veltrane::av

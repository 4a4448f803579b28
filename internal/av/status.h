// The engine at a glance, for the antivirus page: rules, the real-time switch, the last scan, the
// quarantine and allow-list counts, the hash stores, mode and shadow statistics, and the driver.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"
#include "internal/avengine/hashdb.h"

namespace veltrane::av {

struct Summary {
  std::string engine;   // "Qarvel查杀引擎"
  std::string version;  // the engine's own, "1.0.0"
  int64_t rules = 0;
  bool realtime = false;
  Time lastScan;
  std::string lastResult;
  int64_t quarantine = 0;
  std::string signature;  // when the rules were loaded, local "2006-01-02 15:04"
  int64_t hashCount = 0;
  int64_t ownCount = 0;
  int64_t ownFiles = 0;
  std::string dbVersion;
  Time hashTime;
  int64_t allowCount = 0;
  std::string driver;
  std::string bootstrapMode;
  engine::ShadowStats shadow;
  bool loading = false;  // the signature stores are still loading: counts and scans wait for it
  std::string damaged;   // what of rules.json could not be read
};
VELTRANE_JSON_DECLARE(Summary);

// Gathered afresh on every call; never fails (missing files give zeros and empty texts).
Summary EngineStatus();

}  // namespace veltrane::av

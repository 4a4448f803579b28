#include "internal/av/status.h"

#include <tuple>

#include "base/clock.h"
#include "base/json_record.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/load.h"
#include "internal/avengine/own.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/scan.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/realtime.h"
#include "internal/avquarantine/quarantine.h"

namespace veltrane::av {

VELTRANE_JSON(Summary, engine, version, rules, realtime, lastScan, lastResult, quarantine, signature, hashCount,
              ownCount, ownFiles, dbVersion, hashTime, allowCount, driver, bootstrapMode, shadow, loading,
              (damaged, ",omitempty"))

Summary EngineStatus() {
  Summary s;
  s.engine = "Qarvel查杀引擎";
  s.loading = Loading();
  s.version = "1.0.0";
  s.rules = static_cast<int64_t>(Rules().size());
  s.realtime = RealtimeOn();
  std::tie(s.lastScan, s.lastResult) = LastScan();
  Time sigTime = SigTime();
  s.damaged = RulesDamage();
  if (s.lastScan.IsZero() || s.lastResult.empty()) {
    auto h = LoadHistory(1);
    if (!h.empty()) {
      if (s.lastScan.IsZero()) s.lastScan = h[0].time;
      if (s.lastResult.empty()) s.lastResult = h[0].result;
    }
  }
  if (s.lastResult.empty()) s.lastResult = "还没扫描过";
  if (sigTime.IsZero()) sigTime = clock::Now();
  s.signature = Format(sigTime.Local(), "2006-01-02 15:04");
  if (auto q = QuarantineList()) s.quarantine = static_cast<int64_t>(q->size());
  s.hashCount = HashCount();
  s.ownCount = OwnCount();
  s.ownFiles = static_cast<int64_t>(OwnList(0).size());
  s.dbVersion = DBVersion();
  s.hashTime = HashUpdatedTime();
  if (auto a = AllowList()) s.allowCount = static_cast<int64_t>(a->size());
  s.driver = driverState();
  s.bootstrapMode = BootstrapMode();
  s.shadow = ShadowSnapshot();
  return s;
}

}  // namespace veltrane::av

/*
 * Builds the antivirus summary afresh on each call by asking the engine, protection and quarantine
 * code in turn, and declares its JSON fields. It keeps no state and holds no lock across the
 * calls, so the values are read one after another and a change in between can show in only some of
 * them. A quarantine or allow list that cannot be read leaves its count at zero.
 */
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
  s.loading = engine::Loading();
  s.version = "1.0.0";
  s.rules = static_cast<int64_t>(engine::Rules().size());
  s.realtime = protect::RealtimeOn();
  std::tie(s.lastScan, s.lastResult) = engine::LastScan();
  Time sigTime = engine::SigTime();
  s.damaged = engine::RulesDamage();
  // Each field falls back on its own to the newest history record, so a value this process has
  // already set is not overwritten.
  if (s.lastScan.IsZero() || s.lastResult.empty()) {
    auto h = engine::LoadHistory(1);
    if (!h.empty()) {
      if (s.lastScan.IsZero()) s.lastScan = h[0].time;
      if (s.lastResult.empty()) s.lastResult = h[0].result;
    }
  }
  if (s.lastResult.empty()) s.lastResult = "还没扫描过";
  // With no load time known, the current time stands in for the zero date.
  if (sigTime.IsZero()) sigTime = clock::Now();
  s.signature = Format(sigTime.Local(), "2006-01-02 15:04");
  if (auto q = quarantine::QuarantineList()) s.quarantine = static_cast<int64_t>(q->size());
  s.hashCount = engine::HashCount();
  s.ownCount = engine::OwnCount();
  s.ownFiles = static_cast<int64_t>(engine::OwnList(0).size());
  s.dbVersion = engine::DBVersion();
  s.hashTime = engine::HashUpdatedTime();
  if (auto a = engine::AllowList()) s.allowCount = static_cast<int64_t>(a->size());
  s.driver = protect::driverState();
  s.bootstrapMode = engine::BootstrapMode();
  s.shadow = engine::ShadowSnapshot();
  return s;
}

}  // namespace veltrane::av

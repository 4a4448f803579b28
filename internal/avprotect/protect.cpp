#include "internal/avprotect/protect.h"

#include "internal/avprotect/behavior.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/realtime.h"

namespace veltrane::av::protect {

void LoadProtectSettings() {
  loadRealtime();  // off when realtime.json is missing or bad
  loadBehaviorConfig();
}

void StartProtection() {
  if (RealtimeOn()) {
    startMonitor();
    StartDriver();
  }
  StartBehavior();  // the watchers that behavior.json switches on
}

void ResetProtectForTest() {
  resetRealtimeForTest();  // the loops first: they read the state reset after them
  resetBehaviorForTest();
  resetDriverForTest();
}

}  // namespace veltrane::av::protect

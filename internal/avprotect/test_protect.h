// Test support for protection's tests: the engine's fixture with the monitors, the driver client
// and the quarantine started from nothing, and the behaviour watchers off unless a test switches
// them on.
#pragma once

#include "internal/avengine/test_engine.h"
#include "internal/avprotect/protect.h"
#include "internal/avquarantine/quarantine.h"

namespace veltrane::av::protect {

class ProtectTest : public engine::EngineTest {
 protected:
  ProtectTest() {
    // The behaviour watchers would be four more sleepers on the fake clock.
    m_.Write(R"(C:\eng\behavior.json)", R"({"enabled":false})");
    resetProtection();
    startProtection();
  }
  ~ProtectTest() override { resetProtection(); }

  void resetEngine() {
    resetProtection();
    EngineTest::resetEngine();
  }
  void startEngine() {
    EngineTest::startEngine();
    startProtection();
  }

 private:
  static void resetProtection() {
    ResetProtectForTest();
    quarantine::resetQuarantineForTest();
  }
  static void startProtection() {
    LoadProtectSettings();
    StartProtection();
  }
};

}  // namespace veltrane::av::protect

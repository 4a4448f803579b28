// Test support for the quarantine's tests: the engine's fixture with the quarantine's id sequence
// started from nothing.
#pragma once

#include "internal/avengine/test_engine.h"
#include "internal/avquarantine/quarantine.h"

namespace veltrane::av::quarantine {

class QuarantineTest : public engine::EngineTest {
 protected:
  QuarantineTest() { resetQuarantineForTest(); }
  ~QuarantineTest() override { resetQuarantineForTest(); }
};

}  // namespace veltrane::av::quarantine

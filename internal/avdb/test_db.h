// Test support for the database package's tests: the engine's fixture with the job record and the
// review counters started from nothing, and mirrors trusted as the tests serve them (loopback http,
// files signed with the tests' own key).
#pragma once

#include "internal/avdb/cvd.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avdb/test_cvd_sign.h"
#include "internal/avengine/test_engine.h"

namespace veltrane::av::db {

class DBTest : public engine::EngineTest {
 protected:
  DBTest() {
    resetDBStateForTest();
    RefillCoverage();
    EXPECT_TRUE(SetCVDPublicKey(TestCVDKey().spec()));
    AllowLoopbackHTTPSources(true);
  }
  ~DBTest() override {
    AllowLoopbackHTTPSources(false);
    resetDBStateForTest();
  }

  void resetEngine() {
    resetDBStateForTest();
    EngineTest::resetEngine();
  }
  void startEngine() {
    EngineTest::startEngine();
    RefillCoverage();
  }

  SigtoolCvd sigtoolCvd{m_};
};

}  // namespace veltrane::av::db

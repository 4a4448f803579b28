// Test support for the tests of the whole antivirus (its start, its summary, the routes): the
// engine's fixture, then every antivirus package reset and started by Init, with the behaviour
// watchers off unless a test switches them on and mirrors trusted as the tests serve them.
#pragma once

#include "internal/av/start.h"
#include "internal/avdb/cvd.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avdb/test_cvd_sign.h"
#include "internal/avengine/test_engine.h"

namespace veltrane::av {

class FullEngineTest : public engine::EngineTest {
 protected:
  FullEngineTest() {
    // The behaviour watchers would be four more sleepers on the fake clock.
    m_.Write(R"(C:\eng\behavior.json)", R"({"enabled":false})");
    ResetForTest();
    Init();
    EXPECT_TRUE(db::SetCVDPublicKey(db::TestCVDKey().spec()));
    db::AllowLoopbackHTTPSources(true);
  }
  ~FullEngineTest() override {
    db::AllowLoopbackHTTPSources(false);
    ResetForTest();
  }

  db::SigtoolCvd sigtoolCvd{m_};
};

}  // namespace veltrane::av

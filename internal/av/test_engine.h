// Test support for the engine's tests: a fake machine with the engine directory at C:\eng and a
// second drive D:, a fake clock, and an engine started from nothing.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/av/engine.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av {

// Waits (real time, up to 10 s) for what the engine's loops do on their own threads.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; i++) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clk_(Time::Date(2024, 5, 1, 12, 0, 0, 0, Time::Zone::kLocal)) {
    m_.AddDrive('D');
    m_.SetEnv("VELTRANE_AV_DIR", R"(C:\eng)");
    clock::Install(&clk_);
    ResetForTest();
    Init();
  }
  ~EngineTest() override {
    platform::fs::ClearFaults();
    ResetForTest();
    clock::Reset();
  }
  std::string read(std::string_view path) { return platform::fs::ReadFile(path).value_or("<missing>"); }

  testing::FakeMachine m_;
  clock::FakeClock clk_;
};

}  // namespace veltrane::av

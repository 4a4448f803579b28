// Test support for the antivirus packages' tests: a fake machine with the engine directory at
// C:\eng and a second drive D:, a fake clock, and the engine (rules, stores, allow list) started
// from nothing. The fixtures of the packages above add their own part of the start
// (internal/avdb/test_db.h, internal/avprotect/test_protect.h, internal/av/test_engine.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/avengine/engine.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {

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
    useClock_.emplace(clk_);
    resetEngine();
    startEngine();
  }
  ~EngineTest() override { resetEngine(); }

  // A restart is resetEngine(), then startEngine(): the engine as before the start, then started.
  // A fixture above hides both with its own, which add its package's part.
  void resetEngine() { ResetEngineForTest(); }
  void startEngine() {
    LoadEngineSettings();
    LoadEngineStores();
  }

  std::string read(std::string_view path) { return platform::fs::ReadFile(path).value_or("<missing>"); }

  testing::FakeMachine m_;
  clock::FakeClock clk_;
  std::optional<clock::ScopedClock> useClock_;
};

}  // namespace veltrane::av::engine

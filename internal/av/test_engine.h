// Test support for the engine's tests: a fake machine with the engine directory at C:\eng and a
// second drive D:, a fake clock, and an engine started from nothing.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "internal/av/cvd.h"
#include "internal/av/dbstatus.h"
#include "internal/av/engine.h"
#include "internal/av/test_cvd_sign.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"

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
    useClock_.emplace(clk_);
    // The behaviour watchers would be four more sleepers on the fake clock: off unless a test
    // switches them on.
    m_.Write(R"(C:\eng\behavior.json)", R"({"enabled":false})");
    ResetForTest();
    Init();
    // Mirrors here are loopback http servers whose files the tests' own key signs.
    EXPECT_TRUE(SetCVDPublicKey(TestCVDKey().spec()));
    AllowLoopbackHTTPSources(true);
  }
  ~EngineTest() override {
    AllowLoopbackHTTPSources(false);
    ResetForTest();
  }
  std::string read(std::string_view path) { return platform::fs::ReadFile(path).value_or("<missing>"); }

  // A container that sigtool builds from .hdb lines, signed with the tests' key, as its bytes.
  std::string sigtoolCvd(const std::string& hdbLines, std::string_view version) {
    std::string win = fmt::format(R"(C:\build\{})", built_++);
    m_.Write(win + R"(\COPYING)", "copying\n");
    m_.Write(win + R"(\t.hdb)", hdbLines);
    std::string out = testing::HostOutput(fmt::format(
        "cd '{}' && printf '{}\\nB\\n' | sigtool --build=t.cud --unsigned >/dev/null 2>&1 && echo built", m_.Host(win),
        version));
    EXPECT_EQ(text::TrimSpace(out), "built") << "sigtool (Debian package clamav) is needed";
    return ResignCVD(read(win + R"(\t.cud)"));
  }

  testing::FakeMachine m_;
  clock::FakeClock clk_;
  std::optional<clock::ScopedClock> useClock_;
  int built_ = 0;
};

}  // namespace veltrane::av

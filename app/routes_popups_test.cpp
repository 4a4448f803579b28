/*
 * Drives the pop-up and radar routes through the route table against a fake machine and a fake
 * desktop. Each test gets its own fixture, with the data folder set to C:\h and a hook that
 * answers the commands the code runs. One test pins refusals and replies on an empty desktop; the
 * other closes a window the scan listed and then makes saving a setting fail.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "platform/exec.h"
#include "platform/registry.h"
#include "testing/fake_desktop.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

class PopupsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\h)");
    // No scheduled tasks on this machine.
    hook_.Set([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
      return platform::exec::HookReply{.out = {.exitCode = 0, .out = "[]"}};
    });
  }
  testing::FakeMachine m_;
  testing::FakeDesktop d_;
  platform::exec::ScopedHook hook_;
};

TEST_F(PopupsRoutes, RefusalsAndReplies) {
  struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/popups/close", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/popups/close", "{", 400, R"({"error":"bad json"})"},
      {"POST", "/api/popups/close", R"({"hwnds":[4096]})", 200, R"({"closed":0})"},  // not from a scan
      {"PUT", "/api/popups/auto", "", 405, R"({"error":"GET/POST only"})"},
      {"POST", "/api/popups/auto", "on", 400, R"({"error":"bad json"})"},
      {"GET", "/api/popups/auto", "", 200, R"({"auto":false})"},
      {"POST", "/api/popups/auto", R"({"auto":true})", 200, R"({"auto":true})"},
      {"GET", "/api/popups/auto", "", 200, R"({"auto":true})"},
      {"POST", "/api/radar", "", 405, R"({"error":"GET only"})"},
      {"GET", "/api/popups/scan", "", 200, R"({"items":[],"count":0})"},
  };
  // The cases run in order on one machine, and the auto rows depend on it: the setting reads
  // false, a POST turns it on, and the next GET reads true.
  for (const auto& c : cases) {
    auto w = testutil::ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  auto radar = testutil::ThroughTable("GET", "/api/radar");
  EXPECT_EQ(radar.status, 200);
  EXPECT_NE(radar.body.find(R"("popupCount":0,"high":0,)"), std::string::npos) << radar.body;
  EXPECT_NE(radar.body.find(R"("items":[]})"), std::string::npos) << radar.body;
}

TEST_F(PopupsRoutes, ScannedWindowsCloseAndASettingThatCannotBeWrittenIs500) {
  auto ad = d_.Add({.title = "<img src=x onerror=alert(1)> 红包"});
  auto w = testutil::ThroughTable("GET", "/api/popups/scan");
  EXPECT_NE(w.body.find(R"("title":"\u003cimg src=x onerror=alert(1)\u003e 红包")"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("count":1})"), std::string::npos) << w.body;
  // The handle must have been through the scan above; in the other test an unscanned 4096 closes
  // nothing.
  w = testutil::ThroughTable("POST", "/api/popups/close", R"({"hwnds":[)" + std::to_string(ad) + "]}");
  EXPECT_EQ(w.body, "{\"closed\":1}\n");
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{ad});

  // With a plain file at C:\h the setting has no folder to go into, so the save fails and the
  // handler answers 500 instead of echoing the value.
  m_.Write(R"(C:\h)", "a file where the data folder should be");
  w = testutil::ThroughTable("POST", "/api/popups/auto", R"({"auto":true})");
  EXPECT_EQ(w.status, 500);
  // rfind from position 0 is a prefix check; the system's error text after it is left open.
  EXPECT_EQ(w.body.rfind("{\"error\":\"", 0), 0u) << w.body;
}

}  // namespace
}  // namespace veltrane::app

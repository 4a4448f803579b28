/*
 * Drives the update routes through the route table on a fake machine with no update origin
 * configured. That makes the failure answers predictable: the check fails first, and the download
 * and install refusals follow from the phase it leaves. The preference switch is checked down to
 * the bytes of its file, and with that file made unwritable.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "internal/update/update.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

class UpdateRoutesTest : public ::testing::Test {
 protected:
  // The home directory is set and old updater state dropped before Init, so no earlier test shows
  // in the first reply. The destructor body resets again while the fake machine still exists, as
  // members are destroyed after it.
  UpdateRoutesTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    update::detail::Reset();
    update::Init("1.0.0.49", "release");
  }
  ~UpdateRoutesTest() override { update::detail::Reset(); }
  testing::FakeMachine m;
};

TEST_F(UpdateRoutesTest, StateAndMethodClasses) {
  Reply w = ThroughTable("GET", "/api/update/state");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"phase":"idle","currentVersion":"1.0.0.49","channel":"stable","edition":"release","enabled":true,)"
            R"("autoCheck":true,"percent":0,"mandatory":false})"
            "\n");
  // These routes act, so a GET must stop at the table with 405.
  for (const char* path : {"/api/update/check", "/api/update/download", "/api/update/install", "/api/update/auto"}) {
    Reply g = ThroughTable("GET", path);
    EXPECT_EQ(g.status, 405) << path;
    EXPECT_EQ(g.body, "{\"error\":\"POST only\"}\n") << path;
  }
}

TEST_F(UpdateRoutesTest, FailuresAnswer400WithTheirText) {
  // No origin is configured here: the check fails before anything is sent, and says so with its state;
  // from "error" a download needs a held manifest.
  Reply c = ThroughTable("POST", "/api/update/check");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body.rfind(R"({"error":"更新服务器地址未配置","state":{"phase":"error",)", 0), 0u) << c.body;
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& k : {Case{"/api/update/download", R"({"error":"更新清单为空，请重新检查"})"},
                        Case{"/api/update/install", R"({"error":"更新包还没下载好"})"}}) {
    Reply w = ThroughTable("POST", k.path);
    EXPECT_EQ(w.status, 400) << k.path;
    EXPECT_EQ(w.body, k.body + "\n") << k.path;
  }
}

TEST_F(UpdateRoutesTest, TheSwitchSavesThePreference) {
  // Nothing sent, a cut-off object and a string where a bool belongs all get the same answer.
  for (std::string bad : {"", "{", R"({"enabled":"yes"})"}) {
    Reply w = ThroughTable("POST", "/api/update/auto", bad);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, "{\"error\":\"bad json\"}\n") << bad;
  }
  Reply w = ThroughTable("POST", "/api/update/auto", R"({"enabled":false})");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("autoCheck":false)"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.rfind(R"({"state":{)", 0), 0u);
  EXPECT_EQ(platform::fs::ReadFile(R"(C:\h\update.json)").value_or(""), "{\n  \"auto_check\": false\n}");
  // With the file denied, a well-formed body passes decoding and fails at saving, which is the 500
  // branch.
  platform::fs::FaultScope faults(R"(C:\h\update.json)", platform::fs::Fault::kAccessDenied);
  Reply f = ThroughTable("POST", "/api/update/auto", R"({"enabled":true})");
  faults.Clear();
  EXPECT_EQ(f.status, 500);
}

}  // namespace
}  // namespace veltrane::app

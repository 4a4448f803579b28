/*
 * Checks the repair and first-aid routes on a fake machine: refusals, the empty task list, a
 * failed quick action and the shape of the scan and rescue replies. Most requests go through the
 * route table; the task lookup calls its handler directly. A recorder stands in for the commands
 * where a test needs exact output, and the network settings are changed for one scan and then put
 * back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "internal/netdiag/netdiag.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

TEST(RepairRoutes, ErrorsListsAndMethods) {
  testing::FakeMachine m;
  // Before any task ran.
  Reply w = ThroughTable("GET", "/api/repair/task");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
  const struct {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/repair/deep", "not json", 400, "{\"error\":\"未知的深度修复项: \"}\n"},
      {"POST", "/api/repair/quick", R"({"action":"nope"})", 400,
       "{\"error\":\"未知的修复项: nope\",\"output\":\"\"}\n"},
      {"GET", "/api/repair/quick", "", 405, "{\"error\":\"POST only\"}\n"},
      {"GET", "/api/repair/admin", "", 200, "{\"isAdmin\":false}\n"},
      {"POST", "/api/firstaid", "", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/firstaid/rescue", "", 405, "{\"error\":\"POST only\"}\n"},
  };
  // A body that is not JSON leaves the action empty, so that error ends right after its colon. An
  // unknown quick action also carries an output key, empty because nothing ran.
  for (const auto& c : cases) {
    Reply r = ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.reply) << c.path;
  }
  // PostTo calls the handler without the route table, so the method does not matter here, only the
  // id.
  w = testutil::PostTo(handleRepairTask, "", {{"id", "sfc-1"}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"task not found\"}\n");
}

TEST(RepairRoutes, QuickScriptFailureCarriesOutputAndScanHasEightChecks) {
  testing::FakeMachine m;
  Reply w = ThroughTable("POST", "/api/repair/quick", R"({"action":"flushdns"})");
  EXPECT_EQ(w.status, 500);
  auto j = nlohmann::json::parse(w.body);
  // Only the shape is checked here, as the failure text is not fixed; the recorder below allows an
  // exact reply.
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_TRUE(j.contains("output"));
  {
    // Whatever bytes the script printed, the reply still goes out.
    platform::exec::Recorder rec([](const platform::exec::Command&) {
      platform::exec::HookReply r;
      // 0xff never occurs in valid UTF-8. The reply must show it as U+FFFD and still encode, and
      // exit code 1 becomes the error "exit status 1".
      r.out.out = "bad \xff byte\n";
      r.out.exitCode = 1;
      return std::optional(r);
    });
    w = ThroughTable("POST", "/api/repair/quick", R"({"action":"flushdns"})");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"exit status 1\",\"output\":\"bad \\ufffd byte\\n\"}\n");
  }

  netdiag::Settings s;
  s.backendHost = "localhost";
  netdiag::SetSettings(s);
  w = ThroughTable("GET", "/api/firstaid");
  // The settings outlive this test, so they are put back before the first ASSERT, which could
  // otherwise return early and leave localhost set.
  netdiag::SetSettings({});
  ASSERT_EQ(w.status, 200);
  j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["checks"].size(), 8u);
  EXPECT_TRUE(j["scannedAt"].is_string());

  w = ThroughTable("POST", "/api/firstaid/rescue");
  ASSERT_EQ(w.status, 200);
  j = nlohmann::json::parse(w.body);
  ASSERT_EQ(j["steps"].size(), 4u);
  // A rescue step that fails is reported in its own ok field, while the reply as a whole stays
  // 200.
  EXPECT_FALSE(j["steps"][0]["ok"].get<bool>());
}

}  // namespace
}  // namespace veltrane::app

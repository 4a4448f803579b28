// Every route that takes a POST, with bodies a caller may get wrong: a caller's mistake is never
// answered as the program's own fault. Rows added to the table later are covered here unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

#include "app/route_test_util.h"
#include "app/server.h"
#include "base/task.h"
#include "internal/avprotect/behavior.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

TEST(BadBodies, NoPostRouteAnswers500) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  SetQuitHook([] {});
  // Every tool succeeds with an empty JSON list (what the PowerShell queries print when they find
  // nothing), so no 500 comes from a tool this machine lacks, and nothing a body names is started.
  platform::exec::Recorder tools([](const platform::exec::Command&) {
    platform::exec::HookReply r;
    r.out.exitCode = 0;
    r.out.out = "[]";
    return std::optional(r);
  });
  const std::string_view bodies[] = {
      "",
      "{",
      "null",
      "[]",
      "42",
      "\"text\"",
      "\xff\xfe{}",
      R"({"path":123,"id":[],"action":{},"pid":"x","pids":"x","items":7,"name":false})",
      R"({"path":"C:\\no\\such\\thing","id":"no-such-id","action":"no-such-action","pid":999999999})",
  };
  // Routes that read no body and answer from the machine's own tools, whose canned empty answer
  // is no data they can show: the same 500 whatever is sent.
  const std::set<std::string> bodyless = {"/api/health/scan", "/api/driver/list"};
  size_t tasksBefore = task::Running();
  size_t routes = 0;
  for (const Route& row : RouteTable()) {
    if (!MethodRefusal(row.methods, "POST").empty()) continue;
    ++routes;
    Reply ref = ThroughTable("POST", row.path, "{}");
    EXPECT_EQ(ref.status == 500, bodyless.contains(row.path)) << row.path << ": " << ref.body;
    for (std::string_view body : bodies) {
      Reply w = ThroughTable("POST", row.path, std::string(body));
      if (bodyless.contains(row.path)) {
        EXPECT_EQ(w.body, ref.body) << row.path << " " << body;
      } else {
        EXPECT_NE(w.status, 500) << row.path << " " << body << ": " << w.body;
      }
    }
  }
  EXPECT_GT(routes, 100u);
  // Work a route started in the background ends before the machine goes away. The behaviour
  // watchers, which a body without "enabled" leaves on, run until stopped.
  av::protect::StopBehavior();
  // Some routes start watchers of their own that run until the process ends: the wait is for the
  // short work, bounded, and no verdict.
  (void)testing::WaitUntil([&] { return task::Running() <= tasksBefore; }, std::chrono::seconds(3));
}

// The three refusals of the caller's input that answered 500.
TEST(BadBodies, CallerErrorsKeepTheirText) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  Reply w = ThroughTable("POST", "/api/av/allow", R"({"path":"C:\\gone\\a.exe","note":"n"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"路径不存在：C:\\\\gone\\\\a.exe\"}\n");
  w = ThroughTable("POST", "/api/av/allow/remove", R"({"path":"C:\\gone\\a.exe"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"白名单里没有这个路径\"}\n");
  w = ThroughTable("POST", "/api/repair/quick", R"({"action":"reboot"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"未知的修复项: reboot\",\"output\":\"\"}\n");
}

}  // namespace
}  // namespace veltrane::app

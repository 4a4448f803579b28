/*
 * Takes one registry start-up item through disable, list and enable, using the complete route
 * table on a fake machine. The external command is answered by a hook, so the list depends on the
 * registry value alone. The rows share that one item, and each toggle prepares the state that the
 * next rows expect.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "platform/exec.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

namespace reg = platform::reg;

TEST(StartupRoutes, ListAndToggle) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  // Exit code 0 with an empty JSON array means success with nothing to add, so the exact list body
  // below holds just the registry item.
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = "[]"}};
  });
  auto run = reg::OpenKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", reg::AllAccess);
  ASSERT_TRUE(run);
  // No file is created at this path, which is why the list reports "exists":false.
  ASSERT_TRUE(run->SetStringValue("App", R"(C:\nope\app.exe)"));

  // Order matters: the disabled item is listed between its disable and enable rows, and a second
  // enable fails because the first used up the record.
  struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string body_is;
  } cases[] = {
      {"GET", "/api/startup/toggle", "", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/api/startup/toggle", "{", 400, "{\"error\":\"bad json\"}\n"},
      {"POST", "/api/startup/toggle", R"({"scope":"HKCU","enabled":false})", 400, "{\"error\":\"缺少 scope 或 name\"}\n"},
      {"POST", "/api/startup/toggle", R"({"scope":"HKCU","name":"App","enabled":false})", 200,
       "{\"message\":\"已禁用开机启动（可随时恢复）\"}\n"},
      {"GET", "/api/startup", "", 200,
       R"([{"id":"HKCU|App","name":"App","command":"C:\\nope\\app.exe","scope":"HKCU","source":"当前用户","exists":false,"enabled":false}])"
       "\n"},
      {"POST", "/api/startup/toggle", R"({"scope":"HKCU","name":"App","enabled":true})", 200,
       "{\"message\":\"已恢复开机启动\"}\n"},
      {"POST", "/api/startup/toggle", R"({"scope":"HKCU","name":"App","enabled":true})", 400,
       "{\"error\":\"没有找到这个启动项的禁用记录\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = testutil::ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.body_is) << c.method << " " << c.path << " " << c.body;
  }
  hook.Set({});
  // The twelve characters compared are [{"id":"HKCU, so the registry item must still come first
  // once the canned reply is gone.
  EXPECT_EQ(testutil::ThroughTable("GET", "/api/startup").body.substr(0, 12), "[{\"id\":\"HKCU") << "no tasks here";
}

}  // namespace
}  // namespace veltrane::app

/*
 * Sends the Defender routes through the route table and compares status and body, first on a
 * machine without MpCmdRun.exe and then with it. A started scan goes on after its reply, and its
 * result shows up later in the status route. Both tests end by resetting the guard module.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "internal/guard/guard.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

struct GuardWant {
  std::string method, path;
  int status;
  std::string body;
};

// Expected bodies leave out the newline that ends each JSON reply; it is added here.
void expectReplies(const std::vector<GuardWant>& wants) {
  for (const auto& c : wants) {
    Reply w = ThroughTable(c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << ": " << w.body;
    EXPECT_EQ(w.body, c.body + "\n") << c.method << " " << c.path;
  }
}

TEST(DefenderRoutes, WithoutDefender) {
  testing::FakeMachine m;
  Reply w = ThroughTable("GET", "/api/guard");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("available":false,)"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("note":"防护由系统 Microsoft Defender 提供，本程序不另装引擎")"), std::string::npos) << w.body;
  // A GET on scan or update stops at the method check with 405, so the missing program is not
  // reported there. The open route does take a GET and fails only when it launches cmd.
  expectReplies({
      {"POST", "/api/guard/scan", 400, R"({"error":"没找到 MpCmdRun.exe，Defender 可能已被移除或替换"})"},
      {"POST", "/api/guard/update", 400, R"({"error":"没找到 MpCmdRun.exe，Defender 可能已被移除或替换"})"},
      {"GET", "/api/guard/scan", 405, R"({"error":"POST only"})"},
      {"GET", "/api/guard/update", 405, R"({"error":"POST only"})"},
      {"GET", "/api/guard/open", 400, R"({"error":"启动 cmd 失败：系统找不到指定的文件。"})"},
  });
  guard::detail::Reset();
}

TEST(DefenderRoutes, WithDefender) {
  testing::FakeMachine m;
  // Two bytes are enough, since the file only has to be found: the hook below answers the
  // commands.
  m.Write(R"(C:\Program Files\Windows Defender\MpCmdRun.exe)", "MZ");
  platform::exec::ScopedHook hook([](const platform::exec::Command&) { return std::optional(platform::exec::HookReply{}); });
  expectReplies({
      {"POST", "/api/guard/update", 200, R"({"message":"病毒库更新完成"})"},
      {"POST", "/api/guard/open", 200, R"({"message":"已打开 Windows 安全中心"})"},
      {"POST", "/api/guard/scan", 200, R"({"message":"已开始快速扫描，通常 1～3 分钟，进度会在这个页面实时更新"})"},
  });
  // The scan reply says only that it has begun, so reading the status without this wait could come
  // before the result is set.
  guard::detail::WaitIdle();
  Reply w = ThroughTable("GET", "/api/guard");
  EXPECT_NE(w.body.find(R"("scanResult":"扫描完成，没有发现威胁")"), std::string::npos) << w.body;
  guard::detail::Reset();
}

}  // namespace
}  // namespace veltrane::app

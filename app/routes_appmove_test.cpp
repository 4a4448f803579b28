/*
 * Sends a fixed list of requests to the program mover's routes on a fake machine with no installed
 * software, and compares each status and whole body. The list covers wrong methods, incomplete
 * bodies, refused moves and the empty answers. It runs in order against shared state, so that
 * state is reset first.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "internal/appmove/appmove.h"
#include "internal/software/software.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

TEST(AppmoveRoutes, MethodsBodiesAndEmptyState) {
  testing::FakeMachine m;
  // Both resets are needed because this state outlives a test: a software list or a job left by an
  // earlier one would spoil the empty answers.
  software::detail::ForgetCachedListForTest();
  appmove::detail::ResetForTest();
  m.Write(R"(C:\Users\u\Documents\X\a.txt)", "x");
  // Progress comes after the refused run on purpose: its 404 shows that a refusal leaves no job
  // behind.
  const std::vector<testutil::Exchange> cases = {
      {"GET", "/api/appmove/check", "", 405, R"({"error":"POST only"})"},
      {"GET", "/api/appmove/run", "", 405, R"({"error":"POST only"})"},
      {"GET", "/api/appmove/undo", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/appmove/check", "not json", 400, R"({"error":"缺少路径或目标盘"})"},
      {"POST", "/api/appmove/check", R"({"path":"C:\\x"})", 400, R"({"error":"缺少路径或目标盘"})"},
      {"POST", "/api/appmove/run", R"({"target":"D:\\AppMove"})", 400, R"({"error":"缺少路径或目标盘"})"},
      {"POST", "/api/appmove/check", R"({"path":"C:\\Users\\u\\Documents\\X","target":"D:\\AppMove"})", 200,
       R"({"path":"C:\\Users\\u\\Documents\\X","name":"X","target":"","sizeMB":0,"files":0,"freeMB":0,"canMove":false,)"
       R"("blockers":["只能搬已装软件的安装目录"],"warnings":null})"},
      {"POST", "/api/appmove/run", R"({"path":"C:\\Users\\u\\Documents\\X","target":"D:\\AppMove"})", 400,
       R"({"error":"只能搬已装软件的安装目录"})"},
      {"GET", "/api/appmove/progress", "", 404, R"({"error":"没有进行中的搬移任务"})"},
      {"POST", "/api/appmove/undo", "", 400, R"({"error":"没有可回退的搬移记录"})"},
      {"GET", "/api/appmove/list", "", 200, "[]"},
      {"GET", "/api/appmove/sizes", "", 200, R"({"sizes":[],"pending":0})"},
      {"GET", "/api/appmove/drives", "", 200, "[]"},
  };
  m.SetDriveSpace('C', 0, 0);  // a drive with no size is not listed
  testutil::ExpectReplies(cases);
}

}  // namespace
}  // namespace veltrane::app

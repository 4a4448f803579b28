/*
 * Checks the developer-runtime install and progress routes: what they refuse, and how an install
 * that fails is reported. The install route replies with a task id at once, and the outcome has to
 * be fetched from the progress route.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "internal/mirror/mirror.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

TEST(MirrorRoutes, RefusalsAndUnknownTask) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  struct {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/mirror/install", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/mirror/install", "{", 400, R"({"error":"bad json"})"},
      {"POST", "/api/mirror/install", "", 400, R"({"error":"bad json"})"},
      {"POST", "/api/mirror/install", R"({"id":"ruby"})", 400, R"({"error":"不支持直装的包: ruby"})"},
      {"GET", "/api/mirror/progress", "", 404, R"({"error":"没有这个安装任务"})"},
  };
  for (const auto& c : cases) {
    Reply w = testutil::ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.reply + "\n") << c.body;
  }
  // An id that no task has gets the same status as no id at all.
  Reply w = testutil::PostTo(handleMirrorProgress, "", {{"id", "mir999"}});
  EXPECT_EQ(w.status, 404);
}

// A start with no source configured ends in the task record, which the progress route hands out.
TEST(MirrorRoutes, StartAndProgress) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  // With no sources set, the install stops while resolving the version, so nothing is downloaded.
  mirror::SetSources({});
  Reply w = testutil::ThroughTable("POST", "/api/mirror/install", R"({"id":"go"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Expects the first task number, so earlier tests in the same process must not leave a task
  // behind; the refused "ruby" request does not use one up.
  EXPECT_EQ(w.body, "{\"task\":\"mir1\"}\n");
  // The task runs in the background; without the wait the record might not be done yet.
  mirror::detail::WaitIdle();
  w = testutil::PostTo(handleMirrorProgress, "", {{"id", "mir1"}});
  // A failed install still answers 200, because the request was for the record, which carries the
  // failure in its error field.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"id":"mir1","pkg":"go","stage":"解析版本","percent":0,"version":"","source":"","done":true,"error":"源地址未配置"})"
            "\n");
  mirror::detail::Reset();
}

}  // namespace
}  // namespace veltrane::app

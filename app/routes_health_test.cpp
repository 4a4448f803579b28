/*
 * Checks the check-up, its analysis and the process explanation by looking for a telling fragment
 * in each reply. The first table goes through the route table; the second calls the explain
 * handler directly, since it needs query parameters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

TEST(HealthRoutes, RepliesAndRefusals) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  // In the long case the text around the letters takes 11 + 3 = 14 bytes, so the body has 4194305
  // bytes and the cut removes just the closing brace.
  struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {"GET", "/api/explain", "", 400, R"({"error":"name required"})"},
      {"GET", "/api/ai/health", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/ai/health", "{}", 200, R"("source":"rule")"},
      // 4 MiB and one byte: cut at 4 MiB, the JSON no longer parses.
      {"POST", "/api/ai/health", "{\"hosts\":[\"" + std::string((4u << 20) + 1 - 14, 'a') + "\"]}", 200, "体检数据解析失败："},
      {"GET", "/api/health/scan", "", 500, "powershell"},
  };
  for (const auto& c : cases) {
    auto w = testutil::ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(w.body.find(c.contains), std::string::npos) << c.path << " → " << w.body.substr(0, 200);
  }
  // A mem value that is missing or not a number counts as 0 and is not refused; 12.34 is shown
  // with one decimal as 12.3.
  struct {
    Pairs query;
    std::string contains;
  } explain[] = {
      {{{"name", "svchost"}, {"mem", "x"}}, R"("source":"rule")"},
      {{{"mem", "12.34"}, {"name", "foo.exe"}}, "占用 12.3 MB"},
      {{{"name", "foo.exe"}}, "占用 0.0 MB"},
  };
  for (const auto& c : explain) {
    auto w = testutil::PostTo(handleExplain, "", c.query);
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find(c.contains), std::string::npos) << w.body;
  }
}

}  // namespace
}  // namespace veltrane::app

/*
 * Pins the search route's replies through the route table: the method check, blank queries and one
 * match among the built-in tools. Results draw on lists that other tests may have filled, so the
 * software cache is dropped first and the recent-documents state is read into the expected text.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "internal/recent/recent.h"
#include "internal/software/software.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

namespace reg = platform::reg;

TEST(SearchRoutes, QueryAndMethods) {
  testing::FakeMachine m;
  software::detail::ForgetCachedListForTest();
  // Other tests of this binary may have scanned the recent documents already.
  const std::string ready = recent::Cached() ? "true" : "false";
  struct {
    const char* method;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/search?q=x", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/search", 200, "{\"query\":\"\",\"total\":0,\"filesReady\":false,\"items\":[]}\n"},
      {"GET", "/api/search?q=\u3000 ", 200, "{\"query\":\"\",\"total\":0,\"filesReady\":false,\"items\":[]}\n"},
      {"GET", "/api/search?q= Popups ", 200,
       R"({"query":"popups","total":1,"filesReady":)" + ready + R"(,"items":[{"kind":"tool","title":"弹窗拦截",)"
       R"("subtitle":"枚举推广窗口，按分数关闭","detail":"枚举推广窗口，按分数关闭","action":"tool","target":"popups","score":85}]})"
       "\n"},
  };
  // The ideographic space and the blank are trimmed away, leaving an empty query, for which
  // filesReady is false whatever the cache holds. " Popups " is trimmed and lower-cased to
  // "popups".
  for (const auto& c : cases) {
    auto w = testutil::ThroughTable(c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace veltrane::app

/*
 * Runs the registry-clean routes against a fake machine through a mux built for each call, so
 * method checks apply as well as the handlers. One test seeds an uninstall entry whose program is
 * missing, scans for it, posts the scan reply back to delete it and scans again. The other sends
 * the clean route a wrong method and a range of bodies.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "app/server.h"
#include "base/json.h"
#include "internal/actlog/actlog.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::kHost;

class RegCleanRoutes : public ::testing::Test {
 protected:

  Reply call(std::string method, std::string path, std::string body = "") {
    static const EmbeddedFile files[] = {{"index.html", "<p>home</p>"}};
    auto mux = BuildMux(RouteTable(), files);
    // If the mux cannot be built, the failure is recorded and the default reply returned, so the
    // optional is never read empty.
    EXPECT_TRUE(mux.has_value());
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers = {{"Host", std::string(kHost)}};
    Reply w;
    if (mux) Handle(*mux, kHost, true, r, w);
    return w;
  }

  testing::FakeMachine m;
};

TEST_F(RegCleanRoutes, ScanThenCleanOneEntry) {
  ASSERT_TRUE(platform::reg::Seed(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Gone]
"DisplayName"="Gone <1>"
"UninstallString"="C:\\Gone\\u.exe")"));
  Reply scan = call("GET", "/api/clean/reg/scan");
  ASSERT_EQ(scan.status, 200);
  EXPECT_EQ(scan.body,
            R"({"items":[{"hive":"HKCU","keyPath":"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gone",)"
            R"("displayName":"Gone \u003c1\u003e","reason":"卸载命令指向的程序已不存在","backup":""}]})"
            "\n");

  // Scan and clean share one JSON shape, so the scan reply can be posted back unchanged.
  Reply clean = call("POST", "/api/clean/reg/clean", scan.body);
  ASSERT_EQ(clean.status, 200) << clean.body;
  auto v = json::Parse(clean.body);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ((*v)["items"].size(), 1u);
  EXPECT_EQ((*v)["items"][0]["reason"], "卸载命令指向的程序已不存在");
  // Only the end of the backup name is fixed; what precedes it is left open.
  EXPECT_TRUE((*v)["items"][0]["backup"].get<std::string>().ends_with("_Uninstall_Gone.reg"));
  // The entry is really gone from the registry, not just reported as cleaned.
  EXPECT_EQ(call("GET", "/api/clean/reg/scan").body, "{\"items\":[]}\n");
  EXPECT_TRUE(actlog::Load(0).empty());
}

TEST_F(RegCleanRoutes, CleanBodies) {
  struct Case {
    std::string method, body;
    int status;
    std::string reply;  // exact, or the start of the error text
  } cases[] = {
      {"GET", "", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "", 400, "{\"error\":\"bad json: "},
      {"POST", "{", 400, "{\"error\":\"bad json: "},
      {"POST", "not json", 400, "{\"error\":\"bad json: "},
      {"POST", R"({"items":[]})", 200, "{\"items\":[]}\n"},
      {"POST", "{}", 200, "{\"items\":[]}\n"},
      {"POST", R"({"items":null})", 200, "{\"items\":[]}\n"},
  };
  // A missing or null items list counts as empty and gives 200, while a body that does not parse
  // gives 400 with the parser's own words after the prefix.
  for (const Case& c : cases) {
    Reply w = call(c.method, "/api/clean/reg/clean", c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.body;
    EXPECT_TRUE(w.body.starts_with(c.reply)) << c.body << " → " << w.body;
  }
}

}  // namespace
}  // namespace veltrane::app

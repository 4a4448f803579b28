#include <gtest/gtest.h>

#include <thread>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json_record.h"
#include "base/time.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "internal/winget/fake_winget_test.h"
#include "internal/winget/table_test_util.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;
using winget::testutil::FakeWinget;

TEST(WingetRoutes, SearchAndUpgrades) {
  {
    FakeWinget f;
    f.m.SetSearchPath({R"(C:\none)"});
    auto w = testutil::PostTo(handleStoreSearch, "", {{"q", "git"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"available\":false,\"error\":\"本机没有 winget，装一次 App Installer 就能用\",\"items\":[]}\n");
    auto u = testutil::PostTo(handleStoreUpgrades, "", {});
    auto v = json::Parse(u.body).value();
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["error"], "本机没有 winget，装一次 App Installer 就能用");
    EXPECT_EQ(v["items"], json::Value::array());
    EXPECT_EQ(ThroughTable("GET", "/api/store/winget/install").status, 405);
  }
  FakeWinget f;
  f.Answer1([](const auto& a) -> std::optional<winget::testutil::ex::HookReply> {
    if (a[1] == "search")
      return winget::testutil::Reply(winget::testutil::Table({"Name", "Id", "Version", "Source"}, {{"Git", "Git.Git", "2.44.0", "winget"}}));
    if (a[1] == "list") return winget::testutil::Reply("Name Id Version\n---------------\nGit Git.Git 2.43.0\n");
    return winget::testutil::Reply("");
  });
  auto w = testutil::PostTo(handleStoreSearch, "", {{"q", "git"}});
  EXPECT_EQ(w.body,
            "{\"available\":true,\"items\":[{\"id\":\"Git.Git\",\"name\":\"Git\",\"version\":\"2.44.0\",\"source\":\"winget\","
            "\"installed\":true,\"installedVer\":\"2.43.0\"}]}\n");
  auto u = json::Parse(testutil::PostTo(handleStoreUpgrades, "", {{"force", "1"}}).body).value();
  EXPECT_EQ(u["available"], true);
  EXPECT_FALSE(u.contains("error"));
  EXPECT_EQ(u["items"], json::Value::array());
  std::string at = u["checkedAt"].get<std::string>();
  EXPECT_TRUE(ParseRFC3339(at)) << at;
  EXPECT_EQ(at.find('.'), std::string::npos) << at;  // whole seconds
  // The warm-up runs on after the reply; let it finish before the fake machine goes.
  EXPECT_TRUE(testing::WaitUntil([] { return platform::fs::Exists(paths::Join("winget-icons-src2.json")); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << "the warm-up never finished";
  EXPECT_EQ(f.Count("show"), 1);
}

TEST(WingetRoutes, NetSwitch) {
  FakeWinget f;
  EXPECT_EQ(ThroughTable("PUT", "/api/store/net").body, "{\"error\":\"GET/POST only\"}\n");
  EXPECT_EQ(ThroughTable("PUT", "/api/store/net").status, 405);
  f.m.SetEnv("HTTPS_PROXY", "u:secret@h:8080");
  auto g = ThroughTable("GET", "/api/store/net");
  EXPECT_EQ(g.body, "{\"detected\":\"http://***@h:8080\",\"feature\":false,\"proxy\":false}\n");
  auto bad = ThroughTable("POST", "/api/store/net", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"bad json\"}\n");
  auto p = ThroughTable("POST", "/api/store/net", R"({"proxy":true})");
  EXPECT_EQ(p.body, "{\"detected\":\"http://***@h:8080\",\"proxy\":true}\n");
  winget::detail::ResetForTest();  // a restart keeps the switch
  f.m.UnsetEnv("HTTPS_PROXY");
  EXPECT_EQ(ThroughTable("GET", "/api/store/net").body, "{\"detected\":\"\",\"feature\":false,\"proxy\":true}\n");
}

TEST(WingetRoutes, InstallAndProgress) {
  FakeWinget f;
  EXPECT_EQ(ThroughTable("POST", "/api/store/winget/install", "nope").body, "{\"error\":\"bad json\"}\n");
  auto refused = ThroughTable("POST", "/api/store/winget/install", R"({"id":"--source.x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"包 ID 格式不对：--source.x\"}\n");
  auto op = ThroughTable("POST", "/api/store/winget/install", R"({"id":"Git.Git","op":" Install "})");
  EXPECT_EQ(op.body, "{\"error\":\"不支持的操作：Install\"}\n");
  EXPECT_TRUE(f.Argvs().empty());

  auto ok = ThroughTable("POST", "/api/store/winget/install", R"({"id":"Git.Git","name":"Git","op":"  "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"id\":\"wg1\"}\n");
  Request r;
  r.method = "GET";
  r.query = {{"id", "wg1"}};
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        Reply w;
        handleWingetProgress(r, w);
        return json::Parse(w.body).value()["done"] == true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << "the install never ended";
  Reply w;
  handleWingetProgress(r, w);
  auto v = json::Parse(w.body).value();
  EXPECT_EQ(v["op"], "install");
  EXPECT_EQ(v["stage"], "done");
  auto missing = testutil::PostTo(handleWingetProgress, "", {{"id", "wg9"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"没有这个安装任务\"}\n");
}

}  // namespace
}  // namespace veltrane::app

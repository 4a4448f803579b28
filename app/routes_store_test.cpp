/*
 * Exercises the store routes on a fake machine: the catalogue, refused requests, a real download
 * from a loopback server, and the icon replies. Most requests pass through the route table, while
 * icon() calls its handler directly. The origin set with appstore::SetOrigin decides where the
 * catalogue's addresses lead, so a test that downloads points it at its own server first.
 */
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json.h"
#include "internal/appstore/appstore.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

// The icon route answers any method.
Reply icon(Pairs query) { return testutil::PostTo(handleStoreIcon, "", std::move(query)); }

// The .invalid domain is reserved and never resolves, so a test that forgets to set its own origin
// cannot reach a real site.
struct StoreRoutes : ::testing::Test {
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    appstore::SetOrigin("https://vendor.invalid");
  }
  testing::FakeMachine m;
};

TEST_F(StoreRoutes, CatalogueInstallProgressOpen) {
  auto list = ThroughTable("GET", "/api/store");
  ASSERT_EQ(list.status, 200);
  auto rows = json::Parse(list.body);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 22u);
  EXPECT_EQ((*rows)[0]["category"], "办公");
  // The page gets a reduced entry: the silent arguments and the match data must stay out of the
  // reply.
  EXPECT_FALSE((*rows)[0].contains("SilentArgs"));
  EXPECT_FALSE((*rows)[0].contains("match"));

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/store/install", R"({"id":"dingtalk"})", 400, "这个软件没有直连安装包，请用「去官网」下载"},
      {"POST", "/api/store/install", R"({"id":"WeChat"})", 400, "清单里没有这个软件"},
      {"POST", "/api/store/install", "{", 400, "bad json"},
      {"GET", "/api/store/install", "", 405, "POST only"},
      {"GET", "/api/store/progress", "", 404, "没有这个下载任务"},
      {"POST", "/api/store/open", R"({"id":"nope"})", 400, "清单里没有这个软件"},
  };
  // The rows separate two refusals: "dingtalk" is in the catalogue but has no direct installer,
  // whereas "WeChat" is unknown because ids are case-sensitive; the download test succeeds with
  // "wechat".
  for (auto& c : cases) {
    auto w = ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(w.body, R"({"error":")" + c.error + "\"}\n") << c.path << " " << c.body;
  }

  std::vector<std::string> opened;
  std::optional<platform::window::ScopedOpenHook> hook;
  // Catches the address in place of starting a browser. The hook is needed for the one request
  // below and is removed before the checks.
  hook.emplace([&](const std::string& u) { opened.push_back(u); });
  auto open = ThroughTable("POST", "/api/store/open", R"({"id":"obs"})");
  hook.reset();
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, R"({"message":"已用浏览器打开「OBS Studio」官网"})" "\n");
  // The host is the one from SetUp, which shows that the origin replaces the real site while the
  // path is kept.
  EXPECT_THAT(opened, ::testing::ElementsAre("https://vendor.invalid/obs/"));
}

// A slow download: the progress route shows the bytes received long before a 256 KiB piece is in.
TEST_F(StoreRoutes, ProgressOfASlowDownload) {
  m.SetEnv("VELTRANE_STORE_NOLAUNCH", "1");
  // Atomic because the server's handler polls it while the test body sets it.
  std::atomic<bool> release{false};
  testing::LoopbackServer srv([&](const testing::Received&, testing::Conn& c) {
    // Announces 1,000,000 bytes but sends 100,000, which holds the download at exactly 10 percent
    // until release is set.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
    // The limit of thirty seconds lets the handler finish even if the test never gets to set
    // release.
    testing::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
    c.Write(std::string(900000, 'x'));
  });
  appstore::SetOrigin(srv.URL());
  auto start = ThroughTable("POST", "/api/store/install", R"({"id":"wechat"})");
  ASSERT_EQ(start.status, 200) << start.body;
  // Progress is asked for with the id from the install reply.
  std::string id = json::Parse(start.body).value()["id"];
  json::Value p;
  bool moved = testing::WaitUntil(
      [&] {
        p = json::Parse(ThroughTable("GET", "/api/store/progress?id=" + id).body).value();
        return p["pct"].get<double>() >= 10;  // the first write may arrive in pieces
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  // Set whether or not the wait succeeded, so the download can finish. The checks below use p, the
  // last snapshot, which later progress cannot alter.
  release = true;
  EXPECT_TRUE(moved) << p.dump();
  EXPECT_EQ(p["pct"], 10);
  EXPECT_EQ(p["gotMB"], 0.1);
  // These units are steps of 1024: 100,000 / 1024 is 97.66 and 1,000,000 / 1024 is 976.56, each
  // rounded to one decimal.
  EXPECT_EQ(p["message"], "已下载 97.7 KB / 976.6 KB");
  // The final stage is certain only after the background work has ended, and Reset then clears the
  // state for the next test.
  appstore::detail::WaitIdle();
  EXPECT_EQ(json::Parse(ThroughTable("GET", "/api/store/progress?id=" + id).body).value()["stage"], "done");
  appstore::detail::Reset();
}

TEST_F(StoreRoutes, IconsAnswerImagesOrPlainText) {
  // Placed in the icon folder beforehand, so the hit needs no download.
  m.Write(R"(C:\h\icons\vlc.svg)", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)");
  auto hit = icon({{"id", "vlc"}});
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.Header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(hit.Header("Cache-Control").value_or(""), "max-age=86400");
  EXPECT_THAT(hit.Header("Content-Security-Policy").value_or(""), ::testing::HasSubstr("sandbox"));

  // An empty id or pkg counts as missing and gives 400. The malformed package id is refused for
  // its shape, before an icon is looked up.
  struct Case {
    Pairs query;
    int status;
    std::string body;
  } cases[] = {
      {{}, 400, "缺少 id 或 pkg\n"},
      {{{"id", ""}, {"pkg", ""}}, 400, "缺少 id 或 pkg\n"},
      {{{"id", "nope"}}, 404, "清单里没有这款软件\n"},
      {{{"pkg", ";calc.x"}}, 404, "包 ID 格式不对：;calc.x\n"},
  };
  for (auto& c : cases) {
    auto w = icon(c.query);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace veltrane::app

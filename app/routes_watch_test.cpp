/*
 * Follows one low-disk alert through the watch routes: raised by a direct disk check, listed in
 * the snapshot, dismissed, then gone. The report comes last, because the snapshot must first show
 * that none exists. The watch keeps its state outside the test, hence the reset at both ends.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "base/json.h"
#include "internal/watch/watch.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

TEST(WatchRoutes, SnapshotDismissAndReport) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  // The shifts turn GiB into bytes: 100 GiB in total with 4 GiB free, which the report below gives
  // as 4.
  m.SetDriveSpace('C', uint64_t(100) << 30, uint64_t(4) << 30);
  watch::detail::Reset();
  watch::diskCheck();

  auto w = testutil::ThroughTable("GET", "/api/watch");
  ASSERT_EQ(w.status, 200);
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"alerts", "lastReport", "lastCheck", "nextRun", "watching", "autostart"}));
  EXPECT_EQ((*v)["alerts"][0]["key"], "disk-C:");
  EXPECT_TRUE((*v)["lastReport"].is_null());
  EXPECT_EQ((*v)["watching"], false);
  EXPECT_EQ((*v)["autostart"], false);

  testutil::ExpectReplies({
      {"GET", "/api/watch/dismiss", "", 405, "{\"error\":\"POST only\"}"},
      {"POST", "/api/watch/dismiss", "{", 400, "{\"error\":\"缺少 key\"}"},
      {"POST", "/api/watch/dismiss", R"({"key":""})", 400, "{\"error\":\"缺少 key\"}"},
      {"POST", "/api/watch/dismiss", R"({"key":"disk-C:"})", 200, "{\"message\":\"已忽略，6 小时内不再提示\"}"},
      {"GET", "/api/watch/report", "", 405, "{\"error\":\"POST only\"}"},
  });
  EXPECT_TRUE(watch::SnapshotNow().alerts.empty());

  w = testutil::ThroughTable("POST", "/api/watch/report");
  ASSERT_EQ(w.status, 200);
  v = json::Parse(w.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["diskCFreeGB"], 4);
  EXPECT_EQ((*v)["summary"], "C 盘偏紧");
  // Running a report also stores it, so the next snapshot no longer has null there.
  EXPECT_FALSE(json::Parse(testutil::ThroughTable("GET", "/api/watch").body).value()["lastReport"].is_null());
  watch::detail::Reset();
}

}  // namespace
}  // namespace veltrane::app

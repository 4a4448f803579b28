#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "base/json.h"
#include "internal/cleaner/scan.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

json::Value call(void (*h)(const Request&, Reply&)) {
  Request r;
  r.method = "GET";
  Reply w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json::Value();
}

TEST(CleanRoutes, ScanListsMeasuredTargets) {
  testing::FakeMachine m;
  cleaner::invalidate();
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a.bin)");
  std::filesystem::resize_file(m.Host(R"(C:\Users\u\AppData\Local\Temp\a.bin)"), 2 * 1048576);
  m.Write(R"(C:\Windows\Temp\w.log)", std::string(10 * 1024, 'x'));
  m.Write(R"(C:\Users\u\AppData\Local\Microsoft\Windows\Explorer\thumbcache_1.db)");
  json::Value v = call(handleCleanScan);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["key"], "usertemp");
  EXPECT_EQ(v[0]["sizeMB"], 2);
  EXPECT_EQ(v[0]["default"], true);
  EXPECT_FALSE(v[0].contains("lockHint"));
  EXPECT_FALSE(v[0].contains("paths"));
  EXPECT_EQ(v[1]["key"], "thumbcache");
  EXPECT_EQ(v[1]["sizeMB"], 0);
  EXPECT_EQ(v[1]["lockHint"], "资源管理器正在用，删不掉的会跳过");
  cleaner::invalidate();
}

TEST(CleanRoutes, EmptyMachineGivesEmptyLists) {
  testing::FakeMachine m;
  cleaner::invalidate();
  Request r;
  Reply w;
  handleCleanScan(r, w);
  EXPECT_EQ(w.body, "[]\n");
  handleCleanHeavy(r, w);
  EXPECT_EQ(w.body, "{\"items\":[]}\n");
  cleaner::invalidate();
}

}  // namespace
}  // namespace veltrane::app

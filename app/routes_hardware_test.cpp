/*
 * Sends the hardware routes through the route table, checking that they take only GET and how
 * their records begin.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json.h"
#include "platform/physdrive.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

TEST(HardwareRoutes, GetOnlyAndTheirRecords) {
  testing::FakeMachine m;
  m.SetComputerName("PC-7");
  // With no physical drives at all, the health route still answers with an entry, whose index is
  // -1.
  platform::physdrive::ScopedDrives none({});
  const struct {
    std::string method, path;
    int status;
    // Only the beginning of each body is compared; the parse in the loop shows that the rest is
    // well-formed JSON.
    std::string begins;
  } cases[] = {
      {"GET", "/api/hardware", 200, R"({"computerName":"PC-7",)"},
      {"GET", "/api/hardware/health", 200, R"([{"index":-1,)"},
      {"POST", "/api/hardware", 405, R"({"error":"GET only"})"},
      {"POST", "/api/hardware/health", 405, R"({"error":"GET only"})"},
      {"DELETE", "/api/hardware/health", 405, R"({"error":"GET only"})"},
  };
  for (const auto& c : cases) {
    Reply w = ThroughTable(c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(w.body.starts_with(c.begins)) << c.method << " " << c.path << ": " << w.body;
    EXPECT_TRUE(json::Parse(w.body)) << w.body;
  }
}

}  // namespace
}  // namespace veltrane::app

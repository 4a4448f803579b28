/*
 * Tests the DNS picker's routes through the route table on a fake machine with a single network
 * adapter. A recorder stands in for running programs, so the tests can tell whether a request got
 * as far as changing the system. Refused requests must record no command, and an accepted one must
 * change what the adapter route reports next.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

class DnspickRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter starts on DHCP with no static servers, so the first read shows the DHCP server
    // and a later write is visible as dhcp turning false.
    m.mutableProfile().adapters = std::vector<platform::NetAdapter>{
        {.guid = "{0B000000-0000-0000-0000-000000000002}", .name = "以太网", .addresses = {"10.0.0.5"},
         .gateway = "10.0.0.1", .dhcp = true, .dhcpDns = {"10.0.0.1"}, .staticDns = {}}};
    m.SetElevated(true);
  }
  testing::FakeMachine m;
};

TEST_F(DnspickRoutes, RefusalsRunNoNetsh) {
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"POST", "not json", 400, R"({"error":"参数不对"})"},
      {"POST", R"({"iface":1})", 400, R"({"error":"参数不对"})"},
      {"GET", "", 405, R"({"error":"POST only"})"},
      {"POST", R"({"iface":"eth0 name=x","primary":"8.8.8.8"})", 400, R"({"error":"网卡已变化，请刷新后再试"})"},
      {"POST", R"({"iface":"","primary":"8.8.8.8"})", 400, R"({"error":"没找到活动网卡"})"},
      {"POST", R"({"iface":"以太网","primary":"not-an-ip"})", 400, R"({"error":"DNS 地址不合法：not-an-ip"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // A new recorder for each case ties the empty command list to that request alone.
    platform::exec::Recorder rec;
    auto w = ThroughTable(c.method, "/api/dnspick/apply", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply + "\n");
    EXPECT_TRUE(rec.Argvs().empty());
  }
}

TEST_F(DnspickRoutes, ApplyThenIfaceShowsTheNewServers) {
  auto before = ThroughTable("GET", "/api/dnspick/iface");
  EXPECT_EQ(before.body, R"({"name":"以太网","dns":["10.0.0.1"],"dhcp":true})" "\n");
  platform::exec::Recorder rec;
  auto w = ThroughTable("POST", "/api/dnspick/apply", R"({"iface":"以太网","primary":"119.29.29.29","secondary":"182.254.116.116"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"message":"已写入网卡 DNS"})" "\n");
  // Writing a primary and a secondary server takes two commands.
  EXPECT_EQ(rec.Argvs().size(), 2u);
  // This route is read with POST here and with GET above; both methods are accepted.
  auto after = ThroughTable("POST", "/api/dnspick/iface");
  EXPECT_EQ(after.body, R"({"name":"以太网","dns":["119.29.29.29","182.254.116.116"],"dhcp":false})" "\n");
}

}  // namespace
}  // namespace veltrane::app

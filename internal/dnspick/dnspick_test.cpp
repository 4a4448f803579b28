#include "internal/dnspick/dnspick.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/core.h>

#include "platform/exec.h"
#include "testing/dns_responder.h"
#include "testing/fake_machine.h"

namespace veltrane::dnspick {
namespace {

using namespace std::chrono_literals;
using platform::NetAdapter;
using testing::DnsAction;
using testing::DnsQuery;
using testing::DnsResponder;

constexpr auto kLimit = 400ms;  // the round's 6 s, scaled
// Longer than the defaults, so that an error text passes 60 bytes.
const std::vector<std::string> kDomains = {"search.portal.example.test", "news.portal.example.test", "shop.portal.example.test"};

class Pick : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  void TearDown() override { SetSettings(DefaultSettings()); }
  void adapter(std::vector<std::string> staticDns, std::string name = "以太网") {
    m.mutableProfile().adapters = std::vector<NetAdapter>{
        {.guid = "{0A000000-0000-0000-0000-000000000001}", .name = "本地连接* 1", .addresses = {}, .gateway = "",
         .dhcp = true, .dhcpDns = {}, .staticDns = {}},
        {.guid = "{0B000000-0000-0000-0000-000000000002}", .name = std::move(name), .addresses = {"10.0.0.5"},
         .gateway = "10.0.0.1", .dhcp = true, .dhcpDns = {"10.0.0.1", "10.0.0.2"}, .staticDns = std::move(staticDns)}};
    m.Apply();
  }
};

TEST_F(Pick, ScanPutsWorkingResolversFirstByTimeAndKeepsFailedOnesInTableOrder) {
  // Table order: 40 ms, silent, 5 ms, SERVFAIL, 20 ms, 10 ms; one port, six loopback addresses.
  std::vector<int> delays = {40, -1, 5, -2, 20, 10};
  std::vector<std::unique_ptr<DnsResponder>> srvs;
  uint16_t port = 0;
  for (size_t i = 0; i < delays.size(); ++i) {
    int d = delays[i];
    srvs.push_back(std::make_unique<DnsResponder>(
        [d](const DnsQuery&) {
          if (d == -1) return DnsAction{.silent = true};
          if (d == -2) return DnsAction{.rcode = 2};
          return DnsAction{.delay = std::chrono::milliseconds(d), .a = {"10.9.0.1"}};
        },
        fmt::format("127.0.0.{}", 11 + i), port));
    port = srvs.back()->port();
  }
  Settings s = DefaultSettings();
  for (size_t i = 0; i < s.candidates.size(); ++i) s.candidates[i].Primary = srvs[i]->ip();
  s.testDomains = kDomains;
  s.port = port;
  s.roundLimit = kLimit;
  SetSettings(s);

  auto start = std::chrono::steady_clock::now();
  auto res = Scan();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.size(), 6u);
  // Working ones first, by time: their order among each other is the sort's, on times a loaded
  // machine may stretch, so it is checked by the times and each one's delay.
  std::map<std::string, int> delayOf = {{"阿里 DNS", 40}, {"114 DNS", 5}, {"CNNIC", 20}, {"Google DNS", 10}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(res[i].name);
    ASSERT_TRUE(res[i].ok);
    ASSERT_TRUE(delayOf.count(res[i].name));
    int d = delayOf[res[i].name];
    // Each round is three look-ups; the A and AAAA of each are asked at once, so not 6 × delay.
    EXPECT_GE(res[i].ms, 3 * d);
    EXPECT_EQ(res[i].detail, fmt::format("3 个常用域名最快 {} ms", res[i].ms));
    if (i) {
      EXPECT_LE(res[i - 1].ms, res[i].ms);
    }
  }
  // Failed ones keep the table's order.
  EXPECT_EQ(res[4].name, "腾讯 DNS");
  EXPECT_EQ(res[5].name, "百度 DNS");
  EXPECT_EQ(res[5].secondary, "180.76.76.76");
  std::string timeout = fmt::format("lookup search.portal.example.test on 127.0.0.12:{}: i/o timeout", port);
  std::string servfail = fmt::format("lookup search.portal.example.test on 127.0.0.14:{}: server misbehaving", port);
  ASSERT_GT(timeout.size(), 60u);
  EXPECT_FALSE(res[4].ok);
  EXPECT_EQ(res[4].ms, 0);
  EXPECT_EQ(res[4].detail, "解析失败：" + timeout.substr(0, 60) + "…");
  EXPECT_EQ(res[5].detail, "解析失败：" + servfail.substr(0, 60) + "…");
  // The silent server ends each of its three rounds at the limit, after its first host.
  EXPECT_EQ(srvs[1]->QueryCount(), 6u);
  EXPECT_GE(took, 3 * kLimit);
  // Only the primary is measured.
  EXPECT_EQ(srvs[0]->QueryCount(), 3u * 3u * 2u);
}

TEST_F(Pick, UnreachableResolversAllFailInTableOrder) {
  // The fence keeps every public resolver out of reach, as a pulled cable would.
  auto res = Scan();
  ASSERT_EQ(res.size(), 6u);
  auto table = DefaultSettings().candidates;
  for (size_t i = 0; i < res.size(); ++i) {
    EXPECT_EQ(res[i].name, table[i].Name);
    EXPECT_FALSE(res[i].ok);
    EXPECT_TRUE(res[i].detail.starts_with("解析失败：网络隔离，不向本机以外的地址 " + table[i].Primary)) << res[i].detail;
  }
}

TEST_F(Pick, DetailIsCutAtSixtyBytesWithoutSplittingACharacter) {
  struct Case {
    std::string err, want;
  };
  std::string sixty(60, 'x');
  std::vector<Case> cases = {
      {"", "解析失败"},
      {sixty, "解析失败：" + sixty},
      {sixty + "y", "解析失败：" + sixty + "…"},
      // 58 ASCII bytes and a three-byte character across the cut: the character goes whole.
      {std::string(58, 'x') + "网络", "解析失败：" + std::string(58, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(failDetail(c.err), c.want) << c.err;
}

TEST_F(Pick, StaticServersWinOverDhcpOnes) {
  struct Case {
    std::vector<std::string> staticDns;  // joined with "," into NameServer
    std::vector<std::string> want;
    bool dhcp;
  };
  std::vector<Case> cases = {
      {{"1.1.1.1", "8.8.8.8"}, {"1.1.1.1", "8.8.8.8"}, false},
      {{"1.1.1.1 8.8.8.8"}, {"1.1.1.1", "8.8.8.8"}, false},
      {{"1.1.1.1", "bogus", "::1"}, {"1.1.1.1", "::1"}, false},
      {{}, {"10.0.0.1", "10.0.0.2"}, true},
      {{"  "}, {"10.0.0.1", "10.0.0.2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.staticDns));
    adapter(c.staticDns);
    Iface f = CurrentIface();
    EXPECT_EQ(f.name, "以太网");  // the first adapter with an address
    ASSERT_TRUE(f.dns);
    EXPECT_EQ(*f.dns, c.want);
    EXPECT_EQ(f.dhcp, c.dhcp);
  }
  EXPECT_EQ(splitDNS("1.1.1.1,, 01.2.3.4 fe80::1%eth0 2001:db8::2"), (std::vector<std::string>{"1.1.1.1", "2001:db8::2"}));
}

TEST_F(Pick, NoAdapterOrNoMatchingConnectionGivesTheEmptyIface) {
  m.mutableProfile().adapters = std::vector<NetAdapter>{};
  m.Apply();
  EXPECT_EQ(json::Encode(CurrentIface()).value(), R"({"name":"","dns":null,"dhcp":false})");
  adapter({}, "Ethernet");
  EXPECT_TRUE(guidByAlias("Ethernet").second);
  EXPECT_FALSE(guidByAlias("ethernet").second);  // exact, case and all
  auto [dns, dhcp] = readIfaceDNS("{FFFFFFFF-0000-0000-0000-000000000000}");
  EXPECT_TRUE(dns.empty());
  EXPECT_TRUE(dhcp);
}

TEST_F(Pick, ApplyRunsNetshOnTheDetectedAdapterOnly) {
  adapter({});
  m.SetElevated(true);
  using Argv = std::vector<std::vector<std::string>>;
  auto set = [](std::string a) { return std::vector<std::string>{"netsh", "interface", "ip", "set", "dns", "以太网", "static", a, "primary"}; };
  auto add = [](std::string a) { return std::vector<std::string>{"netsh", "interface", "ip", "add", "dns", "以太网", a, "index=2"}; };
  std::vector<std::string> dhcpArgv = {"netsh", "interface", "ip", "set", "dns", "以太网", "dhcp"};
  struct Case {
    std::string iface, primary, secondary;
    Argv argv;
    std::string err;
    std::optional<std::vector<std::string>> dns;  // what the adapter reports afterwards
  };
  std::vector<Case> cases = {
      {"以太网", "223.5.5.5", "223.6.6.6", {set("223.5.5.5"), add("223.6.6.6")}, "", {{"223.5.5.5", "223.6.6.6"}}},
      {"以太网", "180.76.76.76", "180.76.76.76", {set("180.76.76.76")}, "", {{"180.76.76.76"}}},
      {"以太网", "1.2.4.8", "not-an-ip", {set("1.2.4.8")}, "", {{"1.2.4.8"}}},
      {"以太网", "", "", {dhcpArgv}, "", {{"10.0.0.1", "10.0.0.2"}}},
      {"以太网", "not-an-ip", "", {}, "DNS 地址不合法：not-an-ip", std::nullopt},
      {"", "8.8.8.8", "", {}, "没找到活动网卡", std::nullopt},
      {"  ", "8.8.8.8", "", {}, "没找到活动网卡", std::nullopt},
      {"eth0 name=x", "8.8.8.8", "", {}, "网卡已变化，请刷新后再试", std::nullopt},
      {"以太网 ", "8.8.8.8", "", {}, "网卡已变化，请刷新后再试", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + "|" + c.primary + "|" + c.secondary);
    platform::exec::Recorder rec;
    auto st = Apply(c.iface, c.primary, c.secondary);
    EXPECT_EQ(rec.Argvs(), c.argv);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
    if (c.dns) {
      EXPECT_EQ(CurrentIface().dns, c.dns);
    }
  }
  // Without administrator rights netsh's own words reach the user.
  m.SetElevated(false);
  auto st = Apply("以太网", "8.8.8.8", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "设置主 DNS 失败：exit status 1 请求的操作需要提升(作为管理员运行)。");
}

}  // namespace
}  // namespace veltrane::dnspick

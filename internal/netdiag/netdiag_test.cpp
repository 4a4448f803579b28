/*
 * Tests the diagnosis against a simulated machine and the port listing against canned netstat
 * text. The Diag fixture points every probe at loopback through SetSettings, and each test then
 * describes its adapters and checks the slots that Diagnose returns. One test instead forks a
 * child into an empty network namespace and reads its result over a pipe. The Netstat tests call
 * parseNetstat directly, or feed ListPorts through a recorder that answers in place of the real
 * program.
 */
#include "internal/netdiag/netdiag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/exec.h"
#include "testing/fake_machine.h"
#include "testing/tcp_listener.h"

namespace veltrane::netdiag {
namespace {

using platform::NetAdapter;

// The settings are global to the process, so TearDown puts the defaults back; otherwise one test's
// targets would leak into the next.
class Diag : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  void adapters(std::vector<NetAdapter> a) {
    m.mutableProfile().adapters = std::move(a);
    m.Apply();
  }
  void SetUp() override { SetSettings({"127.0.0.1", "127.0.0.1", 443, "127.0.0.1"}); }
  void TearDown() override { SetSettings({}); }
};

// Builds a DHCP adapter with one DHCP name server and no static ones; tests change the fields they
// care about afterwards.
NetAdapter adapter(std::string guid, std::vector<std::string> addrs, std::string gw) {
  return {.guid = std::move(guid), .name = "以太网", .addresses = std::move(addrs), .gateway = std::move(gw),
          .dhcp = true, .dhcpDns = {"127.0.0.53"}, .staticDns = {}};
}

// Adapter `a` is listed first but has only a link-local address, so the walk must move on to `b`.
// There the loopback entry at the head of the static list must be passed over in favour of
// 10.0.0.7.
TEST_F(Diag, IfaceFallsBackToDhcpServersAndSkipsUnusableAddresses) {
  auto a = adapter("{A0000000-0000-0000-0000-000000000001}", {"169.254.1.2"}, "");
  auto b = adapter("{B0000000-0000-0000-0000-000000000002}", {"10.0.0.7"}, "10.0.0.1");
  b.dhcp = false;  // static: IPAddress holds the list
  b.addresses = {"127.0.0.5", "10.0.0.7"};
  adapters({a, b});
  ifaceInfo inf;
  ASSERT_TRUE(loadIface(inf));
  EXPECT_EQ(inf.Adapter, "以太网");
  EXPECT_EQ(inf.IP, "10.0.0.7");
  EXPECT_EQ(inf.Gateway, "10.0.0.1");
  EXPECT_EQ(inf.DNS, std::vector<std::string>{"127.0.0.53"});  // NameServer is empty
}

// The first adapter does have a gateway, but the address is judged first, so that does not rescue
// it. Diagnose then returns early, without running any probe.
TEST_F(Diag, OnlyLinkLocalOrLoopbackGivesTheSingleFailedCheck) {
  adapters({adapter("{A0000000-0000-0000-0000-000000000001}", {"169.254.1.2"}, "169.254.1.1"),
            adapter("{B0000000-0000-0000-0000-000000000002}", {"127.0.0.1"}, "")});
  auto c = Diagnose();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].key, "iface");
  EXPECT_FALSE(c[0].ok);
  EXPECT_EQ(c[0].detail, "没读到已连接的网络适配器（可能断网，或 Wi-Fi 未连上）");
}

// A loop-back listener stands in for the maker's host.
using Listener = testing::TcpListener;

TEST_F(Diag, LoopbackTargetsGiveSixOkChecks) {
  // The registry walk needs a usable address; the gateway and every target are loopback.
  adapters({adapter("{A0000000-0000-0000-0000-000000000001}", {"10.9.9.9"}, "10.9.9.1")});
  Listener l;
  // The listener's own port is used, so the TCP handshake has something real to connect to.
  SetSettings({"127.0.0.1", "127.0.0.1", l.port(), "127.0.0.1"});
  auto c = Diagnose();
  ASSERT_EQ(c.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& x : c) {
    keys.push_back(x.key);
    EXPECT_TRUE(x.ok) << x.key << ": " << x.detail;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"iface", "gateway", "internet", "dnscfg", "dns", "tcp443"}));
  // Slot 0 reports the adapter's own gateway, while slot 1 below names the override that was
  // actually pinged.
  EXPECT_EQ(c[0].detail, "以太网 · IP 10.9.9.9 · 网关 10.9.9.1");
  EXPECT_EQ(c[1].detail, "网关 127.0.0.1 正常");
  EXPECT_EQ(c[3].detail, "已配置 1 个：127.0.0.53");
  EXPECT_EQ(c[4].detail, "127.0.0.1 → 127.0.0.1");
}

// The gateway override is set here, yet slot 1 must still fail with 0 ms, because an adapter
// without a gateway is reported before the override is considered. The .invalid domain is reserved
// and never resolves, so slot 4 fails, and slot 5 shows that the connection was attempted all the
// same.
TEST_F(Diag, NoGatewayAndAFailedLookUpStillGiveSixChecks) {
  adapters({adapter("{A0000000-0000-0000-0000-000000000001}", {"10.9.9.9"}, "")});
  SetSettings({"127.0.0.1", "nohost.invalid", 443, "127.0.0.1"});
  auto c = Diagnose();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_FALSE(c[1].ok);
  EXPECT_EQ(c[1].latencyMs, 0);
  EXPECT_EQ(c[1].detail, "本机没有默认网关（多半是没插网线或 DHCP 没拿到配置）");
  EXPECT_FALSE(c[4].ok);
  EXPECT_TRUE(c[4].detail.starts_with("解析 nohost.invalid 失败：")) << c[4].detail;
  EXPECT_FALSE(c[5].ok);
  EXPECT_TRUE(c[5].detail.starts_with("nohost.invalid:443 连接失败（")) << c[5].detail;
}

TEST_F(Diag, ClosedPortReportsTheConnectionFailure) {
  adapters({adapter("{A0000000-0000-0000-0000-000000000001}", {"10.9.9.9"}, "10.9.9.1")});
  // The listener picks a port and releases it at the end of the inner scope, which leaves a port
  // number that nothing listens on and so a refused connection.
  uint16_t closed;
  {
    Listener l;
    closed = l.port();
  }
  SetSettings({"127.0.0.1", "127.0.0.1", closed, "127.0.0.1"});
  auto c = Diagnose();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_FALSE(c[5].ok);
  EXPECT_EQ(c[5].detail, fmt::format("127.0.0.1:{} 连接失败（dial tcp 127.0.0.1:{}: connect: connection refused）", closed, closed));
}

TEST_F(Diag, PingTargetThatIsNoAddressNeverReachesArgv) {
  adapters({adapter("{A0000000-0000-0000-0000-000000000001}", {"10.9.9.9"}, "10.9.9.1")});
  // Both ping targets look like a command-line option. The recorder must exist before Diagnose
  // runs, so that it sees the arguments of every command started.
  SetSettings({"-f", "127.0.0.1", 443, "-f"});
  platform::exec::Recorder rec;
  auto c = Diagnose();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_FALSE(c[2].ok);
  for (const auto& argv : rec.Argvs()) {
    for (const auto& a : argv) EXPECT_NE(a, "-f");
  }
}

TEST_F(Diag, LiveSourceWithoutANetworkHasNoAdapter) {
  // A child in a network namespace of its own sees only a loopback interface.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace change is confined to a child process, so the test runner keeps its own network.
  // The child leaves through _exit, which skips the exit handlers and buffered output inherited
  // from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This text stays in place when the namespace cannot be created, so the final comparison fails
    // with the cause in view.
    std::string out = "unshare failed";
    if (::unshare(CLONE_NEWNET) == 0) {
      testing::FakeMachine live;  // lists no adapters: the host's are read
      auto c = Diagnose();
      out = c.size() == 1 ? c[0].detail : "checks: " + std::to_string(c.size());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The loop ends at end-of-file, which arrives only because the parent has closed its own copy of
  // the write end. Reading before waitpid also means the child can never block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "没读到已连接的网络适配器（可能断网，或 Wi-Fi 未连上）");
}

// Seven data lines leave three rows. The second ESTABLISHED line differs from the first only in
// its foreign address and is merged into it, the two closing states go, and "short" has too few
// fields. The PID "x" is not a number and becomes 0, but its row stays.
TEST(Netstat, DropsClosingStatesAndDuplicateForeignAddresses) {
  auto rows = parseNetstat(
      "\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n"
      "  TCP    127.0.0.1:5000     127.0.0.1:6000     ESTABLISHED     10\r\n"
      "  TCP    127.0.0.1:5000     127.0.0.1:6001     ESTABLISHED     10\r\n"
      "  TCP    127.0.0.1:5001     127.0.0.1:6002     TIME_WAIT       0\r\n"
      "  TCP    127.0.0.1:5002     127.0.0.1:6003     CLOSE_WAIT      11\r\n"
      "  TCP    0.0.0.0:135        0.0.0.0:0          LISTENING       x\r\n"
      "  UDP    0.0.0.0:53         *:*                                22\r\n"
      "  TCP    short\r\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, "127.0.0.1:5000");
  EXPECT_EQ(rows[0].foreign, "127.0.0.1:6000");
  EXPECT_EQ(rows[1].state, "LISTENING");
  EXPECT_EQ(rows[1].pid, 0);
  EXPECT_EQ(rows[2].state, "UDP");
  EXPECT_EQ(rows[2].pid, 22);
  EXPECT_EQ(rows[2].foreign, "");
}

TEST(Netstat, ListsAtMost400ListenersFirst) {
  std::string text;
  // Odd values of i give 200 listeners and even ones 201 established rows, one over the limit in
  // total. PIDs fall as i rises, so the input is in the reverse of the expected order: the first
  // row out must be i = 399 with PID 100002.
  for (int i = 0; i < 401; ++i) {
    bool listen = i % 2 == 1;
    text += fmt::format("  TCP    127.0.0.1:{}  {}  {}  {}\r\n", 1000 + i, listen ? "0.0.0.0:0" : "127.0.0.1:9",
                        listen ? "LISTENING" : "ESTABLISHED", 100000 + (401 - i));
  }
  platform::exec::Recorder rec([&](const platform::exec::Command& c) -> std::optional<platform::exec::HookReply> {
    if (c.program != "netstat.exe") return std::nullopt;
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = text}};
  });
  auto rows = ListPorts();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 400u);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ((*rows)[i].state, "LISTENING") << i;
  EXPECT_EQ((*rows)[200].state, "ESTABLISHED");
  EXPECT_LT((*rows)[0].pid, (*rows)[1].pid);
  ASSERT_EQ(rec.Argvs().size(), 1u);
  EXPECT_EQ(rec.Argvs()[0], (std::vector<std::string>{"netstat.exe", "-ano", "-p", "TCP"}));
}

// Exit code 1 with neither output nor error text must surface as an error, not as an empty list.
TEST(Netstat, ARunThatPrintedNothingFails) {
  platform::exec::Recorder rec([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 1}};
  });
  EXPECT_FALSE(ListPorts());
}

}  // namespace
}  // namespace veltrane::netdiag

/*
 * Checks the network layer from raw text up to the emulated tools. Canned /proc text goes through
 * the parsers alone, then a fake proc tree shows how TcpTable joins socket inodes to the processes
 * that hold them. Real loopback listeners are then looked up through TcpTable, the host's ss and
 * the in-process netstat. The probe tests need the network fence to be on: targets off the machine
 * must fail while loopback still answers. The last test follows a fake adapter into the registry
 * and checks that it stays out of the saved hive.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/exec.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"
#include "testing/host_tool.h"
#include "testing/tcp_listener.h"

namespace veltrane::platform::net {
namespace {

// Stands first in every sample table, as in the real file, and must yield no row of its own.
constexpr std::string_view kHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(TcpTableText, ReadsEachRowAndSkipsBrokenOnes) {
  // The kernel prints an IPv4 address as a little-endian 32-bit word, so 0100007F is read from its
  // last byte as 127.0.0.1. The port is plain hex: 1F93 is 8083. State 0A is LISTEN, 01
  // ESTABLISHED and 06 TIME_WAIT, whose inode is 0 because no process holds the socket any more.
  std::string t4 = std::string(kHeader) +
                   "   0: 0100007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
                   "   1: 0100007F:A000 0200000A:0050 01 00000000:00000000 00:00000000 00000000  1000        0 112 1\n"
                   "   2: 0100007F:A001 0200000A:0050 06 00000000:00000000 00:00000000 00000000  1000        0 0 1\n"
                   "   3: garbage\n"
                   "   4: 0100007F:ZZZZ 0200000A:0050 01 00000000:00000000 00:00000000 00000000  1000        0 9 1\n";
  std::string t6 = std::string(kHeader) +
                   // an IPv4 peer seen through a dual-stack socket is listed as IPv4
                   "   0: 0000000000000000FFFF00000100007F:A002 0000000000000000FFFF0000090A0B0C:01BB 01 0:0 0:0 0 7 0 113 1\n"
                   "   1: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 114 1\n";
  auto rows = ParseTcpTable(t4, false);
  auto r6 = ParseTcpTable(t6, true);
  rows.insert(rows.end(), r6.begin(), r6.end());
  struct Want {
    std::string local;
    uint16_t lport;
    std::string remote;
    uint16_t rport;
    std::string state;
    uint64_t inode;
  } want[] = {
      {"127.0.0.1", 8083, "0.0.0.0", 0, "LISTEN", 111},     {"127.0.0.1", 0xA000, "10.0.0.2", 80, "ESTABLISHED", 112},
      {"127.0.0.1", 0xA001, "10.0.0.2", 80, "TIME_WAIT", 0}, {"127.0.0.1", 0xA002, "12.11.10.9", 443, "ESTABLISHED", 113},
      {"::1", 22, "::", 0, "LISTEN", 114},
  };
  // Seven data lines give five rows, since the garbage line and the one with port ZZZZ are
  // dropped. It must be an ASSERT: the loop indexes want by the row count.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].localAddr, want[i].local) << i;
    EXPECT_EQ(rows[i].localPort, want[i].lport) << i;
    EXPECT_EQ(rows[i].remoteAddr, want[i].remote) << i;
    EXPECT_EQ(rows[i].remotePort, want[i].rport) << i;
    EXPECT_EQ(rows[i].state, want[i].state) << i;
    EXPECT_EQ(rows[i].inode, want[i].inode) << i;
    // The text names only an inode, so parsing leaves pid at 0; TcpTable finds the owner from the
    // fd links.
    EXPECT_EQ(rows[i].pid, 0) << i;
  }
}

TEST(NetDevText, DropsLoopbackAndReadsBytes) {
  // Eight receive columns come before the transmit ones, so the sent bytes are the ninth number
  // after the colon. The last line has too few columns and must be skipped rather than read as
  // zeros.
  auto rows = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "  eth0: 123456 10 0 0 0 0 0 0 654321 20 0 0 0 0 0 0\n"
      "  bad: 1 2\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "eth0");
  EXPECT_EQ(rows[0].rxBytes, 123456u);
  EXPECT_EQ(rows[0].txBytes, 654321u);
}

TEST(IPv4Text, OnlyPlainDottedQuads) {
  for (std::string_view ok : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3"}) EXPECT_TRUE(IsIPv4(ok)) << ok;
  // Near misses matter here: a leading zero, a trailing space, an empty part, a number above 255,
  // and an option such as -f where an address belongs.
  for (std::string_view bad : {"", "-f", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..2.3", "::1", "a.b.c.d"})
    EXPECT_FALSE(IsIPv4(bad)) << bad;
}

// Owners are cached by socket: the fd tables are read again only for a new socket or an owner that
// has exited, so a link changed behind the cache's back shows which read happened.
TEST(TcpTableOwners, FdTablesAreReadOnlyForNewSocketsOrGoneOwners) {
  testing::FakeProc t;
  // Builds one connection line with the port in four hex digits, so 1000 is written as 03E8.
  auto row = [](int sl, int port, int inode) {
    return fmt::format("   {}: 0100007F:{:04X} 0200000A:0050 01 00000000:00000000 00:00000000 00000000  0  0 {} 1\n",
                       sl, port, inode);
  };
  auto socketOf = [&](int pid, int fd, int inode) {
    std::filesystem::create_directories(t.Root() + fmt::format("/{}/fd", pid));
    std::filesystem::path link = t.Root() + fmt::format("/{}/fd/{}", pid, fd);
    // Creating a symlink fails when the name exists, so the old link goes first; this lets a later
    // call point the same fd at another socket.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), link);
  };
  auto owners = [] {
    std::vector<std::pair<uint64_t, int32_t>> out;
    // A failed read becomes an empty list, which fails the comparison instead of dereferencing an
    // error.
    for (const auto& r : TcpTable().value_or(std::vector<TcpRow>{})) out.emplace_back(r.inode, r.pid);
    return out;
  };
  using V = std::vector<std::pair<uint64_t, int32_t>>;
  t.Add({.pid = 40});
  t.Add({.pid = 41});
  socketOf(40, 3, 500);
  t.Write("net/tcp", std::string(kHeader) + row(0, 1000, 500) + row(1, 1001, 501));
  // No fd names inode 501, so its owner is reported as 0.
  EXPECT_EQ(owners(), (V{{500, 40}, {501, 0}}));
  // Steady: the link now names another socket, but nothing sends the read back to the fd tables.
  socketOf(40, 3, 501);
  // A fresh read would give 500 to nobody and 501 to pid 40. The unchanged answer shows that a
  // socket found without an owner is remembered too and does not force a read each time.
  EXPECT_EQ(owners(), (V{{500, 40}, {501, 0}}));
  // A new socket: read again.
  socketOf(41, 4, 502);
  t.Write("net/tcp", std::string(kHeader) + row(0, 1000, 500) + row(1, 1001, 501) + row(2, 1002, 502));
  // Inode 502 alone triggers the read, but the result replaces the older owners as well: 500 loses
  // pid 40 and 501 gains it.
  EXPECT_EQ(owners(), (V{{500, 0}, {501, 40}, {502, 41}}));
  // The owner exits while another process holds the socket.
  socketOf(40, 5, 502);
  t.Remove(41);
  // Pid 41 was the remembered owner of 502; once it is gone the tables are read again and fd 5 of
  // pid 40 is found.
  EXPECT_EQ(owners(), (V{{500, 0}, {501, 40}, {502, 40}}));
}

// Loop-back listeners of this process, closed with the object.
struct Listeners {
  std::vector<std::unique_ptr<testing::TcpListener>> all;
  // A set, so the ports found in a table can be compared whole, whatever order the rows come in.
  std::set<uint16_t> ports;
  explicit Listeners(int n) {
    for (int i = 0; i < n; ++i) {
      all.push_back(std::make_unique<testing::TcpListener>());
      ports.insert(all.back()->port());
    }
  }
};

TEST(TcpTableLive, OwnListenersAgreeWithSs) {
  Listeners l(3);
  auto rows = TcpTable();
  ASSERT_TRUE(rows) << rows.error().text();
  std::set<uint16_t> mine;
  for (const auto& r : *rows) {
    // The host may have other listeners, so only rows on this test's own ports are judged.
    if (r.state == "LISTEN" && r.localAddr == "127.0.0.1" && l.ports.count(r.localPort)) {
      EXPECT_EQ(r.pid, ::getpid());
      mine.insert(r.localPort);
    }
  }
  EXPECT_EQ(mine, l.ports);
  // ss as the judge: the same ports, held by this pid.
  std::string ss = testing::HostOutput("ss -ltnpH");
  ASSERT_FALSE(ss.empty()) << "ss (iproute2) is needed";
  std::set<uint16_t> judged;
  for (const auto& line : text::Split(ss, "\n")) {
    for (uint16_t p : l.ports) {
      // The space after the port and the comma after the pid end the numbers: without them port
      // 4000 would match 40001, and pid 12 would match 123.
      if (line.find(fmt::format("127.0.0.1:{} ", p)) != std::string::npos &&
          line.find(fmt::format("pid={},", ::getpid())) != std::string::npos) {
        judged.insert(p);
      }
    }
  }
  EXPECT_EQ(judged, l.ports);
}

TEST(NetstatTool, ListsOwnListenerInTheWindowsLayout) {
  Listeners l(1);
  uint16_t port = *l.ports.begin();
  auto out = exec::Run({.program = "netstat.exe", .args = {"-ano", "-p", "TCP"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exitCode, 0);
  bool found = false;
  for (const auto& line : text::Split(out->out, "\r\n")) {
    auto f = text::Fields(line);
    // Headings and blank lines fall out here, because only a connection row has five fields
    // starting with TCP.
    if (f.size() == 5 && f[0] == "TCP" && f[1] == fmt::format("127.0.0.1:{}", port)) {
      EXPECT_EQ(f[2], "0.0.0.0:0");
      EXPECT_EQ(f[3], "LISTENING");
      EXPECT_EQ(f[4], std::to_string(::getpid()));
      found = true;
    }
  }
  EXPECT_TRUE(found) << out->out;
}

TEST(Fence, ProbesOffTheMachineAreRefused) {
  // An ASSERT, so that without the fence the test stops before any probe is sent to an outside
  // address.
  ASSERT_TRUE(Fenced()) << "tests run with VELTRANE_NET_FENCE set";
  auto p = Ping("8.8.8.8", std::chrono::milliseconds(100));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("网络隔离"), std::string::npos);
  EXPECT_FALSE(LookupHost("example.com", std::chrono::seconds(1)));
  EXPECT_FALSE(DialTcp("8.8.8.8", 53, std::chrono::seconds(1)));
  // Shown to the user as the cause of a failed connection: one plain sentence, no net-library prefix.
  auto d = DialTcp("backend.example", 443, std::chrono::seconds(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "网络隔离，不向本机以外的地址 backend.example 发送");
  auto out = exec::Run({.program = "ping", .args = {"-n", "1", "-w", "100", "8.8.8.8"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 1);
  // The output is lowered first, so a reply line is caught in either spelling, TTL= or ttl=.
  EXPECT_EQ(text::ToLower(out->out).find("ttl="), std::string::npos);
}

TEST(Probes, LoopbackAnswers) {
  auto out = exec::Run({.program = "ping", .args = {"-n", "1", "-w", "1500", "127.0.0.1"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << out->out;
  EXPECT_NE(out->out.find("TTL="), std::string::npos);
  // An option where the target goes is refused, never taken as an address.
  auto bad = exec::Run({.program = "ping", .args = {"-n", "1", "-f"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exitCode, 1);

  Listeners l(1);
  // The listener in l must still be alive here, as it is what accepts the connection.
  EXPECT_TRUE(DialTcp("127.0.0.1", *l.ports.begin(), std::chrono::seconds(2)));
  auto addrs = LookupHost("localhost", std::chrono::seconds(2));
  ASSERT_TRUE(addrs) << addrs.error().text();
}

TEST(AdapterKeys, FakeAdaptersAppearAsRegistryKeysAndAreNotSaved) {
  testing::FakeMachine m;
  m.mutableProfile().adapters = std::vector<Adapter>{
      {.guid = "{11111111-2222-3333-4444-555555555555}", .name = "以太网", .addresses = {"10.0.0.5"},
       .gateway = "10.0.0.1", .dhcp = true, .dhcpDns = {"10.0.0.1"}, .staticDns = {}}};
  m.Apply();
  auto k = reg::OpenKey(reg::HKLM, R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{11111111-2222-3333-4444-555555555555})", reg::QueryValue);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->GetStringValue("DhcpIPAddress").value_or(""), "10.0.0.5");
  // The fallback "x" tells a missing value from an empty one: an adapter without static DNS must
  // still have NameServer, holding an empty string.
  EXPECT_EQ(k->GetStringValue("NameServer").value_or("x"), "");
  // The display name sits in a separate branch of the registry, tied to the interface key only by
  // the adapter's GUID.
  auto c = reg::OpenKey(reg::HKLM, R"(SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{11111111-2222-3333-4444-555555555555}\Connection)", reg::QueryValue);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetStringValue("Name").value_or(""), "以太网");
  // A write to the hive saves it whole; the adapter keys stay out of the file.
  m.SetElevated(true);
  ASSERT_TRUE(reg::CreateKey(reg::HKLM, R"(SOFTWARE\Veltrane)", reg::AllAccess));
  std::ifstream in(m.profile().stateDir + "/registry/HKLM.reg");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This shows that the file was really written and read; without it the two absence checks below
  // would also pass on an empty string.
  EXPECT_NE(saved.find("Veltrane"), std::string::npos);
  EXPECT_EQ(saved.find("11111111-2222"), std::string::npos);
  EXPECT_EQ(saved.find("Tcpip"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::platform::net

// Our DNS client against scripted loopback responders and against dnsmasq, with dig as the judge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/net.h"
#include "testing/dns_responder.h"
#include "testing/host_tool.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::platform::net {
namespace {

using namespace std::chrono_literals;
using testing::DnsAction;
using testing::DnsQuery;
using testing::DnsResponder;

// The deadline is a fixed point on the steady clock, counted from this call, so call it in the
// look-up's own argument list and don't keep it for a second look-up.
auto soon(std::chrono::milliseconds d = 2s) { return std::chrono::steady_clock::now() + d; }

TEST(DnsClient, RepliesAsTheServerGivesThem) {
  struct Case {
    std::string name;
    DnsAction act;
    std::vector<std::string> want;
    std::string err;  // the end of the error text when want is empty
  };
  // The wanted addresses are listed in the order the client must return them, IPv4 before IPv6. A
  // CNAME chain yields only the address at its end, and a successful reply without records ends in
  // the same error as rcode 3.
  std::vector<Case> cases = {
      {"a", {.a = {"10.0.0.1", "10.0.0.2"}, .aaaa = {"fd00::1"}}, {"10.0.0.1", "10.0.0.2", "fd00::1"}, ""},
      {"cname", {.cnames = {{"cname.test", "mid.test"}, {"mid.test", "end.test"}}, .a = {"10.0.0.9"}}, {"10.0.0.9"}, ""},
      {"nx", {.rcode = 3}, {}, ": no such host"},
      {"servfail", {.rcode = 2}, {}, ": server misbehaving"},
      {"empty", {}, {}, ": no such host"},
      {"truncated", {.truncated = true, .a = {"10.0.0.1"}}, {}, ": truncated reply"},
      // A reply with another id is not ours: it is dropped and the look-up runs out of time.
      {"otherid", {.a = {"10.0.0.1"}, .id = 7}, {}, ": i/o timeout"},
      {"garbage", {.raw = std::string("\x00\x01\x81\x80junk", 8)}, {}, ": i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsAction act = c.act;
    DnsResponder srv([&](const DnsQuery& q) {
      DnsAction a = act;
      // The id in the table only marks the case. Flipping the lowest bit of the question's own id,
      // 0x1234 to 0x1235 for example, gives a different id whatever the client picked.
      if (a.id) a.id = static_cast<uint16_t>(q.id ^ 1);
      return a;
    });
    std::string host = c.name == "cname" ? "cname.test" : "www.test";
    // The time-out cases use up their whole deadline, so they get a short one. The others end as
    // soon as the reply is read.
    auto r = LookupVia(srv.ip(), srv.port(), host, soon(c.want.empty() && c.err == ": i/o timeout" ? 300ms : 2s));
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("lookup {} on 127.0.0.1:{}{}", host, srv.port(), c.err));
    }
  }
}

TEST(DnsClient, AnswerToAnotherQuestionIsIgnoredAndIdsDiffer) {
  std::vector<uint16_t> ids;
  std::mutex mu;
  DnsResponder srv([&](const DnsQuery& q) {
    std::lock_guard lk(mu);
    ids.push_back(q.id);
    DnsAction a{.a = {"10.0.0.1"}};
    // The right id, but a reply naming a name we never asked for.
    DnsQuery other = q;
    // The copy keeps the question's id and changes only the name, so the client has to compare the
    // question as well as the id to drop this reply.
    other.name = "evil.test";
    a.raw = testing::BuildDnsReply(other, DnsAction{.a = {"6.6.6.6"}});
    return a;
  });
  auto r = LookupVia(srv.ip(), srv.port(), "www.test", soon(300ms));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos);
  // One look-up sends two queries, and neither is sent again within the 300 ms.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(DnsClient, FenceStopsAnOutsideServerBeforeSending) {
  // Fatal on purpose: without the fence the next line would send a real packet to a public server.
  ASSERT_TRUE(Fenced());  // every test runs fenced
  auto r = LookupVia("8.8.8.8", 53, "www.test", soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "网络隔离，不向本机以外的地址 8.8.8.8 发送");
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket is closed so that dnsmasq can bind the same port.
uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// dig's addresses for one type, the CNAMEs it prints left out.
std::vector<std::string> digAddrs(uint16_t port, const std::string& name, const char* type) {
  std::vector<std::string> out;
  for (auto& l : text::Split(testing::HostOutput(fmt::format("dig @127.0.0.1 -p {} +short +tries=1 +time=2 {} {}", port, name, type)), "\n")) {
    std::string s(text::TrimSpace(l));
    // This also drops the blank piece after the last newline.
    if (IsIP(s)) out.push_back(s);
  }
  return out;
}

TEST(DnsClient, AgreesWithDigAgainstDnsmasq) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0 || ::access("/usr/bin/dig", X_OK) != 0) {
    FAIL() << "dnsmasq or dig missing (scripts/setup.sh test)";
  }
  testing::TempDir dir("veltrane-dnsmasq");
  std::string hosts = dir.path() + "/hosts";
  // Two IPv4 addresses and one IPv6 address make up the count of three checked below.
  std::ofstream(hosts) << "10.1.2.3 www.test\n10.1.2.4 www.test\nfd00::5 www.test\n";
  uint16_t port = freeUdpPort();
  // The child becomes dnsmasq, which stays in the foreground, so pid is the server itself and the
  // signal below reaches it. Its options shut out the host's own configuration, hosts file and
  // upstream servers.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string p = fmt::format("--port={}", port), h = "--addn-hosts=" + hosts;
    ::execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root", "--pid-file=", "--local=/test/",
            "--cname=c1.test,c2.test", "--cname=c2.test,www.test", h.c_str(), p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The destructor also runs when an ASSERT returns early. It is declared after dir, so the server
  // has ended before the folder object is destroyed.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Up once it answers.
  Result<std::vector<std::string>> first = Fail("not tried");
  // Each try has its own 200 ms, and first keeps the last error for the failure message.
  bool up = testing::WaitUntil([&] { return !!(first = LookupVia("127.0.0.1", port, "www.test", soon(200ms))); }, 10s, 50ms);
  ASSERT_TRUE(up) << "dnsmasq never answered: " << first.error().text();
  for (std::string name : {"www.test", "c1.test"}) {
    SCOPED_TRACE(name);
    auto want = digAddrs(port, name, "A");
    auto six = digAddrs(port, name, "AAAA");
    want.insert(want.end(), six.begin(), six.end());
    ASSERT_EQ(want.size(), 3u);
    auto got = LookupVia("127.0.0.1", port, name, soon());
    ASSERT_TRUE(got) << got.error().text();
    // The order of records may differ from one query to the next, so both lists are sorted before
    // they are compared.
    std::sort(want.begin(), want.end());
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, want);
  }
  // Run without +short, because the status stands in the header that +short leaves out. It shows
  // the server really says NXDOMAIN before our error text is judged.
  std::string status = testing::HostOutput(fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=2 nx.test A", port));
  EXPECT_NE(status.find("status: NXDOMAIN"), std::string::npos) << status;
  auto nx = LookupVia("127.0.0.1", port, "nx.test", soon());
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().text(), fmt::format("lookup nx.test on 127.0.0.1:{}: no such host", port));
}

}  // namespace
}  // namespace veltrane::platform::net

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/net.h"
#include "testing/wait.h"

namespace veltrane::platform {
namespace {

constexpr uint32_t kLo = 0x7f000001, kLo2 = 0x7f000002;

// The server listens on 127.0.0.1:0x2253. Row 1 is our user's client on 127.0.0.1:A000; row 2
// another user's client that bound 127.0.0.2 to the same port; row 3 a client on another address.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:A000 0100007F:2253 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0200007F:A000 0100007F:2253 01 00000000:00000000 00:00000000 00000000    33        0 3 1\n"
    "   3: 0A00000A:A001 0100007F:2253 01 00000000:00000000 00:00000000 00000000    44        0 3 1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 0000000000000000FFFF00000100007F:A002 0000000000000000FFFF00000100007F:2253 01 00000000:00000000 00:00000000 00000000 65534 0 4 1\n"
    "   1: 00000000000000000000000001000000:A003 00000000000000000000000001000000:2253 01 00000000:00000000 00:00000000 00000000 7 0 5 1\n";

TEST(PeerUid, TablesMatchAllFourOfAddressesAndPorts) {
  TcpEnd six1;  // ::1
  six1.addr[15] = 1;
  TcpEnd six1Server = six1, six1Client = six1;
  six1Server.port = 0x2253;
  six1Client.port = 0xA003;
  struct Case {
    const char* what;
    TcpEnd local, remote;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"own client", TcpEndV4(kLo, 0x2253), TcpEndV4(kLo, 0xA000), 1000},
      {"other user on 127.0.0.2, same port", TcpEndV4(kLo, 0x2253), TcpEndV4(kLo2, 0xA000), 33},
      {"v4-mapped client socket", TcpEndV4(kLo, 0x2253), TcpEndV4(kLo, 0xA002), 65534},
      {"IPv6 loop-back", six1Server, six1Client, 7},
      {"address differs", TcpEndV4(kLo, 0x2253), TcpEndV4(0x7f000003, 0xA000), std::nullopt},
      {"server address differs", TcpEndV4(kLo2, 0x2253), TcpEndV4(kLo, 0xA000), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = PeerUidFromTables(kTcp, kTcp6, c.local, c.remote);
    if (c.uid) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.uid) << c.what;
    } else {
      EXPECT_FALSE(r) << c.what;
    }
  }
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLo);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// Real connections, from an IPv4 socket, from an IPv6 socket (v4-mapped) and from 127.0.0.2 on
// the first client's port: the netlink answer agrees with the kernel's text tables every time.
TEST(PeerUid, DiagAgreesWithTheTablesOnRealConnections) {
  Listener l;
  int v4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(kLo);
  ASSERT_EQ(connect(v4, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(l.port);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
  ASSERT_EQ(connect(v6, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 0);
  auto firstEnds = SocketEnds(v4);
  ASSERT_TRUE(firstEnds);
  int two = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(firstEnds->first.port);
  from.sin_addr.s_addr = htonl(kLo2);
  ASSERT_EQ(bind(two, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(two, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  std::string tcp = slurp("/proc/net/tcp"), tcp6 = slurp("/proc/net/tcp6");
  for (int i = 0; i < 3; ++i) {
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    auto ends = SocketEnds(s);
    ASSERT_TRUE(ends);
    auto judge = PeerUidFromTables(tcp, tcp6, ends->first, ends->second);
    ASSERT_TRUE(judge) << judge.error().text();
    auto diag = PeerUidByDiag(ends->first, ends->second);
    ASSERT_TRUE(diag) << diag.error().text();
    EXPECT_EQ(*diag, *judge);
    EXPECT_EQ(*diag, ProcessUid());
    auto both = LoopbackPeerUid(ends->first, ends->second);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, *judge);
    close(s);
  }
  // A client that closed before its connection was accepted leaves a time-wait entry with uid 0,
  // which is nobody's: no one is there to read a reply.
  int gone = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(gone, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  auto ends = SocketEnds(s);
  ASSERT_TRUE(ends);
  // The client closes first and the server answers the close: the client's end waits in TIME_WAIT.
  close(gone);
  close(s);
  ASSERT_TRUE(testing::WaitUntil([&] {
    // The kernel prints a little-endian address: 127.0.0.1 is 0100007F.
    std::string t = slurp("/proc/net/tcp");
    return t.find(fmt::format("0100007F:{:04X} 0100007F:{:04X} 06", ends->second.port, l.port)) != std::string::npos;
  }, std::chrono::seconds(10))) << "the closed client never reached TIME_WAIT";
  for (auto r : {PeerUidByDiag(ends->first, ends->second), LoopbackPeerUid(ends->first, ends->second)}) {
    EXPECT_FALSE(r) << "a closed client taken for uid " << *r;
    if (!r) {
      EXPECT_TRUE(r.error().Is(Errc::kNotFound)) << r.error().text();
    }
  }
  EXPECT_FALSE(PeerUidFromTables(slurp("/proc/net/tcp"), "", ends->first, ends->second));
  // A port that no connection uses, on either family.
  auto none = PeerUidByDiag(TcpEndV4(kLo, l.port), TcpEndV4(kLo, 1));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(Errc::kNotFound)) << none.error().text();
  close(v4);
  close(v6);
  close(two);
}

}  // namespace
}  // namespace veltrane::platform

// Peer lookup for loop-back connections: the client end is a socket on this machine too, and the
// kernel knows its owner. The socket-diagnostics netlink query (what ss uses) finds that one socket
// by its exact addresses and ports; /proc/net/tcp{,6} says the same in text where netlink is not
// there. Matching ports alone is not enough: another user can bind 127.0.0.2 to the source port of
// one of our own connections.
#include "platform/net.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/text.h"

namespace veltrane::platform {

namespace {

constexpr std::array<uint8_t, 12> kV4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(const TcpEnd& e) { return std::equal(kV4Mapped.begin(), kV4Mapped.end(), e.addr.begin()); }

bool hexU32(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F93" or 32 hex digits and a port. The kernel prints each 32-bit word of the address
// as a host-order number, so copying the number's bytes back gives the address in network order.
bool parseEndpoint(std::string_view s, TcpEnd& e) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon), p = s.substr(colon + 1);
  uint32_t port = 0;
  if (!hexU32(p, port) || port > 0xffff) return false;
  e.port = static_cast<uint16_t>(port);
  if (a.size() != 8 && a.size() != 32) return false;
  e.addr = {};
  size_t at = 0;
  if (a.size() == 8) {
    std::copy(kV4Mapped.begin(), kV4Mapped.end(), e.addr.begin());
    at = 12;
  }
  for (size_t i = 0; i < a.size() / 8; ++i) {
    uint32_t w = 0;
    if (!hexU32(a.substr(i * 8, 8), w)) return false;
    std::memcpy(e.addr.data() + at + i * 4, &w, 4);
  }
  return true;
}

std::optional<uint32_t> findIn(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
  bool header = true;
  for (const auto& line : text::Split(table, "\n")) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    auto f = text::Fields(line);
    if (f.size() < 8) continue;
    TcpEnd own, peer;
    if (!parseEndpoint(f[1], own) || !parseEndpoint(f[2], peer)) continue;
    // The client's row: its own end is the connection's remote end, its peer is our end.
    if (own != remote || peer != local) continue;
    if (f[3] == "06") return std::nullopt;  // TIME_WAIT: the client has closed; the row's uid is 0
    uint32_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::string readProc(const char* path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One exact lookup in one address family: the socket whose own end is `own` and whose peer is `peer`.
Result<uint32_t> diagQuery(int fd, uint8_t family, const TcpEnd& own, const TcpEnd& peer) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  inet_diag_sockid& id = msg.req.id;
  id.idiag_sport = htons(own.port);
  id.idiag_dport = htons(peer.port);
  size_t from = family == AF_INET ? 12 : 0;
  std::memcpy(id.idiag_src, own.addr.data() + from, 16 - from);
  std::memcpy(id.idiag_dst, peer.addr.data() + from, 16 - from);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Failf("sock_diag: {}", std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return Failf("sock_diag: {}", std::strerror(errno));
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error : EIO;
      if (err == ENOENT) return Fail("sock_diag: no such socket", Errc::kNotFound);
      return Failf("sock_diag: {}", std::strerror(err));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The exact lookup can fall back to a listener on the same address; only the connection counts.
    if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != id.idiag_sport || m->id.idiag_dport != id.idiag_dport ||
        std::memcmp(m->id.idiag_src, id.idiag_src, 16 - from) != 0 ||
        std::memcmp(m->id.idiag_dst, id.idiag_dst, 16 - from) != 0) {
      return Fail("sock_diag: no such socket", Errc::kNotFound);
    }
    // A client that has closed leaves a time-wait entry, whose uid the kernel reports as 0.
    if (m->idiag_state == TCP_TIME_WAIT) return Fail("sock_diag: the client has closed", Errc::kNotFound);
    return m->idiag_uid;
  }
  return Fail("sock_diag: no answer");
}

}  // namespace

TcpEnd TcpEndV4(uint32_t addr, uint16_t port) {
  TcpEnd e;
  std::copy(kV4Mapped.begin(), kV4Mapped.end(), e.addr.begin());
  uint32_t be = htonl(addr);
  std::memcpy(e.addr.data() + 12, &be, 4);
  e.port = port;
  return e;
}

Result<std::pair<TcpEnd, TcpEnd>> SocketEnds(int fd) {
  auto end = [](const sockaddr_storage& ss) -> std::optional<TcpEnd> {
    if (ss.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      return TcpEndV4(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      TcpEnd e;
      std::memcpy(e.addr.data(), &a.sin6_addr, 16);
      e.port = ntohs(a.sin6_port);
      return e;
    }
    return std::nullopt;
  };
  sockaddr_storage a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) {
    return Failf("getpeername: {}", std::strerror(errno));
  }
  auto local = end(a), remote = end(b);
  if (!local || !remote) return Fail("getpeername: not a TCP socket");
  return std::pair{*local, *remote};
}

Result<uint32_t> PeerUidByDiag(const TcpEnd& local, const TcpEnd& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Failf("sock_diag: {}", std::strerror(errno));
  // The client socket's own end is the connection's remote end. An IPv4 connection may belong to
  // an IPv4 socket or to an IPv6 one that sees the addresses v4-mapped.
  Result<uint32_t> r = Fail("sock_diag: no such socket", Errc::kNotFound);
  if (isV4(local) && isV4(remote)) r = diagQuery(fd, AF_INET, remote, local);
  if (!r && r.error().Is(Errc::kNotFound)) r = diagQuery(fd, AF_INET6, remote, local);
  ::close(fd);
  return r;
}

Result<uint32_t> PeerUidFromTables(std::string_view tcp, std::string_view tcp6, const TcpEnd& local,
                                   const TcpEnd& remote) {
  if (auto uid = findIn(tcp, local, remote)) return *uid;
  if (auto uid = findIn(tcp6, local, remote)) return *uid;
  return Failf("找不到端口 {} 到 {} 的本机连接", remote.port, local.port);
}

Result<uint32_t> LoopbackPeerUid(const TcpEnd& local, const TcpEnd& remote) {
  auto r = PeerUidByDiag(local, remote);
  if (r || r.error().Is(Errc::kNotFound)) return r;
  r = PeerUidFromTables(readProc("/proc/net/tcp"), readProc("/proc/net/tcp6"), local, remote);
  if (!r) return Fail(r.error().text(), Errc::kNotFound);
  return r;
}

uint32_t ProcessUid() { return static_cast<uint32_t>(::getuid()); }

}  // namespace veltrane::platform

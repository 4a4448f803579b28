// The probes the network tools run: one ICMP echo, a host look-up and a TCP connect, each with a
// deadline, all behind the fence that keeps tests on this machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/fence.h"
#include "platform/net.h"

#include "platform/linux/netparse.h"

namespace veltrane::platform::net {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

namespace {

// Text that is no IP address gives false, so a host name never passes as loop-back here.
bool loopbackIP(std::string_view ip) {
  in_addr a4{};
  in6_addr a6{};
  std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// A host name is fenced unless it names this machine.
Status checkHost(std::string_view host) {
  if (!Fenced()) return Ok();
  if (text::ToLower(host) == "localhost") return Ok();
  // Behind the fence a name other than localhost is refused here, before the resolver could send a
  // query for it; a loop-back literal still passes.
  return CheckDestination(host);
}

// Owns one descriptor and closes it on every way out of its scope, including a continue inside a
// loop.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The ones' complement sum over big-endian 16-bit words that ICMP asks for. The caller leaves the
// checksum field zero while this runs.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. The loop below folds the
  // carries back in and may need two passes: 0x1ffff becomes 0x10000, then 1.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Returns as poll does: above 0 readable, 0 out of time, below 0 an error in errno. The check on
// the time left also keeps a negative value from poll, which would wait without end. Less than a
// whole millisecond counts as none.
int waitReadable(int fd, Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
  if (left <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left));
}

}  // namespace

bool Fenced() { return fence::On(); }

Status CheckDestination(std::string_view ip) {
  if (!Fenced() || loopbackIP(ip)) return Ok();
  return Fail(fmt::format("网络隔离，不向本机以外的地址 {} 发送", ip), Errc::kAccessDenied);
}

Result<milliseconds> Ping(std::string_view ipv4, milliseconds timeout) {
  if (!IsIPv4(ipv4)) return Failf("不是 IPv4 地址：{}", ipv4);
  // The fence is asked before a socket exists, so a refused address sees no packet.
  if (auto s = CheckDestination(ipv4); !s) return Fail(s.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, std::string(ipv4).c_str(), &to.sin_addr);
  // The unprivileged datagram socket first; the raw one where the group range refuses it.
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return Failf("无法发送 ICMP：{}", file::ErrnoText(errno));
  Closer c{fd};
  uint16_t id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(&c));
  uint16_t seq = 1;
  // 8 bytes of ICMP header and 32 of data; the data after the 13 letters of text stays zero.
  uint8_t pkt[40] = {};
  pkt[0] = ICMP_ECHO;
  std::memcpy(pkt + 4, &id, 2);
  uint16_t nseq = htons(seq);
  std::memcpy(pkt + 6, &nseq, 2);
  std::memcpy(pkt + 8, "veltrane-ping", 13);
  // Computed last, with the type, id, sequence and data in place and bytes 2 and 3 still zero; a
  // later change to the packet would make it wrong.
  uint16_t ck = checksum(pkt, sizeof pkt);
  std::memcpy(pkt + 2, &ck, 2);
  auto start = Steady::now();
  auto deadline = start + timeout;
  if (::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return Failf("发送 ICMP 失败：{}", file::ErrnoText(errno));
  }
  uint8_t buf[1500];
  while (true) {
    // Each pass waits only for what is left until the one deadline, so unrelated packets cannot
    // stretch the timeout.
    int r = waitReadable(fd, deadline);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail("请求超时。");
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    const uint8_t* icmp = buf;
    if (raw) {
      // A raw IPv4 socket delivers the IP header as well. Its low nibble counts 32-bit words: 0x45
      // gives 5 * 4 = 20 bytes to skip.
      size_t ihl = (buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < ihl + 8) continue;
      icmp = buf + ihl;
      n -= static_cast<ssize_t>(ihl);
    }
    // A raw socket also sees other ICMP traffic, such as our own request when pinging loop-back,
    // so type and sender must both match.
    if (n < 8 || icmp[0] != ICMP_ECHOREPLY || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    uint16_t rseq = 0;
    std::memcpy(&rseq, icmp + 6, 2);
    if (ntohs(rseq) != seq) continue;
    // The datagram socket rewrites the id to its own port, so only the raw one can check it.
    if (raw && std::memcmp(icmp + 4, &id, 2) != 0) continue;
    // Cut to whole milliseconds, so a reply after 0.4 ms gives 0.
    return std::chrono::duration_cast<milliseconds>(Steady::now() - start);
  }
}

Result<std::vector<std::string>> LookupHost(std::string_view host, milliseconds timeout) {
  if (auto s = checkHost(host); !s) return Fail(s.error());
  // getaddrinfo has no deadline of its own: it runs on a thread of its own that may outlive us.
  struct Shared {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    int rc GUARDED_BY(mu) = 0;
    std::vector<std::string> addrs GUARDED_BY(mu);
  };
  // Held by both the caller and the thread, so whichever ends last frees it; after a timeout the
  // thread still has somewhere to write. The host is copied into the thread for the same reason,
  // as the view may be gone by then.
  auto sh = std::make_shared<Shared>();
  std::thread([sh, h = std::string(host)] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    for (auto* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* p = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      // Keeps the resolver's order and drops repeats, so a caller does not try one address twice.
      if (inet_ntop(a->ai_family, p, buf, sizeof buf) && std::find(addrs.begin(), addrs.end(), buf) == addrs.end()) {
        addrs.emplace_back(buf);
      }
    }
    if (res) ::freeaddrinfo(res);
    // Locked only after the slow look-up, or the waiter could not wake at its timeout.
    MutexLock lk(sh->mu);
    sh->rc = rc;
    sh->addrs = std::move(addrs);
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  MutexLock lk(sh->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  if (!sh->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(sh->mu) { return sh->done; })) {
    return Failf("lookup {}: i/o timeout", host);
  }
  if (sh->rc != 0 || sh->addrs.empty()) return Failf("lookup {}: no such host", host);
  // The name passed, but its addresses come from the resolver: a single one outside this machine
  // refuses the whole look-up.
  if (Fenced()) {
    for (const auto& a : sh->addrs) {
      if (auto s = CheckDestination(a); !s) return Fail(s.error());
    }
  }
  return sh->addrs;
}

Status DialTcp(std::string_view host, uint16_t port, milliseconds timeout) {
  // Set before the look-up, so resolving and all connection attempts share one timeout.
  auto deadline = Steady::now() + timeout;
  std::vector<std::string> addrs;
  if (IsIP(host)) {
    if (auto s = CheckDestination(host); !s) return s;
    addrs.emplace_back(host);
  } else {
    auto r = LookupHost(host, timeout);
    // The fence's refusal is our own sentence; a resolver's failure reads as Go's net does.
    if (!r) return r.error().Is(Errc::kAccessDenied) ? Fail(r.error()) : Failf("dial tcp: {}", r.error().text());
    addrs = std::move(*r);
  }
  std::string last = "no addresses";
  for (const auto& a : addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!detail::sockAddr(a, port, ss, len)) continue;
    std::string where = detail::hostPort(a, port);
    // Non-blocking, so connect returns EINPROGRESS at once and poll can hold the deadline.
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = fmt::format("dial tcp {}: socket: {}", where, file::ErrnoText(errno));
      continue;
    }
    Closer c{fd};
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
      pollfd p{fd, POLLOUT, 0};
      int pr = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      // The time is used up for the remaining addresses too, so this returns instead of trying the
      // next.
      if (pr <= 0) return Failf("dial tcp {}: i/o timeout", where);
      // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
      // which, with 0 for connected.
      socklen_t el = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    }
    if (err == 0) return Ok();
    // Only the failure of the last address tried reaches the caller.
    last = fmt::format("dial tcp {}: connect: {}", where, err == ECONNREFUSED ? "connection refused" : file::ErrnoText(err));
  }
  return Fail(last);
}

bool IsIP(std::string_view s) {
  in6_addr a6{};
  return IsIPv4(s) || inet_pton(AF_INET6, std::string(s).c_str(), &a6) == 1;
}

}  // namespace veltrane::platform::net

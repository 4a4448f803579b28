// Our own DNS client: queries go straight to one server over UDP, never through the system's
// resolver, so a benchmark measures that server and nothing cached on the way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/file.h"
#include "platform/linux/dnswire.h"
#include "platform/linux/netparse.h"
#include "platform/net.h"

namespace veltrane::platform::net {

namespace {

using Steady = std::chrono::steady_clock;

uint16_t randomId() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(Steady::now().time_since_epoch().count());
  return id;
}

// The words Go uses for a refused port, which callers look for.
std::string errnoText(int e) { return e == ECONNREFUSED ? std::string("connection refused") : file::ErrnoText(e); }

struct query {
  uint16_t type;
  uint16_t id = 0;
  bool done = false;
  std::optional<dns::Reply> reply;
};

}  // namespace

Result<std::vector<std::string>> LookupVia(std::string_view server, uint16_t port, std::string_view host,
                                           Steady::time_point deadline) {
  std::string where = detail::hostPort(server, port);
  auto fail = [&](std::string_view why) { return Failf("lookup {} on {}: {}", host, where, why); };
  if (auto s = CheckDestination(server); !s) return Fail(s.error());
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!detail::sockAddr(server, port, ss, len)) return Failf("不是 IP 地址：{}", server);
  // A connected socket on a port the kernel picks at random; the kernel drops datagrams from
  // any other address or port.
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", file::ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(fmt::format("dial udp: {}", file::ErrnoText(errno)));
  }
  // A and AAAA at once, as Go's resolver asks them.
  query qs[2] = {{dns::kTypeA}, {dns::kTypeAAAA}};
  for (auto& q : qs) {
    q.id = randomId();
    if (&q == &qs[1] && q.id == qs[0].id) q.id ^= 0x5a5a;
    auto msg = dns::BuildQuery(q.id, host, q.type);
    if (!msg) return fail("no such host");
    if (::send(fd, msg->data(), msg->size(), 0) < 0) return fail("write udp: " + errnoText(errno));
  }
  std::string want;
  for (char c : host) want += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (!want.empty() && want.back() == '.') want.pop_back();
  char buf[65536];
  while (!qs[0].done || !qs[1].done) {
    // Rounded up, and a time-out looks at the clock again: the wait never ends before the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    if (pr < 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read udp: " + errnoText(errno));
    }
    auto reply = dns::ParseReply(std::string_view(buf, static_cast<size_t>(n)));
    if (!reply) continue;
    for (auto& q : qs) {
      // Only the answer to our own question counts; anything else may be forged or stale.
      if (q.done || reply->id != q.id || reply->qtype != q.type || reply->qname != want) continue;
      q.done = true;
      q.reply = std::move(reply);
      break;
    }
  }
  std::vector<std::string> addrs;
  for (const auto& q : qs) {
    if (q.reply && !q.reply->truncated && q.reply->rcode == 0) {
      addrs.insert(addrs.end(), q.reply->addrs.begin(), q.reply->addrs.end());
    }
  }
  if (!addrs.empty()) return addrs;
  for (const auto& q : qs) {
    if (!q.reply) return fail("i/o timeout");
    if (q.reply->truncated) return fail("truncated reply");
    if (q.reply->rcode != 0 && q.reply->rcode != dns::kRcodeNXDomain) return fail("server misbehaving");
  }
  return fail("no such host");
}

}  // namespace veltrane::platform::net

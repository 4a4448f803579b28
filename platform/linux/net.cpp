// Peer lookup through /proc/net/tcp{,6}: the client end of a loop-back connection is a socket on
// this machine too, and its row carries the owning uid.
#include "platform/net.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/text.h"

namespace veltrane::platform {

namespace {

struct Endpoint {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes when v4
  bool v4 = false;
  uint16_t port = 0;
};

bool hexU32(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F93" or 32 hex digits and a port. The kernel prints each 32-bit word in host order.
bool parseEndpoint(std::string_view s, Endpoint& e) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon), p = s.substr(colon + 1);
  uint32_t port = 0;
  if (!hexU32(p, port) || port > 0xffff) return false;
  e.port = static_cast<uint16_t>(port);
  if (a.size() != 8 && a.size() != 32) return false;
  e.v4 = a.size() == 8;
  for (size_t i = 0; i < a.size() / 8; ++i) {
    uint32_t w = 0;
    if (!hexU32(a.substr(i * 8, 8), w)) return false;
    std::memcpy(e.addr.data() + i * 4, &w, 4);
  }
  return true;
}

bool loopback(const Endpoint& e) {
  if (e.v4) return e.addr[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.addr == kOne) return true;
  // ::ffff:127.x.x.x, an IPv4 connection seen through an IPv6 socket.
  for (int i = 0; i < 10; ++i) {
    if (e.addr[i] != 0) return false;
  }
  return e.addr[10] == 0xff && e.addr[11] == 0xff && e.addr[12] == 127;
}

std::optional<uint32_t> findIn(std::string_view table, uint16_t localPort, uint16_t peerPort) {
  bool header = true;
  for (const auto& line : text::Split(table, "\n")) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    auto f = text::Fields(line);
    if (f.size() < 8) continue;
    Endpoint local, remote;
    if (!parseEndpoint(f[1], local) || !parseEndpoint(f[2], remote)) continue;
    // The client's row: its own end is the peer port, its remote end is our listening port.
    if (local.port != peerPort || remote.port != localPort || !loopback(local) || !loopback(remote)) continue;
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

}  // namespace

Result<uint32_t> PeerUidFromTables(std::string_view tcp, std::string_view tcp6, uint16_t localPort,
                                   uint16_t peerPort) {
  if (auto uid = findIn(tcp, localPort, peerPort)) return *uid;
  if (auto uid = findIn(tcp6, localPort, peerPort)) return *uid;
  return Failf("找不到端口 {} 到 {} 的本机连接", peerPort, localPort);
}

Result<uint32_t> LoopbackPeerUid(uint16_t localPort, uint16_t peerPort) {
  auto r = PeerUidFromTables(readProc("/proc/net/tcp"), readProc("/proc/net/tcp6"), localPort, peerPort);
  if (!r) return Fail(r.error().text(), Errc::kNotFound);
  return r;
}

uint32_t ProcessUid() { return static_cast<uint32_t>(::getuid()); }

}  // namespace veltrane::platform

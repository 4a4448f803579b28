// Number parsing and socket addresses shared by the network readers and probes. Internal to
// platform/linux.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace veltrane::platform::net::detail {

template <typename T>
bool parseNum(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The socket address of an IP address text and a port; false when the text is no address.
inline bool sockAddr(std::string_view ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  std::string a(ip);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof *s4;
    return true;
  }
  if (inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    len = sizeof *s6;
    return true;
  }
  return false;
}

// "a.b.c.d:port", or "[v6]:port", as Go writes an address with its port.
inline std::string hostPort(std::string_view ip, uint16_t port) {
  return ip.find(':') == std::string_view::npos ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
}

}  // namespace veltrane::platform::net::detail

/*
 * Judges an avatar address from its text alone, without a name lookup. AvatarAllowed lower-cases
 * it and cuts out scheme, host and port. Only when the port is this program's own does
 * loopbackHost decide.
 */
#include "internal/account/avatar.h"

#include <arpa/inet.h>

#include <string>

namespace veltrane::account {

namespace {

// Host names and schemes compare in ASCII only.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool loopbackHost(std::string host) {
  host = asciiLower(host);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".localhost.")) return true;
  in_addr v4{};
  // inet_aton takes the short and numeric forms ("127.1", "2130706433") the client would dial too.
  if (inet_aton(host.c_str(), &v4)) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // The last four of the sixteen bytes hold the mapped IPv4 address.
      const uint8_t* a = v6.s6_addr + 12;
      return a[0] == 127 || (a[0] | a[1] | a[2] | a[3]) == 0;
    }
  }
  return false;
}

}  // namespace

bool AvatarAllowed(std::string_view url, uint16_t ownPort) {
  std::string u = asciiLower(url);
  size_t scheme = u.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view s = std::string_view(u).substr(0, scheme);
  if (s != "http" && s != "https") return false;
  std::string_view rest = std::string_view(u).substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  // A colon with a "]" after it belongs to an IPv6 literal, so "[::1]" has no port while
  // "[::1]:8787" splits at its last colon.
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return false;
  int p = s == "https" ? 443 : 80;
  if (!port.empty()) {
    p = 0;
    for (char c : port) {
      // Testing p before it grows keeps it from overflowing on long digit strings: it never
      // exceeds 655359.
      if (c < '0' || c > '9' || p > 65535) return false;
      p = p * 10 + (c - '0');
    }
  }
  return !(p == ownPort && loopbackHost(std::string(host)));
}

}  // namespace veltrane::account

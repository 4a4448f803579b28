// The readers of the kernel's network texts (/proc/net/tcp{,6}, /proc/net/dev): pure functions
// over the text, so tests and the fuzz target feed them anything.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "platform/linux/netparse.h"
#include "platform/net.h"

namespace veltrane::platform::net {

namespace {

// "0100007F:1F93" or 32 hex digits and a port; the kernel prints each 32-bit word in host order.
bool parseAddr(std::string_view s, std::string& addr, uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  uint32_t p = 0;
  // The port is plain hexadecimal, with no byte swap: "1F93" is 8083.
  if (!detail::parseNum(s.substr(colon + 1), p, 16) || p > 0xffff) return false;
  port = static_cast<uint16_t>(p);
  if (a.size() != 8 && a.size() != 32) return false;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < a.size() / 8; ++i) {
    uint32_t w = 0;
    if (!detail::parseNum(a.substr(i * 8, 8), w, 16)) return false;
    // Copying the number's bytes undoes the kernel's host-order print: on a little-endian machine
    // 0x0100007F lies in memory as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(b.data() + i * 4, &w, 4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  bool mapped = a.size() == 32 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t c) { return c == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (a.size() == 8) {
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else if (mapped) {  // Windows lists an IPv4 peer of a dual-stack socket as IPv4
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  addr = buf;
  return true;
}

// The index is the kernel's state number, so the order of the names matters: "0A" in the table is
// 10, LISTEN. Zero and numbers past the end give an empty name, and ParseTcpTable drops such a
// row.
const char* stateName(unsigned st) {
  static constexpr const char* kNames[] = {"",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                           "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                           "CLOSE_WAIT", "LAST_ACK",   "LISTEN",   "CLOSING",
                                           "NEW_SYN_RECV"};
  return st < std::size(kNames) ? kNames[st] : "";
}

}  // namespace

std::vector<TcpRow> ParseTcpTable(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  bool header = true;
  for (const auto& line : text::Split(text, "\n")) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    auto f = text::Fields(line);
    // The inode is the tenth field, f[9], so a shorter line is passed over before it is read.
    if (f.size() < 10) continue;
    TcpRow r;
    r.v6 = v6;
    unsigned st = 0;
    if (!parseAddr(f[1], r.localAddr, r.localPort) || !parseAddr(f[2], r.remoteAddr, r.remotePort) ||
        !detail::parseNum(std::string_view(f[3]), st, 16) || !detail::parseNum(std::string_view(f[9]), r.inode)) {
      continue;
    }
    r.state = stateName(st);
    if (r.state.empty()) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<IfCounter> ParseNetDev(std::string_view text) {
  std::vector<IfCounter> out;
  for (const auto& line : text::Split(text, "\n")) {
    auto colon = line.find(':');
    // The two heading lines of /proc/net/dev hold no colon and drop out here.
    if (colon == std::string::npos) continue;
    std::string name(text::TrimSpace(std::string_view(line).substr(0, colon)));
    // Split at the colon first, because a counter may follow it without a blank, as in "eth0:123".
    auto f = text::Fields(std::string_view(line).substr(colon + 1));
    // Eight receive columns come before the transmit ones, so f[0] is bytes received and f[8]
    // bytes sent.
    if (name.empty() || name == "lo" || f.size() < 9) continue;
    IfCounter c;
    c.name = name;
    if (!detail::parseNum(std::string_view(f[0]), c.rxBytes) || !detail::parseNum(std::string_view(f[8]), c.txBytes)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Accepts exactly four decimal parts of 0 to 255, with nothing before or after them.
bool IsIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    // Up to four digits are read so that "1234" shows as too long while v stays small. "0" passes
    // but "01" does not, as a leading zero could be read as octal elsewhere.
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    // After the fourth part the text must be used up, so "1.2.3.4." and "1.2.3.4.5" both fail.
    if (++parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

}  // namespace veltrane::platform::net

// The TCP table with owning pids, the adapters and the interface counters, from /proc and /sys.
// Everything here only reads.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/core.h>

#include "base/digest.h"
#include "base/text.h"
#include "platform/linux/procfs.h"
#include "platform/net.h"

namespace veltrane::platform::net {

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
bool parseNum(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// "0100007F:1F93" or 32 hex digits and a port; the kernel prints each 32-bit word in host order.
bool parseAddr(std::string_view s, std::string& addr, uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  uint32_t p = 0;
  if (!parseNum(s.substr(colon + 1), p, 16) || p > 0xffff) return false;
  port = static_cast<uint16_t>(p);
  if (a.size() != 8 && a.size() != 32) return false;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < a.size() / 8; ++i) {
    uint32_t w = 0;
    if (!parseNum(a.substr(i * 8, 8), w, 16)) return false;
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

const char* stateName(unsigned st) {
  static constexpr const char* kNames[] = {"",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                           "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                           "CLOSE_WAIT", "LAST_ACK",   "LISTEN",   "CLOSING",
                                           "NEW_SYN_RECV"};
  return st < std::size(kNames) ? kNames[st] : "";
}

// Socket inode → pid of the first process (lowest pid) holding it.
std::unordered_map<uint64_t, int32_t> socketOwners(const std::string& root) {
  std::unordered_map<uint64_t, int32_t> owners;
  DIR* d = ::opendir(root.c_str());
  if (!d) return owners;
  std::vector<int32_t> pids;
  while (auto* e = ::readdir(d)) {
    int32_t pid = 0;
    if (parseNum(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  char link[64];
  for (int32_t pid : pids) {
    std::string fdDir = fmt::format("{}/{}/fd", root, pid);
    DIR* fd = ::opendir(fdDir.c_str());
    if (!fd) continue;
    int dfd = ::dirfd(fd);
    while (auto* e = ::readdir(fd)) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      if (n < 9 || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']') continue;
      uint64_t ino = 0;
      if (parseNum(std::string_view(link + 8, n - 9), ino)) owners.emplace(ino, pid);
    }
    ::closedir(fd);
  }
  return owners;
}

// A GUID that stays the same for an interface name, so registry paths do not move between runs.
std::string guidOf(std::string_view name) {
  std::string h = SHA256Hex(fmt::format("veltrane adapter {}", name));
  return fmt::format("{{{}-{}-{}-{}-{}}}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

CountersFn& countersHook() {
  static CountersFn fn;
  return fn;
}
std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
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
    if (f.size() < 10) continue;
    TcpRow r;
    r.v6 = v6;
    unsigned st = 0;
    if (!parseAddr(f[1], r.localAddr, r.localPort) || !parseAddr(f[2], r.remoteAddr, r.remotePort) ||
        !parseNum(std::string_view(f[3]), st, 16) || !parseNum(std::string_view(f[9]), r.inode)) {
      continue;
    }
    r.state = stateName(st);
    if (r.state.empty()) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<TcpRow>> TcpTable() {
  std::string root = procfs::Root();
  std::string t4 = readText(root + "/net/tcp"), t6 = readText(root + "/net/tcp6");
  if (t4.empty() && t6.empty()) return Fail("读取 TCP 连接表失败：/proc/net/tcp 不可读");
  auto rows = ParseTcpTable(t4, false);
  auto rows6 = ParseTcpTable(t6, true);
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  auto owners = socketOwners(root);
  for (auto& r : rows) {
    auto it = r.inode ? owners.find(r.inode) : owners.end();
    r.pid = it == owners.end() ? 0 : it->second;
  }
  return rows;
}

std::vector<Adapter> Adapters() {
  if (const auto& a = Current().adapters) return *a;
  return HostAdapters();
}

std::vector<Adapter> HostAdapters() {
  // Default gateways by interface, from the kernel's IPv4 routing table.
  std::map<std::string, std::string> gateways;
  bool header = true;
  for (const auto& line : text::Split(readText(procfs::Root() + "/net/route"), "\n")) {
    if (std::exchange(header, false)) continue;
    auto f = text::Fields(line);
    uint32_t dst = 1, gw = 0;
    if (f.size() < 8 || !parseNum(std::string_view(f[1]), dst, 16) || !parseNum(std::string_view(f[2]), gw, 16)) continue;
    if (dst != 0 || gw == 0 || gateways.count(f[0])) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gw, buf, sizeof buf);
    gateways[f[0]] = buf;
  }
  std::vector<std::string> dns;
  for (const auto& line : text::Split(readText("/etc/resolv.conf"), "\n")) {
    auto f = text::Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") dns.push_back(f[1]);
  }
  std::vector<Adapter> out;
  struct ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    auto it = std::find_if(out.begin(), out.end(), [&](const Adapter& a) { return a.name == i->ifa_name; });
    if (it == out.end()) {
      Adapter a;
      a.name = i->ifa_name;
      a.guid = guidOf(a.name);
      if (auto g = gateways.find(a.name); g != gateways.end()) a.gateway = g->second;
      a.dhcpDns = dns;
      out.push_back(std::move(a));
      it = out.end() - 1;
    }
    it->addresses.push_back(buf);
  }
  ::freeifaddrs(ifs);
  return out;
}

std::vector<IfCounter> ParseNetDev(std::string_view text) {
  std::vector<IfCounter> out;
  for (const auto& line : text::Split(text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(text::TrimSpace(std::string_view(line).substr(0, colon)));
    auto f = text::Fields(std::string_view(line).substr(colon + 1));
    if (name.empty() || name == "lo" || f.size() < 9) continue;
    IfCounter c;
    c.name = name;
    if (!parseNum(std::string_view(f[0]), c.rxBytes) || !parseNum(std::string_view(f[8]), c.txBytes)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

void SetCountersForTest(CountersFn fn) {
  std::lock_guard lk(hookMu());
  countersHook() = std::move(fn);
}

Result<std::vector<IfCounter>> Counters() {
  {
    std::lock_guard lk(hookMu());
    if (countersHook()) return countersHook()();
  }
  std::string text = readText(procfs::Root() + "/net/dev");
  if (text.empty()) return Fail("读取网卡计数器失败：/proc/net/dev 不可读");
  std::vector<IfCounter> out;
  for (auto& c : ParseNetDev(text)) {
    std::string sys = "/sys/class/net/" + c.name;
    if (::access((sys + "/device").c_str(), F_OK) != 0) continue;  // virtual: bridges, tunnels, veths
    int64_t speed = 0;
    if (parseNum(text::TrimSpace(readText(sys + "/speed")), speed) && speed > 0) c.speedMbps = speed;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace veltrane::platform::net

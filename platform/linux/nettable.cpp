// The TCP table with owning pids, the adapters and the interface counters, from /proc and /sys.
// Everything here only reads; the DNS servers netsh sets are laid over the adapters.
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
#include <unordered_set>

#include <fmt/core.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/linux/netparse.h"
#include "platform/linux/procfs.h"
#include "platform/net.h"

namespace veltrane::platform::net {

namespace {

using detail::parseNum;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

std::unordered_set<int32_t> livePids(const std::string& root) {
  std::unordered_set<int32_t> pids;
  DIR* d = ::opendir(root.c_str());
  if (!d) return pids;
  while (auto* e = ::readdir(d)) {
    int32_t pid = 0;
    if (parseNum(std::string_view(e->d_name), pid) && pid > 0) pids.insert(pid);
  }
  ::closedir(d);
  return pids;
}

// The owners found by the last read of the fd tables, for the sockets of the last table only.
struct ownerCacheState {
  Mutex mu;
  std::string root GUARDED_BY(mu);
  std::unordered_map<uint64_t, int32_t> owners GUARDED_BY(mu);
};
ownerCacheState& ownerCache() {
  static ownerCacheState c;
  return c;
}

// A GUID that stays the same for an interface name, so registry paths do not move between runs.
std::string guidOf(std::string_view name) {
  std::string h = SHA256Hex(fmt::format("veltrane adapter {}", name));
  return fmt::format("{{{}-{}-{}-{}-{}}}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

Seam<CountersFn>& countersHook() {
  static Seam<CountersFn> s;
  return s;
}

}  // namespace

Result<std::vector<TcpRow>> TcpTable() {
  std::string root = procfs::Root();
  std::string t4 = readText(root + "/net/tcp"), t6 = readText(root + "/net/tcp6");
  if (t4.empty() && t6.empty()) return Fail("读取 TCP 连接表失败：/proc/net/tcp 不可读");
  auto rows = ParseTcpTable(t4, false);
  auto rows6 = ParseTcpTable(t6, true);
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  ownerCacheState& c = ownerCache();
  MutexLock lk(c.mu);
  if (c.root != root) {
    c.root = root;
    c.owners.clear();
  }
  // The fd tables are read again only when the table holds a socket the last read did not see or
  // one whose owner has exited since (its pid is not listed now); otherwise the owners still hold.
  std::unordered_set<int32_t> alive = livePids(root);
  bool fresh = std::all_of(rows.begin(), rows.end(), [&](const TcpRow& r) REQUIRES(c.mu) {
    if (!r.inode) return true;
    auto it = c.owners.find(r.inode);
    return it != c.owners.end() && (it->second == 0 || alive.contains(it->second));
  });
  std::unordered_map<uint64_t, int32_t> owners = fresh ? std::move(c.owners) : socketOwners(root);
  c.owners.clear();
  for (auto& r : rows) {
    auto it = r.inode ? owners.find(r.inode) : owners.end();
    r.pid = it == owners.end() ? 0 : it->second;
    if (r.inode) c.owners[r.inode] = r.pid;  // sockets no process holds are remembered as such
  }
  return rows;
}

std::vector<Adapter> Adapters() {
  std::vector<Adapter> list = Current().adapters ? *Current().adapters : HostAdapters();
  applyDnsOverlay(list);
  return list;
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
  for (const auto& line : text::Split(file::ReadRegular("/etc/resolv.conf", 1 << 20).value_or(""), "\n")) {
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

ScopedCounters::ScopedCounters(CountersFn fn) : Scoped(countersHook(), std::move(fn)) {}

Result<std::vector<IfCounter>> Counters() {
  if (CountersFn fn = countersHook().Get()) return fn();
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

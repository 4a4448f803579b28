/*
 * Diagnoses this machine's connection and lists its TCP ports. Diagnose picks one adapter from the
 * registry through loadIface, then probes gateway, public target and backend on parallel threads,
 * which write into fixed slots of one vector and are joined before it is returned. The probe
 * targets come from a mutex-guarded Settings value that is copied once per run. ListPorts is a
 * separate path: it runs netstat, hands the text to parseNetstat, adds process names, then sorts
 * and trims the rows.
 */
#include "internal/netdiag/netdiag.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/registry.h"

namespace veltrane::netdiag {

VELTRANE_JSON(Check, key, title, ok, detail, latencyMs)
VELTRANE_JSON(PortRow, proto, local, foreign, state, pid, name)

namespace {

using namespace std::chrono_literals;
namespace reg = platform::reg;
namespace exec = platform::exec;

constexpr size_t kMaxPorts = 400;
constexpr auto kProbeLimit = 6s;
constexpr std::string_view kInterfaces = R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";
constexpr std::string_view kNetClass = R"(SYSTEM\CurrentControlSet\Control\Network\{4d36e972-e325-11ce-bfc1-08002be10318}\)";

Mutex settingsMu;
Settings settings GUARDED_BY(settingsMu);

// The duration is counted in nanoseconds, and integer division cuts it to whole milliseconds:
// 2,900,000 ns gives 2.
int64_t msSince(Time start) { return clock::Now().Sub(start).count() / 1000000; }

std::vector<std::string> readStrings(const reg::Key& k, std::string_view name) {
  if (auto m = k.GetStringsValue(name)) return *m;
  std::vector<std::string> out;
  if (auto s = k.GetStringValue(name)) {
    std::string t = *s;
    std::replace(t.begin(), t.end(), ',', ' ');
    out = text::Fields(t);
  }
  return out;
}

// A missing key or an empty name yields a generic label, so an adapter without a readable name is
// still usable in loadIface.
std::string adapterName(const std::string& guid) {
  auto k = reg::OpenKey(reg::HKLM, std::string(kNetClass) + guid + "\\Connection", reg::QueryValue);
  if (k) {
    if (auto n = k->GetStringValue("Name"); n && !n->empty()) return *n;
  }
  return "网络适配器";
}

struct timed {
  bool ok = false;
  int64_t ms = 0;
};

// The target reaches ping's argv only as a checked IPv4 address, so no text becomes an option.
timed pingOnce(const std::string& target) {
  Time start = clock::Now();
  // A target that is not an IPv4 address starts no process and counts as a failed ping of 0 ms.
  if (!platform::net::IsIPv4(target)) return {false, 0};
  exec::Command cmd{.program = "ping", .args = {"-n", "1", "-w", "1500", target}};
  executil::Hidden(cmd);
  cmd.combineOutput = true;
  auto out = exec::Run(cmd);
  // The exit code alone is not enough: Windows ping can exit with 0 when a router answers
  // "destination unreachable". Only a real echo reply carries a TTL field, and lower-casing makes
  // the search work for "TTL=" and "ttl=" alike.
  bool ok = out && out->exitCode == 0 && text::ToLower(out->out).find("ttl=") != std::string::npos;
  return {ok, msSince(start)};
}

std::string procName(int64_t pid) {
  // parseNetstat gives 0 for a PID it could not read, so such rows get an empty name without a
  // process query.
  if (pid <= 0) return "";
  auto p = platform::proc::Get(static_cast<int32_t>(pid), platform::proc::kImage);
  return p ? p->name : "";
}

}  // namespace

void SetSettings(Settings s) {
  MutexLock lk(settingsMu);
  settings = std::move(s);
}

Settings CurrentSettings() {
  MutexLock lk(settingsMu);
  return settings;
}

std::optional<std::string> firstIPv4(const std::vector<std::string>& list) {
  for (const auto& e : list) {
    std::string s(text::TrimSpace(e));
    if (!platform::net::IsIPv4(s)) continue;
    if (s.starts_with("127.") || s.starts_with("169.254.")) continue;
    return s;
  }
  return std::nullopt;
}

// Takes the first interface, in registry order, that has both a usable IPv4 address and a gateway.
// The first one with an address but no gateway is kept as a fallback, so a machine without a
// default route still gets a full diagnosis. `out` is written only when the result is true.
bool loadIface(ifaceInfo& out) {
  auto root = reg::OpenKey(reg::HKLM, kInterfaces, reg::EnumerateSubKeys | reg::QueryValue);
  if (!root) return false;
  auto guids = root->ReadSubKeyNames();
  if (!guids) return false;
  std::optional<ifaceInfo> noGateway;
  for (const auto& g : *guids) {
    auto k = reg::OpenKey(*root, g, reg::QueryValue);
    if (!k) continue;
    auto addrs = readStrings(*k, "IPAddress");
    if (addrs.empty()) addrs = readStrings(*k, "DhcpIPAddress");
    auto gws = readStrings(*k, "DefaultGateway");
    auto dgws = readStrings(*k, "DhcpDefaultGateway");
    // Static gateways go ahead of the DHCP ones, so firstIPv4 prefers a static entry and falls
    // through to DHCP when none is usable.
    gws.insert(gws.end(), dgws.begin(), dgws.end());
    auto dns = readStrings(*k, "NameServer");
    if (dns.empty()) dns = readStrings(*k, "DhcpNameServer");
    auto ip = firstIPv4(addrs);
    if (!ip) continue;
    ifaceInfo info{adapterName(g), *ip, firstIPv4(gws).value_or(""), dns};
    if (!info.Gateway.empty()) {
      out = std::move(info);
      return true;
    }
    if (!noGateway) noGateway = std::move(info);
  }
  if (!noGateway) return false;
  out = std::move(*noGateway);
  return true;
}

std::vector<Check> Diagnose() {
  ifaceInfo inf;
  if (!loadIface(inf)) {
    return {{"iface", "网卡与 IP", false, "没读到已连接的网络适配器（可能断网，或 Wi-Fi 未连上）", 0}};
  }
  // One copy serves the whole run, so a SetSettings call from another thread cannot change targets
  // between the probes.
  Settings cfg = CurrentSettings();
  // The vector gets its full size before any thread starts: growing it later would move the
  // elements while tasks write to them. Slots 0 and 3 are filled here, 1 and 2 by the pings, 4 and
  // 5 by the backend task.
  std::vector<Check> c(6);
  std::string d0 = fmt::format("{} · IP {}", inf.Adapter, inf.IP);
  if (!inf.Gateway.empty()) d0 += " · 网关 " + inf.Gateway;
  c[0] = {"iface", "网卡与 IP", true, d0, 0};
  if (!inf.DNS.empty()) {
    c[3] = {"dnscfg", "DNS 服务器", true, fmt::format("已配置 {} 个：{}", inf.DNS.size(), text::Join(inf.DNS, "、")), 0};
  } else {
    c[3] = {"dnscfg", "DNS 服务器", false, "没读到 DNS 服务器地址，域名解析可能失败", 0};
  }
  // Each task writes only its own slots; all are joined before the list is read.
  std::vector<std::jthread> tasks;
  tasks.push_back(task::Spawn("netdiag-gateway", [&](std::stop_token) {
    // This test comes before the override is looked at, so a configured gateway is pinged only if
    // the adapter has one of its own.
    if (inf.Gateway.empty()) {
      c[1] = {"gateway", "局域网网关", false, "本机没有默认网关（多半是没插网线或 DHCP 没拿到配置）", 0};
      return;
    }
    std::string gw = cfg.gateway.empty() ? inf.Gateway : cfg.gateway;
    auto r = pingOnce(gw);
    c[1] = {"gateway", "局域网网关", r.ok,
            r.ok ? fmt::format("网关 {} 正常", gw) : fmt::format("网关 {} 无响应，先查网线/路由器", gw),
            r.ms};
  }));
  tasks.push_back(task::Spawn("netdiag-internet", [&](std::stop_token) {
    auto r = pingOnce(cfg.internetTarget);
    c[2] = {"internet", "公网连通", r.ok,
            r.ok ? fmt::format("公网连通正常（阿里 DNS {}）", cfg.internetTarget)
                 : std::string("公网不通：路由器/运营商问题，或本机防火墙拦了 ICMP"),
            r.ms};
  }));
  tasks.push_back(task::Spawn("netdiag-backend", [&](std::stop_token) {
    Time start = clock::Now();
    // The look-up and the connection are each given their own 6 s limit, so a dead network can
    // hold this task for about 12 s while the pings run beside it.
    auto addrs = platform::net::LookupHost(cfg.backendHost, kProbeLimit);
    int64_t ms = msSince(start);
    if (addrs) {
      c[4] = {"dns", "域名解析", true, fmt::format("{} → {}", cfg.backendHost, text::Join(*addrs, ", ")), ms};
    } else {
      c[4] = {"dns", "域名解析", false, fmt::format("解析 {} 失败：{}", cfg.backendHost, addrs.error().text()), ms};
    }
    // The connection is tried whatever the look-up gave: it tells a DNS fault from a dead host.
    start = clock::Now();
    auto st = platform::net::DialTcp(cfg.backendHost, cfg.backendPort, kProbeLimit);
    ms = msSince(start);
    std::string where = fmt::format("{}:{}", cfg.backendHost, cfg.backendPort);
    c[5] = {"tcp443", "Lisvo后端 443", bool(st),
            st ? fmt::format("{} 握手正常（Qarvel账号可登录）", where)
               : fmt::format("{} 连接失败（{}）", where, st.error().text()),
            ms};
  }));
  // Destroying a jthread joins it. The tasks ignore their stop token, so each one finishes its
  // probe, and this has to happen before `c` is returned because they write into it by reference.
  tasks.clear();
  return c;
}

Result<std::vector<PortRow>> ListPorts() {
  exec::Command cmd{.program = "netstat.exe", .args = {"-ano", "-p", "TCP"}};
  executil::Hidden(cmd);
  auto out = exec::Run(cmd);
  if (!out) return Fail(out.error());
  // A non-zero exit code is tolerated as long as something was printed. With no output, the reason
  // is the trimmed error text, or the exit status when that is blank.
  if (out->exitCode != 0 && out->out.empty()) {
    std::string why = text::TrimSpace(out->err).empty() ? exec::ExitText(*out) : std::string(text::TrimSpace(out->err));
    return Fail(why);
  }
  auto rows = parseNetstat(out->out);
  // One process often owns many rows, so each PID is resolved once. An empty name is remembered
  // too and not queried again.
  std::map<int64_t, std::string> names;
  for (auto& r : rows) {
    auto it = names.find(r.pid);
    if (it == names.end()) it = names.emplace(r.pid, procName(r.pid)).first;
    r.name = it->second;
  }
  // Sorting has to precede the cut to kMaxPorts, so that established connections are dropped
  // before listeners. Within one state and PID the stable sort keeps netstat's own order.
  std::stable_sort(rows.begin(), rows.end(), [](const PortRow& a, const PortRow& b) {
    bool la = a.state == "LISTENING", lb = b.state == "LISTENING";
    if (la != lb) return la;
    return a.pid < b.pid;
  });
  if (rows.size() > kMaxPorts) rows.resize(kMaxPorts);
  return rows;
}

}  // namespace veltrane::netdiag

/*
 * Times a list of DNS resolvers, finds the adapter in use with its servers, and writes a chosen
 * pair into it. Scan runs one probe per candidate in parallel; a probe times several rounds of
 * lookups and keeps the fastest. CurrentIface goes from adapter name to GUID to the registry
 * values holding its servers, and Apply calls it again to confirm the name before running netsh.
 * The settings are shared and handed out as copies under a mutex, so no lock is held during
 * network work.
 */
#include "internal/dnspick/dnspick.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"
#include "platform/net.h"
#include "platform/registry.h"

namespace veltrane::dnspick {

VELTRANE_JSON(Result, name, company, primary, secondary, ms, ok, detail)
VELTRANE_JSON(Iface, name, dns, dhcp)

namespace {

namespace reg = platform::reg;
namespace exec = platform::exec;
namespace net = platform::net;

constexpr int kRounds = 3;
constexpr size_t kDetailBytes = 60;
constexpr std::string_view kNetClass = R"(SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318})";
// The trailing backslash is part of the path: readIfaceDNS appends the adapter's GUID directly.
constexpr std::string_view kInterfaces = R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\)";

Mutex settingsMu;
// Returns a reference to the shared object, so settingsMu must be held for as long as the
// reference is used.
Settings& settings() {
  static Settings s = DefaultSettings();
  return s;
}

struct runOutcome {
  bool ok = false;
  std::string err;  // Go's %v of the run's error
  std::string out;
};

// ok means that netsh ran and exited with 0. If it could not be started, err carries the reason
// and out is empty; otherwise out holds its trimmed output and errors together, which Apply puts
// into its messages.
runOutcome netsh(std::vector<std::string> args) {
  exec::Command cmd{.program = "netsh", .args = std::move(args)};
  executil::Hidden(cmd);
  cmd.combineOutput = true;
  auto r = exec::Run(cmd);
  if (!r) return {false, r.error().text(), ""};
  return {r->exitCode == 0, exec::ExitText(*r), std::string(text::TrimSpace(r->out))};
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.candidates = {
      {"阿里 DNS", "223.5.5.5", "223.6.6.6", "阿里云"},
      {"腾讯 DNS", "119.29.29.29", "182.254.116.116", "腾讯云"},
      {"114 DNS", "114.114.114.114", "114.114.115.115", "南京信风"},
      {"百度 DNS", "180.76.76.76", "180.76.76.76", "百度"},
      {"CNNIC", "1.2.4.8", "210.2.4.8", "中国互联网络信息中心"},
      {"Google DNS", "8.8.8.8", "8.8.4.4", "Google（境外）"},
  };
  s.testDomains = {"www.baidu.com", "www.qq.com", "www.taobao.com"};
  return s;
}

void SetSettings(Settings s) {
  MutexLock lk(settingsMu);
  settings() = std::move(s);
}

Settings CurrentSettings() {
  MutexLock lk(settingsMu);
  return settings();
}

// The sockets wait in real time, so the round is timed on the steady clock too.
::veltrane::Result<int64_t> resolveRound(const std::string& addr) {
  Settings cfg = CurrentSettings();
  auto start = std::chrono::steady_clock::now();
  // One deadline covers the whole round: a slow first host leaves less time for the others. The
  // result is the total over the hosts, and the first failed lookup fails the round.
  auto deadline = start + cfg.roundLimit;
  for (const auto& host : cfg.testDomains) {
    auto r = net::LookupVia(addr, cfg.port, host, deadline);
    if (!r) return Fail(r.error());
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string failDetail(std::string_view err) {
  if (err.empty()) return "解析失败";
  std::string cut(err);
  if (cut.size() > kDetailBytes) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With one ASCII byte followed by
    // three-byte characters, byte 60 is the last of the character starting at 58, so the cut moves
    // back to 58.
    size_t n = kDetailBytes;
    // Never half a character: the cut backs off to the start of the one it would split.
    while (n > 0 && (static_cast<unsigned char>(err[n]) & 0xc0) == 0x80) --n;
    cut = std::string(err.substr(0, n)) + "…";
  }
  return "解析失败：" + cut;
}

Result probe(const Candidate& c) {
  Result out{c.Name, c.Company, c.Primary, c.Secondary, 0, false, ""};
  // -1 marks that no round has succeeded yet, because 0 ms is a valid time. One good round is
  // enough: 40 ms, a failure and 25 ms give 25. The error text is used only when every round
  // failed.
  int64_t best = -1;
  std::string lastErr;
  for (int i = 0; i < kRounds; ++i) {
    auto ms = resolveRound(c.Primary);
    if (!ms) {
      lastErr = ms.error().text();
      continue;
    }
    if (best < 0 || *ms < best) best = *ms;
  }
  if (best >= 0) {
    out.ok = true;
    out.ms = best;
    out.detail = fmt::format("3 个常用域名最快 {} ms", best);
  } else {
    out.detail = failDetail(lastErr);
  }
  return out;
}

std::vector<Result> Scan() {
  auto cands = CurrentSettings().candidates;
  // Sized in full before the tasks start, so the slots they write to never move. cands and out are
  // declared outside the block because the tasks hold references to both.
  std::vector<Result> out(cands.size());
  {
    // Each task writes only its own slot; all are joined before the list is read.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < cands.size(); ++i) {
      tasks.push_back(task::Spawn("dnspick-probe", [&, i](std::stop_token) { out[i] = probe(cands[i]); }));
    }
  }
  // Failed results have ms 0, so ok must be compared first or they would lead the list. Among
  // themselves they tie, and the stable sort keeps them in table order.
  std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) {
    if (a.ok != b.ok) return a.ok;
    return a.ms < b.ms;
  });
  return out;
}

std::vector<std::string> splitDNS(std::string_view s) {
  std::string t(s);
  std::replace(t.begin(), t.end(), ',', ' ');
  std::vector<std::string> out;
  for (auto& f : text::Fields(t)) {
    if (net::IsIP(f)) out.push_back(f);
  }
  return out;
}

// Each subkey of the class key is named by an adapter's GUID, and its Connection subkey holds the
// name shown to the user. The match is exact, case included; subkeys without a readable Connection
// are passed over.
std::pair<std::string, bool> guidByAlias(const std::string& alias) {
  auto root = reg::OpenKey(reg::HKLM, kNetClass, reg::EnumerateSubKeys);
  if (!root) return {"", false};
  auto subs = root->ReadSubKeyNames();
  if (!subs) return {"", false};
  for (const auto& g : *subs) {
    auto k = reg::OpenKey(*root, g + "\\Connection", reg::QueryValue);
    if (!k) continue;
    auto name = k->GetStringValue("Name");
    if (name && *name == alias) return {g, true};
  }
  return {"", false};
}

std::pair<std::vector<std::string>, bool> readIfaceDNS(const std::string& guid) {
  auto k = reg::OpenKey(reg::HKLM, std::string(kInterfaces) + guid, reg::QueryValue);
  if (!k) return {{}, true};
  std::string ns = k->GetStringValue("NameServer").value_or("");
  // A non-blank NameServer means the servers were set by hand and takes precedence; otherwise the
  // ones leased through DHCP are reported and the flag is true.
  if (!text::TrimSpace(ns).empty()) return {splitDNS(ns), false};
  return {splitDNS(k->GetStringValue("DhcpNameServer").value_or("")), true};
}

Iface CurrentIface() {
  std::string name;
  // The first adapter that has an address counts as the active one, so the order of the list
  // decides when several are connected.
  for (const auto& a : net::Adapters()) {
    if (!a.addresses.empty()) {
      name = a.name;
      break;
    }
  }
  if (name.empty()) return {};
  auto [guid, found] = guidByAlias(name);
  if (!found) return {};
  auto [dns, dhcp] = readIfaceDNS(guid);
  Iface out{name, std::nullopt, dhcp};
  // With no servers found, dns stays unset instead of becoming an empty list.
  if (!dns.empty()) out.dns = std::move(dns);
  return out;
}

Status Apply(const std::string& name, const std::string& primary, const std::string& secondary) {
  if (text::TrimSpace(name).empty()) return Fail("没找到活动网卡");
  // Only the adapter this process detected: the name reaches netsh's argv, and netsh reads
  // tokens such as "name=" inside it itself.
  if (name != CurrentIface().name) return Fail("网卡已变化，请刷新后再试");
  if (primary.empty()) {
    auto r = netsh({"interface", "ip", "set", "dns", name, "dhcp"});
    if (!r.ok) return Failf("切回 DHCP 失败：{} {}", r.err, r.out);
    return Ok();
  }
  if (!net::IsIP(primary)) return Failf("DNS 地址不合法：{}", primary);
  auto r = netsh({"interface", "ip", "set", "dns", name, "static", primary, "primary"});
  if (!r.ok) return Failf("设置主 DNS 失败：{} {}", r.err, r.out);
  if (!secondary.empty() && net::IsIP(secondary) && secondary != primary) {
    r = netsh({"interface", "ip", "add", "dns", name, secondary, "index=2"});
    if (!r.ok) return Failf("设置备用 DNS 失败：{} {}", r.err, r.out);
  }
  return Ok();
}

}  // namespace veltrane::dnspick

/*
 * Probes disk, services, network, registry and files and condenses the findings into a scored
 * report. Scan calls the checks one after another, hands the list to score for the counts and the
 * level, then stamps elevation and time. A check folds a failed read into its own status and text,
 * so its entry is in the report either way. Rescue stands apart from Scan: it takes no report and
 * returns one Step per repair.
 */
#include "internal/firstaid/firstaid.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/netdiag/netdiag.h"
#include "internal/repair/repair.h"
#include "internal/startup/startup.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/sys.h"

namespace veltrane::firstaid {

// action, target and fix carry omitempty because a check with no follow-up leaves them empty.
VELTRANE_JSON(Check, id, title, status, value, detail, (action, ",omitempty"), (target, ",omitempty"),
              (fix, ",omitempty"))
VELTRANE_JSON(Report, score, level, riskCount, warnCount, admin, scannedAt, checks)
VELTRANE_JSON(Step, name, ok, output)

namespace {

namespace reg = platform::reg;

constexpr double kGB = 1073741824.0;

// Falls back to the usual folder when the variable is unset or empty, so the paths joined onto it
// stay absolute.
std::string systemRoot() {
  std::string r = platform::Getenv("SystemRoot");
  return r.empty() ? "C:\\Windows" : r;
}

}  // namespace

// Starts as "warn", so both early returns, a failed query and a zero total, count as warnings. The
// zero total must leave before the percentage, which divides by it.
Check diskCheck() {
  Check c{"disk", "系统盘空间", "warn"};
  auto sp = platform::sys::FreeSpace('C');
  if (!sp) {
    c.value = "读不到";
    c.detail = "C 盘容量查询失败，可去清理页手动看";
    return c;
  }
  if (sp->total == 0) {
    c.value = "未知";
    c.detail = "C 盘容量为 0，可能不是固定磁盘";
    return c;
  }
  c.action = "tab";
  c.target = "clean";
  double total = double(sp->total), free = double(sp->freeToCaller);
  // Kept fractional: 151 free of 1000 is 84.9 and still ok, 150 free is exactly 85 and warns, 80
  // free is 92 and a risk.
  double used = (total - free) * 100 / total;
  c.value = fmt::format("剩余 {:.1f} GB / {:.0f} GB", free / kGB, total / kGB);
  if (used >= 92) {
    c.status = "risk";
    c.detail = "系统盘快满了，临时文件和更新都可能失败";
  } else if (used >= 85) {
    c.detail = "系统盘偏紧，建议清一次垃圾和大文件";
  } else {
    c.status = "ok";
    c.detail = "空间充足";
  }
  return c;
}

// Sorts stopped services into two lists. One stopped core service makes the check a risk, while
// the others alone leave it at the initial "warn".
Check servicesCheck() {
  Check c{"services", "关键服务", "warn"};
  c.action = "tool";
  c.target = "repair";
  c.value = "未知";
  // Opened as a probe, since its error text is worth showing. In the loop below an unreadable
  // service is skipped without a word.
  if (auto st = platform::sys::OpenServiceManager(); !st) {
    c.detail = "服务状态读不到：" + firstLine(st.error().text());
    return c;
  }
  int read = 0, running = 0;
  std::vector<std::string> coreStopped, otherStopped;
  for (std::string_view name : {"Dnscache", "mpssvc", "WinDefend", "wuauserv", "EventLog", "BFE"}) {
    auto st = platform::sys::ServiceState(name);
    // An unreadable service leaves both sides of the ratio: with one of the six unreadable and the
    // rest running, the value reads 5/5.
    if (!st) continue;
    read++;
    if (*st == platform::sys::kServiceRunning) {
      running++;
      continue;
    }
    // WinDefend and wuauserv are not in this list, so they land in otherStopped.
    bool core = false;
    for (std::string_view k : {"BFE", "Dnscache", "EventLog", "mpssvc"}) core = core || text::EqualFold(k, name);
    (core ? coreStopped : otherStopped).emplace_back(name);
  }
  if (read == 0) {
    c.detail = "服务状态读不到";
    return c;
  }
  c.value = fmt::format("{}/{} 运行中", running, read);
  // Core services take precedence: with BFE and WinDefend both stopped, the text names BFE alone.
  if (!coreStopped.empty()) {
    c.status = "risk";
    c.detail = "关键服务未运行：" + text::Join(coreStopped, "、") + "，网络/防护可能已经失效";
  } else if (!otherStopped.empty()) {
    c.detail = "有服务未运行：" + text::Join(otherStopped, "、");
    for (const auto& n : otherStopped) {
      if (n == "wuauserv") c.detail += "（Windows Update 停用，补丁可能无法自动更新）";
      if (n == "WinDefend") c.detail += "（Defender 停用，装了第三方杀毒时属正常）";
    }
  } else {
    c.status = "ok";
    c.detail = "DNS、防火墙、事件日志等关键服务正常";
  }
  return c;
}

// Resolves the backend host from the netdiag settings, with three seconds as the limit passed to
// the lookup. An empty address list counts as a failure, like an error.
Check dnsCheck() {
  Check c{"dns", "DNS 解析", "ok"};
  // Set before the lookup, so a passing check carries it too.
  c.fix = "dns";
  std::string host = netdiag::CurrentSettings().backendHost;
  auto addrs = platform::net::LookupHost(host, std::chrono::seconds(3));
  if (addrs && !addrs->empty()) {
    c.value = addrs->front();
    c.detail = "Qarvel后端域名解析正常";
    return c;
  }
  c.status = "risk";
  c.value = "失败";
  c.detail = "解析 " + host + " 失败，可能是 DNS 缓存/网卡配置问题";
  // An empty list brings no error object, so there is text to append only when the lookup itself
  // failed.
  if (!addrs) c.detail += "：" + firstLine(addrs.error().text());
  c.action = "tool";
  c.target = "netdiag";
  return c;
}

// Reads the current user's settings. A missing key, a missing ProxyEnable and a zero one all leave
// the status at "ok".
Check proxyCheck() {
  Check c{"proxy", "系统代理", "ok", "未开启"};
  auto k = reg::OpenKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)", reg::QueryValue);
  if (!k) {
    c.detail = "读不到代理设置，按未开启处理";
    return c;
  }
  auto on = k->GetIntegerValue("ProxyEnable");
  if (!on || *on == 0) {
    c.detail = "浏览器与系统请求直连";
    return c;
  }
  auto server = k->GetStringValue("ProxyServer");
  std::string addr = server ? *server : "";
  // The proxy may be switched on with a missing or blank address, and the sentence below needs
  // something to show in its place.
  if (text::TrimSpace(addr).empty()) addr = "已开启，地址未填";
  c.status = "warn";
  c.value = "已开启";
  c.detail = "代理：" + addr + "；如果没主动设置过，建议去设置页关掉";
  c.action = "tab";
  c.target = "settings";
  return c;
}

Check hostsCheck() {
  Check c{"hosts", "Hosts 文件", "ok"};
  // Bounded: a FIFO in its place must not hold the request, and block lists run to a few MB.
  auto body = platform::fs::ReadBounded(winpath::Join(systemRoot(), "System32", "drivers", "etc", "hosts"), kHostsReadMax);
  // This must come before the general failure branch, which keeps the status "ok". Here kInvalid
  // stands for a file past the cap.
  if (!body && body.error().Is(Errc::kInvalid)) {
    // Left unread is not clean: padding it past any reader is a way to hide lines in it.
    c.status = "risk";
    c.value = "过大";
    c.detail = "hosts 文件超过 64 MB，太大读不了，可能被恶意填充";
    c.action = "tool";
    c.target = "repair";
    return c;
  }
  if (!body) {
    c.value = "读不到";
    c.detail = "没有权限或文件不存在，未发现异常";
    return c;
  }
  hostsLines h = parseHosts(*body);
  if (h.count == 0) {
    c.value = "0 条自定义";
    c.detail = "只有注释，没有自定义解析";
    return c;
  }
  c.value = fmt::format("{} 条", h.count);
  c.detail = fmt::format("有 {} 条自定义解析，例如 {}", h.count, text::Join(h.samples, " / "));
  // The count sets the severity: 20 custom lines still warn, 21 are a risk.
  if (h.count <= 20) {
    c.status = "warn";
    c.detail += "；不是你加的就去系统修复页核对";
  } else {
    c.status = "risk";
    c.detail += "；数量偏多，建议核对";
  }
  c.action = "tool";
  c.target = "repair";
  return c;
}

// Disabled entries are passed over before either count, so a dead target behind a disabled entry
// does not matter here.
Check startupCheck() {
  Check c{"startup", "开机启动项", "ok"};
  int enabled = 0, missing = 0;
  for (const auto& it : startup::List()) {
    if (!it.enabled) continue;
    enabled++;
    if (!it.exists) missing++;
  }
  if (missing == 0) {
    c.value = fmt::format("{} 项", enabled);
    c.detail = "没有指向不存在文件的启动项";
    return c;
  }
  // Two dead targets give "warn", three give "risk".
  c.status = missing >= 3 ? "risk" : "warn";
  c.value = fmt::format("{} 项失效", missing);
  c.detail = fmt::format("共 {} 个自启，其中 {} 个目标文件已不存在，可在权限雷达里清掉", enabled, missing);
  c.action = "tool";
  c.target = "radar";
  return c;
}

// Counts crash dumps changed within the last week. A directory that cannot be listed keeps the
// status "ok" with a count of 0.
Check dumpCheck() {
  Check c{"dump", "蓝屏记录", "ok"};
  std::string dir = winpath::Join(systemRoot(), "Minidump");
  auto list = platform::fs::List(dir);
  if (!list) {
    c.value = "0 个";
    c.detail = "没有可读的 Minidump 目录";
    return c;
  }
  // Seven calendar days back in local time, as a date step rather than 168 hours.
  std::time_t now = std::chrono::system_clock::to_time_t(clock::Now().ToSys());
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day may drop to zero or below, and mktime carries it into the month before: 3 March
  // becomes day -4, which is 24 February in a common year.
  tm.tm_mday -= 7;
  // Lets mktime work out whether daylight saving held on the earlier date, instead of reusing
  // today's flag. The local clock time then survives a change in between.
  tm.tm_isdst = -1;
  auto since = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  int n = 0;
  for (const auto& e : *list) {
    if (!e.IsFile() || !text::EqualFold(winpath::Ext(e.name), ".dmp")) continue;
    // A dump that vanishes between the listing and this call fails the Stat and is left out.
    auto st = platform::fs::Stat(winpath::Join(dir, e.name));
    if (st && st->mtime > since) n++;
  }
  if (n == 0) {
    c.value = "近 7 天 0 个";
    c.detail = "最近一周没有新的蓝屏转储";
    return c;
  }
  c.status = "warn";
  c.value = fmt::format("近 7 天 {} 个", n);
  c.detail = "出现过蓝屏，建议先更新显卡/网卡驱动，再查操作日志";
  c.action = "tool";
  c.target = "logs";
  return c;
}

// Starts as a hit; the first sign found returns with its own detail, and only passing every test
// turns the result to "ok".
Check pendingRebootCheck() {
  Check c{"reboot", "待重启项", "warn", "有"};
  // Asks for the 64-bit registry view, since a 32-bit process would otherwise be redirected away
  // from these SOFTWARE keys.
  constexpr auto access = reg::QueryValue | reg::Wow64_64Key;
  for (std::string_view key : {R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing\RebootPending)",
                               R"(SOFTWARE\Microsoft\Windows\CurrentVersion\WindowsUpdate\Auto Update\RebootRequired)"}) {
    // The key's existence is the signal; no value in it is read.
    if (reg::OpenKey(reg::HKLM, key, access)) {
      c.detail = "有更新或组件安装等待重启，重启后再做深度修复";
      c.action = "tab";
      c.target = "settings";
      return c;
    }
  }
  if (auto k = reg::OpenKey(reg::HKLM, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", access)) {
    auto ops = k->GetStringsValue("PendingFileRenameOperations");
    if (ops && !ops->empty()) {
      c.detail = "有文件改名操作等待重启完成";
      c.action = "tab";
      c.target = "settings";
      return c;
    }
  }
  c.status = "ok";
  c.value = "无";
  c.detail = "没有等待重启的更新或文件操作";
  return c;
}

// Any risk makes the level "risk" and, failing that, any warning makes it "warn", whatever the
// number says.
Report score(std::vector<Check> checks) {
  Report r;
  for (const auto& c : checks) {
    if (c.status == "risk") r.riskCount++;
    if (c.status == "warn") r.warnCount++;
  }
  // One risk and two warnings give 100 - 12 - 20 = 68. Six risks would give -20, hence the floor
  // at 0.
  r.score = std::max(0, 100 - 6 * r.warnCount - 20 * r.riskCount);
  r.level = r.riskCount > 0 ? "risk" : r.warnCount > 0 ? "warn" : "good";
  r.checks = std::move(checks);
  return r;
}

Report Scan() {
  std::vector<Check> checks;
  // The order here is the order of the checks in the report.
  for (auto fn : {diskCheck, servicesCheck, dnsCheck, proxyCheck, hostsCheck, startupCheck, dumpCheck,
                  pendingRebootCheck}) {
    checks.push_back(fn());
  }
  Report r = score(std::move(checks));
  r.admin = platform::Current().elevated;
  r.scannedAt = FormatRFC3339Nano(clock::Now().Local());
  return r;
}

// A failed repair does not stop the ones after it; its Step has ok false and the loop goes on.
std::vector<Step> Rescue() {
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"flushdns", "刷新 DNS 缓存"}, {"temp", "清空用户临时目录"},
      {"iconcache", "重建图标缓存"}, {"thumbcache", "清理缩略图缓存"}};
  std::vector<Step> steps;
  for (const auto& [action, name] : kSteps) {
    std::string out;
    auto st = repair::QuickAction(action, out);
    Step s{std::string(name), st.has_value(), std::string(text::TrimSpace(out))};
    // Puts the error below whatever the action printed. The outer trim drops the leading newline
    // when it printed nothing.
    if (!st) s.output = std::string(text::TrimSpace(s.output + "\n" + st.error().text()));
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace veltrane::firstaid

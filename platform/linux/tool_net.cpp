// netstat, ping and netsh's DNS commands served in-process, printing what the Windows tools print,
// so callers parse their output unchanged.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/linux/tools.h"
#include "platform/machine.h"
#include "platform/net.h"

namespace veltrane::platform::exec::tools {
namespace {

// Serves three network commands: each runner checks its arguments, calls the net layer, prints to
// the console and returns 0 or 1 as the exit code. Netstat turns the TCP table into text through a
// formatter that can also be called with rows alone, and this function maps Linux state names to
// the Windows ones for it, passing unlisted names through. Ping sends its probes one after another
// and sums up the replies. Netsh edits a copy of an adapter's static DNS list and hands over the
// whole list in a single call at the end.
std::string winState(std::string_view s) {
  if (s == "LISTEN") return "LISTENING";
  if (s == "SYN_RECV" || s == "NEW_SYN_RECV") return "SYN_RECEIVED";
  if (s == "FIN_WAIT1") return "FIN_WAIT_1";
  if (s == "FIN_WAIT2") return "FIN_WAIT_2";
  if (s == "CLOSE") return "CLOSED";
  return std::string(s);
}

// Brackets keep the port apart from an IPv6 address: "::1" with 80 becomes "[::1]:80".
std::string endpoint(const std::string& addr, uint16_t port) {
  if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

// Looks only for a colon, so plain IPv4 rows pass as well; callers combine it with r.v6 to single
// out dual-stack ends.
bool mappedV4(const net::TcpRow& r) { return r.localAddr.find(':') == std::string::npos; }

}  // namespace

// An empty protocol matches neither filter below and so prints every row.
std::string NetstatText(const std::vector<net::TcpRow>& rows, std::string_view proto) {
  std::string out = "\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n";
  std::string p = text::ToUpper(proto);
  for (const auto& r : rows) {
    // "-p TCP" is the IPv4 table, which holds the IPv4 ends of dual-stack sockets too.
    if (p == "TCP" && r.v6 && !mappedV4(r)) continue;
    if (p == "TCPV6" && (!r.v6 || mappedV4(r))) continue;
    // A listener has no peer, so it gets the wildcard address of its family instead of the row's
    // remote fields.
    std::string remote = r.state == "LISTEN" ? (r.v6 && !mappedV4(r) ? "[::]:0" : "0.0.0.0:0")
                                             : endpoint(r.remoteAddr, r.remotePort);
    // The widths are minimums: a long IPv6 endpoint pushes the later columns right and is not cut.
    out += fmt::format("  {:<6} {:<22} {:<22} {:<15} {}\r\n", "TCP", endpoint(r.localAddr, r.localPort), remote,
                       winState(r.state), r.pid);
  }
  return out;
}

int RunNetstat(const Command& cmd, Console& con) {
  std::string proto;
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    std::string a = text::ToLower(cmd.args[i]);
    // A trailing "-p" without a value fails this test and is then rejected below, since p is not
    // among the letters accepted there. Combined flags such as "-ano" pass in any order.
    if (a == "-p" && i + 1 < cmd.args.size()) {
      proto = cmd.args[++i];
    } else if (a.empty() || a[0] != '-' || a.find_first_not_of("-ano") != std::string::npos) {
      con.Out(fmt::format("\r\n无效参数 - {}\r\n", cmd.args[i]));  // only -a -n -o -p are served here
      return 1;
    }
  }
  std::string p = text::ToUpper(proto);
  if (!proto.empty() && p != "TCP" && p != "TCPV6") {
    con.Out("\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n");
    return 0;  // UDP and the others have no table here
  }
  auto rows = net::TcpTable();
  if (!rows) {
    con.Err(rows.error().text() + "\r\n");
    return 1;
  }
  con.Out(NetstatText(*rows, proto));
  return 0;
}

int RunPing(const Command& cmd, Console& con) {
  int timeoutMs = 4000;
  int count = 4;
  std::string target;
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    const std::string& a = cmd.args[i];
    // Consumes the next argument as a positive number. The whole text must parse, so "4x", "0" and
    // "-1" are refused; this also keeps count from being zero in the loss percentage.
    auto num = [&](int& out) {
      if (i + 1 >= cmd.args.size()) return false;
      const std::string& v = cmd.args[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && p == v.data() + v.size() && out > 0;
    };
    if (a == "-n" || a == "/n") {
      if (!num(count)) return con.Out("必须为选项 -n 提供一个值。\r\n"), 1;
    } else if (a == "-w" || a == "/w") {
      if (!num(timeoutMs)) return con.Out("必须为选项 -w 提供一个值。\r\n"), 1;
    } else if (!a.empty() && (a[0] == '-' || a[0] == '/')) {
      con.Out(fmt::format("选项 {} 不正确。\r\n", a));
      return 1;
    } else {
      // With several targets, the last one wins.
      target = a;
    }
  }
  if (target.empty()) return con.Out("必须指定 IP 地址。\r\n"), 1;
  if (!net::IsIPv4(target)) {
    // Only addresses are served: a name would need the resolver and could reach any host.
    con.Out(fmt::format("Ping 请求找不到主机 {}。请检查该名称，然后重试。\r\n", target));
    return 1;
  }
  con.Out(fmt::format("\r\n正在 Ping {} 具有 32 字节的数据:\r\n", target));
  int got = 0;
  // -1 marks that no reply has come yet, because 0 ms is a valid minimum.
  int64_t minMs = -1, maxMs = 0, sum = 0;
  for (int n = 0; n < count; ++n) {
    auto rtt = net::Ping(target, std::chrono::milliseconds(timeoutMs));
    if (!rtt) {
      con.Out(rtt.error().text() + "\r\n");
      continue;
    }
    int64_t ms = rtt->count();
    ++got;
    sum += ms;
    maxMs = std::max(maxMs, ms);
    minMs = minMs < 0 ? ms : std::min(minMs, ms);
    con.Out(fmt::format("来自 {} 的回复: 字节=32 {} TTL=64\r\n", target,
                        ms < 1 ? std::string("时间<1ms") : fmt::format("时间={}ms", ms)));
  }
  // Integer division drops the fraction: 2 replies to 3 probes show as 33% lost.
  con.Out(fmt::format("\r\n{} 的 Ping 统计信息:\r\n    数据包: 已发送 = {}，已接收 = {}，丢失 = {} ({}% 丢失)，\r\n",
                      target, count, got, count - got, (count - got) * 100 / count));
  // Without a reply there is no minimum to show, and the average would divide by zero.
  if (got > 0) {
    con.Out(fmt::format("往返行程的估计时间(以毫秒为单位):\r\n    最短 = {}ms，最长 = {}ms，平均 = {}ms\r\n", minMs,
                        maxMs, sum / got));
  }
  return got > 0 ? 0 : 1;
}

namespace {

// One netsh argument, with or without its tag ("name=以太网" or "以太网").
std::string untag(const std::string& a, std::initializer_list<std::string_view> tags) {
  // The tag is compared without case while the value keeps its own. An unlisted tag leaves the
  // argument whole, so "foo=bar" is taken as the value itself.
  auto eq = a.find('=');
  if (eq == std::string::npos) return a;
  std::string tag = text::ToLower(a.substr(0, eq));
  for (auto t : tags) {
    if (tag == t) return a.substr(eq + 1);
  }
  return a;
}

}  // namespace

int RunNetsh(const Command& cmd, Console& con) {
  const auto& a = cmd.args;
  // Yields an empty string past the end, so the checks below can look at positions 0 to 3 before
  // the size is known.
  auto lower = [&](size_t i) { return i < a.size() ? text::ToLower(a[i]) : std::string(); };
  bool ipCtx = lower(0) == "interface" && (lower(1) == "ip" || lower(1) == "ipv4");
  std::string verb = lower(2);
  // The size test also guarantees a[4] and a[5], which the code below reads unchecked.
  if (!ipCtx || (verb != "set" && verb != "add") || lower(3) != "dns" || a.size() < 6) {
    con.Out(fmt::format("找不到下列命令: {}\r\n", text::Join(a, " ")));
    return 1;
  }
  std::string name = untag(a[4], {"name"});
  auto adapters = net::Adapters();
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [&](const net::Adapter& x) { return text::EqualFold(x.name, name); });
  if (it == adapters.end()) {
    con.Out("文件名、目录名或卷标语法不正确。\r\n\r\n");
    return 1;
  }
  if (!Current().elevated) {
    con.Out("请求的操作需要提升(作为管理员运行)。\r\n\r\n");
    return 1;
  }
  auto badAddr = [&](const std::string& v) {
    con.Out(fmt::format("指定的 DNS 服务器地址无效: {}\r\n\r\n", v));
    return 1;
  };
  // A copy, so an error return further down leaves the adapter's settings as they were.
  std::vector<std::string> servers = it->staticDns;
  if (verb == "set") {
    std::string source = text::ToLower(untag(a[5], {"source"}));
    if (source == "dhcp" && a.size() == 6) {
      servers.clear();
    } else if (source == "static" && a.size() >= 7 && a.size() <= 8) {
      std::string addr = untag(a[6], {"address", "addr"});
      if (!net::IsIPv4(addr)) return badAddr(addr);
      servers = {addr};
    } else {
      con.Out("参数错误。\r\n\r\n");
      return 1;
    }
  } else {
    std::string addr = untag(a[5], {"address", "addr"});
    if (!net::IsIPv4(addr)) return badAddr(addr);
    // Positions count from 1, and the default is one past the end, which appends.
    size_t index = servers.size() + 1;
    if (a.size() == 7) {
      std::string v = untag(a[6], {"index"});
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), index);
      // Index 0 must be refused, since the subtraction below would wrap to a huge unsigned value.
      if (ec != std::errc() || p != v.data() + v.size() || index == 0) {
        con.Out("参数错误。\r\n\r\n");
        return 1;
      }
    } else if (a.size() > 7) {
      con.Out("参数错误。\r\n\r\n");
      return 1;
    }
    if (std::find(servers.begin(), servers.end(), addr) != servers.end()) {
      con.Out("该对象已在列表中。\r\n\r\n");
      return 1;
    }
    // With two servers, index 1 inserts at the front, and index 9 gives min(8, 2) = 2, the end.
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(std::min(index - 1, servers.size())), addr);
  }
  if (auto s = net::SetAdapterDns(it->guid, std::move(servers)); !s) {
    con.Err(s.error().text() + "\r\n");
    return 1;
  }
  return 0;
}

}  // namespace veltrane::platform::exec::tools

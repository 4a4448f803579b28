// netstat and ping served in-process, printing what the Windows tools print, so callers parse
// their output unchanged.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/linux/tools.h"
#include "platform/net.h"

namespace veltrane::platform::exec::tools {
namespace {

std::string winState(std::string_view s) {
  if (s == "LISTEN") return "LISTENING";
  if (s == "SYN_RECV" || s == "NEW_SYN_RECV") return "SYN_RECEIVED";
  if (s == "FIN_WAIT1") return "FIN_WAIT_1";
  if (s == "FIN_WAIT2") return "FIN_WAIT_2";
  if (s == "CLOSE") return "CLOSED";
  return std::string(s);
}

std::string endpoint(const std::string& addr, uint16_t port) {
  if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

bool mappedV4(const net::TcpRow& r) { return r.localAddr.find(':') == std::string::npos; }

}  // namespace

std::string NetstatText(const std::vector<net::TcpRow>& rows, std::string_view proto) {
  std::string out = "\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n";
  std::string p = text::ToUpper(proto);
  for (const auto& r : rows) {
    // "-p TCP" is the IPv4 table, which holds the IPv4 ends of dual-stack sockets too.
    if (p == "TCP" && r.v6 && !mappedV4(r)) continue;
    if (p == "TCPV6" && (!r.v6 || mappedV4(r))) continue;
    std::string remote = r.state == "LISTEN" ? (r.v6 && !mappedV4(r) ? "[::]:0" : "0.0.0.0:0")
                                             : endpoint(r.remoteAddr, r.remotePort);
    out += fmt::format("  {:<6} {:<22} {:<22} {:<15} {}\r\n", "TCP", endpoint(r.localAddr, r.localPort), remote,
                       winState(r.state), r.pid);
  }
  return out;
}

int RunNetstat(const Command& cmd, Console& con) {
  std::string proto;
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    std::string a = text::ToLower(cmd.args[i]);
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
  con.Out(fmt::format("\r\n{} 的 Ping 统计信息:\r\n    数据包: 已发送 = {}，已接收 = {}，丢失 = {} ({}% 丢失)，\r\n",
                      target, count, got, count - got, (count - got) * 100 / count));
  if (got > 0) {
    con.Out(fmt::format("往返行程的估计时间(以毫秒为单位):\r\n    最短 = {}ms，最长 = {}ms，平均 = {}ms\r\n", minMs,
                        maxMs, sum / got));
  }
  return got > 0 ? 0 : 1;
}

}  // namespace veltrane::platform::exec::tools

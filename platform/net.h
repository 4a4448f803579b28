// Facts about this machine's sockets that the local server needs to know who is calling.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/seam.h"
#include "platform/machine.h"

namespace veltrane::platform {

// One end of a TCP connection. Addresses are in IPv6 form; IPv4 is kept as ::ffff:a.b.c.d, which
// is also how an IPv6 socket sees an IPv4 peer.
struct TcpEnd {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const TcpEnd&) const = default;
};

// An IPv4 end (host-order address, 0x7f000001 for 127.0.0.1).
TcpEnd TcpEndV4(uint32_t addr, uint16_t port);

// Our end (first) and the peer's end (second) of a connected socket.
Result<std::pair<TcpEnd, TcpEnd>> SocketEnds(int fd);

// The owner (user id) of the client socket of a connection to this machine whose server end is
// local and whose client end is remote: the client socket is the one whose own end is remote and
// whose peer is local, matched on all four of addresses and ports. Asks the kernel's socket
// diagnostics for exactly that socket, and reads /proc/net/tcp{,6} where that query is not
// available. Fails with kNotFound when no such socket is there (it may have closed already).
Result<uint32_t> LoopbackPeerUid(const TcpEnd& local, const TcpEnd& remote);

// The socket-diagnostics query alone; kNotFound when the kernel knows no such socket, kOther when
// it does not answer the query at all.
Result<uint32_t> PeerUidByDiag(const TcpEnd& local, const TcpEnd& remote);

// The same over given texts in the format of /proc/net/tcp and /proc/net/tcp6.
Result<uint32_t> PeerUidFromTables(std::string_view tcp, std::string_view tcp6, const TcpEnd& local,
                                   const TcpEnd& remote);

// The user id this process runs as.
uint32_t ProcessUid();

}  // namespace veltrane::platform

// ---- The network as Windows programs see it: the TCP table, adapters, counters, and the few
// probes (ping, host look-up, TCP connect) the tools run. ----

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::platform::net {

// One row of the TCP table (IPv4 and IPv6) with its owning process.
struct TcpRow {
  std::string localAddr;   // "127.0.0.1", "::1"; an IPv4 peer of an IPv6 socket is written as IPv4
  uint16_t localPort = 0;
  std::string remoteAddr;
  uint16_t remotePort = 0;
  std::string state;       // "ESTABLISHED", "LISTEN", "TIME_WAIT", ... (the kernel's names)
  int32_t pid = 0;         // 0 when no process holds the socket (or it cannot be seen)
  uint64_t inode = 0;
  bool v6 = false;         // read from the IPv6 table
};

// The whole table, read from <proc>/net/tcp and tcp6; each socket's owner found through
// <proc>/*/fd. Fails only when neither table can be read.
Result<std::vector<TcpRow>> TcpTable();

// One /proc/net/tcp{,6} text as rows (pid 0); lines that are not rows are skipped.
std::vector<TcpRow> ParseTcpTable(std::string_view text, bool v6);

// An adapter with the facts the TCP/IP registry keys hold (platform/machine.h).
using Adapter = NetAdapter;

// The fake machine's adapters (machine.json "adapters") when it lists them, else the host's, read
// live and read-only: getifaddrs, the default route of /proc/net/route and resolv.conf.
std::vector<Adapter> Adapters();
// The host's (a fixed GUID per interface name).
std::vector<Adapter> HostAdapters();

// The static DNS servers (NameServer) of an adapter, as netsh sets them: kept in the emulated
// state folder and laid over the adapters above, never written to the host's network. An empty
// list is DHCP. Fails without a state folder.
Status SetAdapterDns(std::string_view guid, std::vector<std::string> servers);
// Changes with every SetAdapterDns and every installed machine, so the registry knows when to
// rebuild its adapter keys.
uint64_t AdapterGeneration();
void applyDnsOverlay(std::vector<Adapter>& list);

// Byte counters of the interfaces backed by a device (lo and virtual ones left out) and the link
// speed in Mbit/s (0 when unknown).
struct IfCounter {
  std::string name;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t speedMbps = 0;
};
Result<std::vector<IfCounter>> Counters();
// /proc/net/dev as rows without speed; "lo" dropped.
std::vector<IfCounter> ParseNetDev(std::string_view text);

// Tests replace the counters source for the life of the object.
using CountersFn = std::function<Result<std::vector<IfCounter>>()>;
class ScopedCounters : public Seam<CountersFn>::Scoped {
 public:
  explicit ScopedCounters(CountersFn fn);
};

// The fence (platform/fence.h): when it is on, every probe below to an address that is not loopback
// fails with a clear error before anything is sent.
bool Fenced();
Status CheckDestination(std::string_view ip);

// One ICMP echo to an IPv4 address; the round trip, or an error when no reply came in time.
Result<std::chrono::milliseconds> Ping(std::string_view ipv4, std::chrono::milliseconds timeout);

// The system resolver's look-up of host with a deadline; the addresses as text.
Result<std::vector<std::string>> LookupHost(std::string_view host, std::chrono::milliseconds timeout);

// A TCP connection to host:port (looked up first) with a deadline, closed at once.
Status DialTcp(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);

// Our own DNS client, not the system's resolver: the A and AAAA addresses of host asked of one
// server over UDP (both at once, random ids and source port; replies to anything else ignored),
// CNAME chains followed. An error code, a truncated reply, no address or the deadline fails, with
// the texts Go's resolver uses ("lookup h on s:53: no such host", "... i/o timeout").
Result<std::vector<std::string>> LookupVia(std::string_view server, uint16_t port, std::string_view host,
                                           std::chrono::steady_clock::time_point deadline);

// True for a dotted IPv4 address ("1.2.3.4", no leading zeros, nothing else).
bool IsIPv4(std::string_view s);
// True for that or an IPv6 address in any of its text forms (no zone).
bool IsIP(std::string_view s);

}  // namespace veltrane::platform::net

// Facts about this machine's sockets that the local server needs to know who is calling.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"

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

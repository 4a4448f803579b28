// Facts about this machine's sockets that the local server needs to know who is calling.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace veltrane::platform {

// The owner (user id) of the client socket of a loop-back TCP connection to this machine's
// localPort from peerPort, looked up in the kernel's socket tables (IPv4 and IPv6). Fails with
// kNotFound when no such connection is there (it may have closed already).
Result<uint32_t> LoopbackPeerUid(uint16_t localPort, uint16_t peerPort);

// The same over given texts in the format of /proc/net/tcp and /proc/net/tcp6 (tests).
Result<uint32_t> PeerUidFromTables(std::string_view tcp, std::string_view tcp6, uint16_t localPort,
                                   uint16_t peerPort);

// The user id this process runs as.
uint32_t ProcessUid();

}  // namespace veltrane::platform

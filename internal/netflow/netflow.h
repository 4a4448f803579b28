// A live picture of the network: the receive and send rates of the physical interfaces and the
// processes that hold TCP connections. A reading is reused for 2 s, so many pollers cost one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltrane::netflow {

struct Iface {
  std::string name;
  double recvKBps = 0;
  double sentKBps = 0;
  double linkMbps = 0;
  double util = 0;
};
VELTRANE_JSON_DECLARE(Iface);

struct ProcFlow {
  uint32_t pid = 0;
  std::string name;
  int conns = 0;
  int estab = 0;
  int listen = 0;
  std::vector<std::string> remotes;
};
VELTRANE_JSON_DECLARE(ProcFlow);

struct Snapshot {
  std::string time;
  std::optional<std::vector<Iface>> ifaces;
  std::optional<std::vector<ProcFlow>> procs;
  double totalUp = 0;
  double totalDn = 0;
  int totalConns = 0;
  std::string note;
};
VELTRANE_JSON_DECLARE(Snapshot);

// The last reading when it is under 2 s old, else a new one. Never fails.
Snapshot Scan();

// Internal steps, for tests.
bool skipIface(std::string_view name);
// Forgets the cached reading and the previous counter sample.
void ResetForTest();

}  // namespace veltrane::netflow

// Whether this machine is online and where the connection breaks, and which process holds which
// TCP port. Read-only: nothing here changes the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::netdiag {

struct Check {
  std::string key;
  std::string title;
  bool ok = false;
  std::string detail;
  int64_t latencyMs = 0;
};
VELTRANE_JSON_DECLARE(Check);

struct PortRow {
  std::string proto;
  std::string local;
  std::string foreign;
  std::string state;
  int64_t pid = 0;
  std::string name;
};
VELTRANE_JSON_DECLARE(PortRow);

// Where the probes go. Tests point them at loopback.
struct Settings {
  std::string internetTarget = "223.5.5.5";  // pinged for "公网连通"
  std::string backendHost = "www.qarvel.com";
  uint16_t backendPort = 443;
  // Pinged instead of the adapter's gateway when set (tests: a loopback address, which the
  // registry walk never takes for a gateway).
  std::string gateway;
};
void SetSettings(Settings s);
Settings CurrentSettings();

// Six checks in a fixed order, or one failed "iface" check without an adapter. Never fails.
std::vector<Check> Diagnose();

// The listening and established TCP rows with their process names, listeners first, at most 400.
Result<std::vector<PortRow>> ListPorts();

// Internal steps, for tests.
struct ifaceInfo {
  std::string Adapter;
  std::string IP;
  std::string Gateway;
  std::vector<std::string> DNS;
};
bool loadIface(ifaceInfo& out);
std::vector<PortRow> parseNetstat(std::string_view out);
std::optional<std::string> firstIPv4(const std::vector<std::string>& list);

}  // namespace veltrane::netdiag

// How fast public DNS resolvers answer from this machine, which servers the active adapter uses,
// and writing the chosen one into that adapter (or back to DHCP) through netsh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::dnspick {

struct Candidate {
  std::string Name;
  std::string Primary;
  std::string Secondary;
  std::string Company;
};

struct Result {
  std::string name;
  std::string company;
  std::string primary;
  std::string secondary;
  int64_t ms = 0;
  bool ok = false;
  std::string detail;
};
VELTRANE_JSON_DECLARE(Result);

struct Iface {
  std::string name;
  std::optional<std::vector<std::string>> dns;
  bool dhcp = false;
};
VELTRANE_JSON_DECLARE(Iface);

// The resolvers offered and the hosts each round looks up. Tests point them at loopback
// responders on a port of their own and shorten the round's limit.
struct Settings {
  std::vector<Candidate> candidates;
  std::vector<std::string> testDomains;
  uint16_t port = 53;
  std::chrono::milliseconds roundLimit{6000};
};
Settings DefaultSettings();
void SetSettings(Settings s);
Settings CurrentSettings();

// Six results, ok ones first by time, failed ones in table order. Never fails.
std::vector<Result> Scan();
// The adapter with its DNS servers; empty when none is active. Never fails.
Iface CurrentIface();
// Writes primary and secondary into the adapter through netsh; an empty primary is DHCP.
Status Apply(const std::string& name, const std::string& primary, const std::string& secondary);

// Internal steps, for tests.
Result probe(const Candidate& c);
::veltrane::Result<int64_t> resolveRound(const std::string& addr);
std::pair<std::string, bool> guidByAlias(const std::string& alias);
std::pair<std::vector<std::string>, bool> readIfaceDNS(const std::string& guid);
std::vector<std::string> splitDNS(std::string_view s);
std::string failDetail(std::string_view err);

}  // namespace veltrane::dnspick

// A quick, read-only look at eight key points of the machine with a score, and a rescue that runs
// four low-risk quick repairs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::firstaid {

struct Check {
  std::string id;
  std::string title;
  std::string status;  // "ok", "warn", "risk"
  std::string value;
  std::string detail;
  std::string action;  // "tool", "tab" or empty
  std::string target;
  std::string fix;     // "dns": the rescue addresses it
};
VELTRANE_JSON_DECLARE(Check);

struct Report {
  int score = 0;
  std::string level;  // "good", "warn", "risk"
  int riskCount = 0;
  int warnCount = 0;
  bool admin = false;
  std::string scannedAt;
  std::vector<Check> checks;
};
VELTRANE_JSON_DECLARE(Report);

struct Step {
  std::string name;
  bool ok = false;
  std::string output;
};
VELTRANE_JSON_DECLARE(Step);

// Never fails: every check turns its own failure into a result.
Report Scan();
std::vector<Step> Rescue();

// Internal, exposed for tests.
Check diskCheck();
Check servicesCheck();
Check dnsCheck();
Check proxyCheck();
Check hostsCheck();
// Block lists run to a few MB; past this the file is left unread and flagged.
inline constexpr size_t kHostsReadMax = 64u << 20;
Check startupCheck();
Check dumpCheck();
Check pendingRebootCheck();
// Score, level and counts of a list of checks.
Report score(std::vector<Check> checks);
std::string firstLine(std::string_view s);

// The custom lines of a hosts file: the count and the first two lines.
struct hostsLines {
  int count = 0;
  std::vector<std::string> samples;
};
hostsLines parseHosts(std::string_view text);

}  // namespace veltrane::firstaid

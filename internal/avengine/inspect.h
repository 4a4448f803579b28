// The judgement of one file on disk: the allow list, the two hash stores, the rules and the PE
// heuristics, in that order. Every consumer of a verdict on a file calls inspect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace veltrane::av::engine {

struct Finding {
  std::string path;
  std::string ruleId;  // a rule's id, "sigdb-hash" or "pe-heuristic"
  std::string name;
  std::string level;   // "malware" or "suspicious"
  int score = 0;
  std::string sha256;  // whole file, or its first 1 MiB above 8 MiB
  std::string md5;     // empty above 8 MiB
  int64_t size = 0;
  std::string reason;
  // Filled later by the scan's threat-intelligence step.
  std::string cloudVerdict;
  int cloudRisk = 0;
  std::string cloudName;
  bool cloudQueued = false;
  // Why the quarantine would refuse this file where it lies (empty: it would take it), so the
  // page offers only what the quarantine takes.
  std::string quarantineRefusal;
};
VELTRANE_JSON_DECLARE(Finding);

// At most this much of a file is read for the rules and the PE test.
inline constexpr int64_t kHeadBytes = 1 << 20;
// Up to this size a file is hashed whole; above it only its head is, and it gets no MD5.
inline constexpr int64_t kWholeHashLimit = 8 << 20;

// Who asks: a scan's hash hits feed the shadow statistics; the monitors', the driver's and the
// self-test's would count the same file again and again, and skew the coverage.
enum class InspectFor { kScan, kWatch };

// size is the file's size as the caller knows it; it is not measured again. Never fails: a file
// that is allowed, unreadable or empty, or any unexpected failure, gives none.
std::optional<Finding> inspect(std::string_view path, int64_t size, InspectFor who = InspectFor::kWatch);

}  // namespace veltrane::av::engine

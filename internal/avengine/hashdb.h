// The engine's hash signature stores: the bootstrap store (hashes.tsv, db.version), replaced whole by
// each database update, and the own store (own_hashes.tsv, internal/avengine/own.h). A lookup asks the own
// store, then — unless the mode is "own_only" — the bootstrap store, and feeds the shadow statistics
// that gate the switch to "own_only".
//
// Locks (never two at once on the lookup path): ownMu, modeMu, hashMu, shadowMu. hashMu is held only
// to copy or swap the table pointer, so a scan never waits for an install and an install never waits
// for a scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/avengine/hashsig.h"

namespace veltrane::av::engine {

// ---- files ----
std::string hashDBFile();
std::string dbVersionFile();
std::string ownDBFile();
std::string modeFile();
std::string shadowFile();
std::string cvdDir();  // created on every call

// ---- bootstrap store ----

// The own store, then the bootstrap store and its version. Called once by the start.
void loadHashDB();

// Writes hashes.tsv (through its .tmp and a rename) and db.version, and sets the version. Does not
// install m: the caller does that after success with InstallHashDB. On failure nothing changes.
Status saveHashDB(const HashTable& m, std::string_view version);

// Replaces the live bootstrap table and sets its time to now.
void InstallHashDB(std::shared_ptr<const HashTable> m);

// The live bootstrap table (never null); holding it keeps it alive across an install.
std::shared_ptr<const HashTable> BootstrapTable();

int64_t HashCount();
Time HashUpdatedTime();
std::string DBVersion();

// The distinct signature names of a store, sorted by bytes.
std::vector<std::string> uniqueNames(const HashTable& m);

// ---- lookup ----

struct hashLookupResult {
  std::string Name;
  std::string Source;      // "own" or "bootstrap"
  std::string Confidence;  // "low", "medium" or "high"
  bool OwnHit = false;
  bool BootHit = false;
};

// Digests are lower-case hex; either may be empty (it is then not looked up). countShadow false
// leaves the shadow statistics alone: only scans feed them.
std::optional<hashLookupResult> lookupHashDetail(std::string_view md5hex, std::string_view shahex, int64_t size,
                                                 bool countShadow = true);

std::string normalizeConfidence(std::string_view c);

// ---- mode ----

struct modeState {
  std::string mode;
  Time switchedAt;
};
VELTRANE_JSON_DECLARE(modeState);

void loadBootstrapMode();
std::string BootstrapMode();
Status SetBootstrapMode(std::string_view mode);

// ---- shadow statistics ----

struct ShadowStats {
  Time startedAt;
  Time updatedAt;
  int64_t ownHits = 0;
  int64_t ownOnly = 0;
  int64_t both = 0;
  int64_t bootstrapOnly = 0;
  double coverage = 0;
  double days = 0;
  bool gateReady = false;
};
VELTRANE_JSON_DECLARE(ShadowStats);

void loadShadow();
ShadowStats ShadowSnapshot();
void maybeStartShadow();
// Counts in memory; the file is written at most once per shadowFlushEvery, and by FlushShadow.
inline constexpr std::chrono::seconds shadowFlushEvery{5};
void recordShadow(bool ownOK, bool bootOK);
// Writes what was counted since the last write (at shutdown).
void FlushShadow();
// Back to the zero record (updatedAt now) and written out.
void resetShadow();

// Tests: empty stores, "combined", zero statistics.
void resetHashStateForTest();

}  // namespace veltrane::av::engine

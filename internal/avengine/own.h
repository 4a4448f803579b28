// The own signature store: what the engine adds itself (quarantined files, the user's entries on the
// antivirus page), kept in own_hashes.tsv sorted by key. Small, so plain sorted tables changed in
// place under ownMu; every add and remove saves the whole file and rolls the tables back on failure.
#pragma once

#include <cstdint>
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

struct ownMeta {
  std::string Source = "manual";
  std::string Confidence = "high";
  Time Added;
};

// One add as the page lists it: the MD5 and SHA-256 keys of one add form one entry.
struct OwnEntry {
  std::string md5;
  std::string sha256;
  int64_t size = 0;
  std::string name;
  std::string source;
  std::string confidence;
  Time added;
};
VELTRANE_JSON_DECLARE(OwnEntry);

// A line that does not read makes the file damaged: it is kept aside and the good lines written
// afresh (paths::ReadStoredLines); a damaged file that could not be moved aside is never saved over.
void loadOwnDB();
// The notice while own_hashes.tsv is or was damaged; none when sound.
std::optional<std::string> OwnDamage();
// sourceConf: up to two texts, the source then the confidence. The activity log names the entry
// by name as given, the quarantine's additions too.
Status AddOwnSignature(std::string_view md5hex, std::string_view shahex, int64_t size, std::string_view name,
                       const std::vector<std::string>& sourceConf = {});
// name: how the caller knows the entry, for the activity log.
Result<int> RemoveOwnSignature(std::string_view md5hex, std::string_view shahex, std::string_view name);

std::vector<OwnEntry> OwnList(int limit);
int64_t OwnCount();
Time OwnUpdatedTime();

// The own step of a lookup: the first of "m:"+md5, "s:"+sha256 (empty digests skipped) whose size
// is 0 or equals size.
struct ownHit {
  std::string Name;
  std::string Confidence;  // as stored
};
std::optional<ownHit> lookupOwn(std::string_view md5hex, std::string_view shahex, int64_t size);

void resetOwnForTest();

}  // namespace veltrane::av::engine

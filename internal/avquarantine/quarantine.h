// The quarantine: a detected file moved, unchanged, into the engine's quarantine folder, recorded
// in index.json and taught to the own hash store, so copies elsewhere are caught by hash. A file
// comes back only to where it was and never over an existing file.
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

namespace veltrane::av::quarantine {

struct QEntry {
  std::string id;        // "q" + Unix milliseconds of the quarantine
  std::string name;      // last element of the former path
  std::string original;  // the former path as the caller gave it
  int64_t size = 0;
  std::string sha256;
  std::string level;
  std::string rule;
  Time time;
  std::string store;  // the stored file inside the quarantine folder: id + ".bin"
  // What the file carried at its place, given back on restore (the stored copy stays 0600). Zero
  // mode: an entry from before these were kept.
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  Time mtime;
  Time atime;
};
VELTRANE_JSON_DECLARE(QEntry);

// The quarantine folder (created) and its index.
std::string qDir();
std::string qIndex();
// Stored files that lost their entry or intent to damage are listed with an unknown origin.
Result<std::vector<QEntry>> QuarantineList();
// The notice while kept copies of a damaged index or intent lie in the quarantine folder.
std::optional<std::string> QuarantineDamage();
Result<QEntry> Quarantine(std::string_view path, std::string_view rule, std::string_view level);
// The restored path, with the mode, owner and times the file had when it was quarantined.
Result<std::string> Restore(std::string_view id);
// Restore, then the file on the allow list, or the next scan only finds it again; a failure to
// trust it is passed over, the file being back either way.
Result<std::string> RestoreAndAllow(std::string_view id);
Status Delete(std::string_view id);

// A rename, or where that fails a copy to a destination that must not exist yet, then the
// source removed. Never replaces or truncates an existing destination.
Status moveFile(std::string_view from, std::string_view to);
Result<std::string> fileSHA256(std::string_view path);

// At start-up, before any quarantine runs: finishes or rolls back the moves a crash interrupted.
// Each move writes "<id>.intent" (synced) before the first byte moves; a stored file whose move
// did not reach the index is adopted with the original path from its intent, or, when the file is
// still whole at its place, the stored copy goes. A stored file with neither intent nor entry is
// listed with an unknown origin. Returns how many entries were added.
int RecoverQuarantine();

// Tests: forget the last id handed out.
void resetQuarantineForTest();

}  // namespace veltrane::av::quarantine

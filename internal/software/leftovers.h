// Uninstall leftovers. Just before a program's uninstaller starts, its id, name and folder go into
// the watch file; a later scan looks again at exactly those two places, the uninstall key and the
// folder, for every recorded program that is gone or whose entry is an empty shell. A removal backs
// the key up to a ".reg" file before deleting it, and deletes the folder only within the folder guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/registry.h"

namespace veltrane::software {

// One record of "uninstall-watch.json".
struct watchRec {
  std::string id;
  std::string name;
  std::string location;
  int64_t at = 0;  // Unix seconds
};
VELTRANE_JSON_DECLARE(watchRec);

struct Leftover {
  std::string id;
  std::string name;
  std::string location;
  double sizeMB = 0;
  int64_t files = 0;
  std::string kind;  // "dir", "both" or "registry"
  std::string registry;
  bool keyExists = false;
  bool dirExists = false;
  bool ghost = false;
  int64_t at = 0;
};
VELTRANE_JSON_DECLARE(Leftover);

inline constexpr int64_t leftoverFileLimit = 20000;

// Records the listed program for the later leftover check; an unlisted id records nothing.
void WatchUninstall(std::string_view id);
// Never fails; size descending, an existing folder first on equal size.
std::vector<Leftover> CheckLeftovers();
// The summary for the user, or why nothing (or not everything) was removed.
Result<std::string> RemoveLeftover(std::string_view id);
void ForgetLeftover(std::string_view id);
// The notice while uninstall-watch.json is or was damaged: the kept copy and the records only it holds.
std::optional<std::string> WatchDamage();

// One uninstall subkey of a scope.
struct regRef {
  platform::reg::Root root = platform::reg::HKLM;
  std::string hive;  // "HKLM" or "HKCU"
  platform::reg::View wow = 0;
  std::string path;  // scope key path, "\", subkey
  std::string name;  // the scope's name

  std::string Display() const;
  bool Exists() const;
  // An entry that offers nothing to run: no uninstall command and not a Windows Installer entry.
  bool Ghost() const;
  // The key to a new ".reg" file at backupPath, through reg.exe.
  Status Export(std::string_view backupPath) const;
  // The key itself, never one with sub-keys.
  Status Delete() const;
};
std::optional<regRef> regRefOf(std::string_view id);

// Size in MB (one decimal, halves up) and count of the first limit files below dir, links not entered.
std::pair<double, int64_t> dirSize(std::string_view dir, int64_t limit);

// Pure text helpers (watch_text.cpp).
// The watch file's records: a BOM skipped, an array, or one object with an id. None when the text
// is no such thing; null and an empty array are an empty list.
std::optional<std::vector<watchRec>> parseWatch(std::string_view text);
// A name part of a backup file: Windows-forbidden characters and blanks as "_", "_" trimmed from
// both ends, at most 60 bytes cut on a character boundary, "leftover" when nothing is left.
std::string regFileSafe(std::string_view s);

}  // namespace veltrane::software

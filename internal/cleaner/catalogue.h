// The fixed catalogue of clean targets and the three large system items that are only reported.
// Every caller builds a fresh copy, so the paths follow the environment of that moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::cleaner {

// One clean target; the JSON is what "/api/clean/scan" lists.
struct Item {
  std::string key;
  std::string label;
  std::string group;       // "system", "app", "media", "dev"
  std::string groupLabel;
  std::string level;       // "safe", "caution"
  std::string note;
  std::string lockHint;    // omitted when empty
  bool def = false;        // "default": preselected on the page
  std::string kind;        // "dir", "file", "recyclebin"
  std::vector<std::string> paths;  // patterns, never serialised
  std::vector<std::string> hit;    // "hitPaths": what the last measurement found
  double sizeMB = 0;
};
VELTRANE_JSON_DECLARE(Item);

// A large system item, reported with advice and never deleted ("/api/clean/heavy").
struct Heavy {
  std::string key;
  std::string label;
  std::string path;
  double sizeMB = 0;
  std::string hint;
  std::string how;
};
VELTRANE_JSON_DECLARE(Heavy);

inline constexpr int64_t kMiB = 1048576;

// The 53 targets in catalogue order, paths filled from the environment now, no hits, size 0.
std::vector<Item> buildItems();
// The caches the catalogue names inside Windows and ProgramData, paths from the environment now,
// only where the environment agrees with where Windows keeps them.
std::vector<std::string> systemCaches();
// The three heavy rows, unmeasured.
std::vector<Heavy> heavyRows();

// The group's display label; "" for an unknown group.
std::string_view groupLabelOf(std::string_view group);

// USERPROFILE, LOCALAPPDATA, APPDATA or ProgramData joined with rel.
std::string home(std::string_view rel);
std::string local(std::string_view rel);
std::string roaming(std::string_view rel);
std::string progData(std::string_view rel);

// Bytes as MB rounded half up to one decimal: the rounding used everywhere in the cleaner.
double toMB(int64_t bytes);

}  // namespace veltrane::cleaner

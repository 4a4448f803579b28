// Recent documents: the office documents changed in the last 60 days in the desktop, documents and
// downloads folders (and their OneDrive counterparts), newest first, at most 80. Only a file of the
// last scan's list can be opened or shown in Explorer. The last list also serves the global search
// through Cached. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::recent {

inline constexpr size_t kMaxFiles = 80;
inline constexpr int kDays = 60;

struct File {
  std::string name;
  std::string path;     // as the walk found it
  std::string dir;
  std::string ext;      // lower case, no dot
  int64_t size = 0;
  int64_t modTime = 0;  // seconds since 1970
  std::string modText;  // "2006-01-02 15:04", local time
};
VELTRANE_JSON_DECLARE(File);

// Walks the folders, keeps the newest documents and makes them the list that Open, Reveal and
// Cached answer from. Never null: an empty list when nothing is found.
std::vector<File> Scan();

// A copy of the last scan's list, newest first and never empty; none before the first scan, after
// a scan that found nothing, and once the last scan is more than 10 minutes old (exactly 10 minutes
// still counts). Nothing refreshes it but a new Scan.
std::optional<std::vector<File>> Cached();

// Opens a listed document with its associated program (rundll32's URL handler).
Status Open(std::string_view path);
// Shows a listed document selected in an Explorer window.
Status Reveal(std::string_view path);

// The folders a scan walks, in order, each once.
std::vector<std::string> Roots();

}  // namespace veltrane::recent

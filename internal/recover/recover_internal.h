// The pieces of the recycle-bin reader, for the package's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/recover/recover.h"

namespace veltrane::recover {

inline constexpr size_t iHeaderLen = 28;

// The fields of an index file's bytes.
struct indexFields {
  bool readable = false;  // at least the header
  uint64_t version = 0;
  int64_t size = 0;
  int64_t filetime = 0;
  std::string path;  // decoded, blanks trimmed
};
indexFields decodeIndex(std::string_view bytes);

// UTF-16LE units up to the first NUL (an odd last byte dropped) as UTF-8, blanks trimmed.
std::string utf16ToString(std::string_view bytes);

// "2006-01-02 15:04" in local time of a FILETIME.
std::string deletedAtText(int64_t filetime);

// The entry of one index name in a bin folder of a drive ("C:").
Item parseIndex(const std::string& bin, const std::string& indexName, const std::string& drive);

// Whether the cleaned id is an index file directly in the SID's own bin folder of its drive.
bool isSafeIndexPath(std::string_view path, std::string_view sid);

std::string currentSID();
std::vector<std::string> logicalDrives();
double dirSizeMB(const std::string& folder);

}  // namespace veltrane::recover

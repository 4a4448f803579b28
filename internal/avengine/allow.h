// The allow list: files and folders the user trusts. allow.json is the only store; Allowed keeps
// the parsed list while the file keeps its size and modification time, so a change still reaches
// scans, the driver client and the monitors at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::av::engine {

struct AllowEntry {
  std::string path;  // absolute and cleaned
  std::string note;
  bool dir = false;  // a folder when it was added
  Time time;
};
VELTRANE_JSON_DECLARE(AllowEntry);

std::string allowFile();

// In file order; empty when the file is missing. A damaged file is kept aside and what could be
// read of it stays trusted; fails only when the file cannot be read or its damage not moved aside.
Result<std::vector<AllowEntry>> AllowList();
// The notice while a kept copy of a damaged allow.json lies beside it.
std::optional<std::string> AllowDamage();
Result<AllowEntry> AllowAdd(std::string_view path, std::string_view note);
// Drops every entry equal to path ignoring case.
Status AllowRemove(std::string_view path);
// The path is listed, or lies under a listed folder.
bool Allowed(std::string_view path);
// Tests: forget the kept list.
void resetAllowCacheForTest();

}  // namespace veltrane::av::engine

// The allow list: files and folders the user trusts. allow.json is the only store; every call
// reads it anew, so a change reaches scans, the driver client and the monitors at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::av {

struct AllowEntry {
  std::string path;  // absolute and cleaned
  std::string note;
  bool dir = false;  // a folder when it was added
  Time time;
};
VELTRANE_JSON_DECLARE(AllowEntry);

std::string allowFile();
// The caller holds allowMu.
std::vector<AllowEntry> loadAllowLocked();
Status saveAllowLocked(const std::vector<AllowEntry>& list);

// In file order; empty when the file is missing or does not decode.
std::vector<AllowEntry> AllowList();
Result<AllowEntry> AllowAdd(std::string_view path, std::string_view note);
// Drops every entry equal to path ignoring case.
Status AllowRemove(std::string_view path);
// The path is listed, or lies under a listed folder.
bool Allowed(std::string_view path);

}  // namespace veltrane::av

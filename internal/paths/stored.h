// Stored files that hold the user's data (the quarantine index, start-up backups, the organiser's
// journal, the mover's job): missing is empty, damaged is never empty. A file that does not decode
// is kept aside as "<name>.damaged-<time>", logged and reported, so no later save can overwrite
// what it still holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::paths {

// Reads path whole and hands the bytes to decode. Missing: false, decode not called. A decode
// failure moves the file aside and fails with Errc::kCorrupt ("<name> 已损坏，已另存为 …"); when it
// cannot be moved aside it stays where it is and the failure says so. tag starts the log line ("av 列表文件").
// maxBytes caps the read (a longer file does not decode and counts as damaged).
Result<bool> ReadStored(const std::string& path, std::string_view tag,
                        const std::function<Status(std::string_view bytes)>& decode, size_t maxBytes = SIZE_MAX);

// Whether a list whose read failed with err may be saved afresh: only when the damage was moved
// aside, so the save overwrites nothing.
bool SaveAllowedAfter(const Error& err, const std::string& path);

}  // namespace veltrane::paths

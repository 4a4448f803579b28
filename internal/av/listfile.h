// The engine's small JSON list files (allow.json, the quarantine index): read whole, written whole
// through "<name>.tmp" and a rename. Heavy (base/json_record.h): include it from .cpp files only.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"

namespace veltrane::av {

// A missing file is an empty list. A damaged one is moved aside as "<name>.damaged-<time>" and
// logged, so no later save can overwrite what it still holds, and reported with Errc::kCorrupt.
template <class T>
Result<std::vector<T>> readListFile(const std::string& path) {
  std::vector<T> list;
  auto found = paths::ReadStored(path, "av 列表文件", [&](std::string_view b) { return json::Decode(b, list); });
  if (!found) return Fail(found.error());
  return list;
}

// The list to change and save: after damage was moved aside a fresh list overwrites nothing; a
// damaged file that could not be moved aside is not saved over.
template <class T>
Result<std::vector<T>> readListFileForUpdate(const std::string& path) {
  auto list = readListFile<T>(path);
  if (list || !paths::SaveAllowedAfter(list.error(), path)) return list;
  return std::vector<T>{};
}

template <class T>
Status writeListFile(const std::string& path, const std::vector<T>& list) {
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(path, *body, 0644);
}

}  // namespace veltrane::av

// The engine's small JSON list files (allow.json, the quarantine index): read whole, written whole
// through "<name>.tmp" and a rename. Heavy (base/json_record.h): include it from .cpp files only.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.h"
#include "internal/paths/stored_list.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

template <class T>
Status writeListFile(const std::string& path, const std::vector<T>& list) {
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(path, *body, 0644);
}

// A missing file is an empty list. A damaged one is kept aside as "<name>.damaged-<time>" and what
// could be read of it saved afresh (paths::ReadStoredList); the kept copy is named by
// paths::DamagedNotice. Fails only when nothing may be saved over the file.
template <class T>
Result<std::vector<T>> readListFile(const std::string& path) {
  auto read = paths::ReadStoredList<T>(path, "av 列表文件", [&](const std::vector<T>& l) { return writeListFile(path, l); });
  if (!read.state) return Fail(read.state.error());
  return std::move(read.items);
}

// The list to change and save: the same read, which never hands out a list that would overwrite
// damage.
template <class T>
Result<std::vector<T>> readListFileForUpdate(const std::string& path) {
  return readListFile<T>(path);
}

}  // namespace veltrane::av::engine

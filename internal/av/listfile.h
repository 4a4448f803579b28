// The engine's small JSON list files (allow.json, the quarantine index): read whole, written whole
// through "<name>.tmp" and a rename. Heavy (base/json_record.h): include it from .cpp files only.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.h"
#include "platform/fs.h"

namespace veltrane::av {

// Empty when the file is missing or does not decode.
template <class T>
std::vector<T> readListFile(const std::string& path) {
  std::vector<T> list;
  auto body = platform::fs::ReadFile(path);
  if (!body || !json::Decode(*body, list)) return {};
  return list;
}

template <class T>
Status writeListFile(const std::string& path, const std::vector<T>& list) {
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(path, *body, 0644);
}

}  // namespace veltrane::av

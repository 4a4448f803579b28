// The engine's small JSON list files (allow.json, the quarantine index): read whole, written whole
// through "<name>.tmp" and a rename. Heavy (base/json_record.h): include it from .cpp files only.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/time.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace veltrane::av {

// A missing file is an empty list. A damaged one is moved aside as "<name>.damaged-<time>" and
// logged, so no later save can overwrite what it still holds, and reported with Errc::kCorrupt.
template <class T>
Result<std::vector<T>> readListFile(const std::string& path) {
  std::vector<T> list;
  auto body = platform::fs::ReadFile(path);
  if (!body) {
    if (body.error().Is(Errc::kNotFound)) return list;
    return Fail(body.error());
  }
  if (json::Decode(*body, list)) return list;
  std::string aside = path + ".damaged-" + Format(clock::Now().Local(), "20060102-150405.000");
  std::string name = winpath::Base(path);
  if (auto s = platform::fs::Rename(path, aside); !s) {
    log::Printf("av 列表文件 {} 已损坏，且无法移开：{}", path, s.error().text());
    return Fail(fmt::format("{} 已损坏，无法读取；原文件保持不动", name), Errc::kCorrupt);
  }
  log::Printf("av 列表文件 {} 已损坏，已移到 {}", path, aside);
  return Fail(fmt::format("{} 已损坏，已另存为 {}，请修复后放回", name, winpath::Base(aside)), Errc::kCorrupt);
}

// The list to change and save: after damage was moved aside a fresh list overwrites nothing; a
// damaged file that could not be moved aside is not saved over.
template <class T>
Result<std::vector<T>> readListFileForUpdate(const std::string& path) {
  auto list = readListFile<T>(path);
  if (list || !list.error().Is(Errc::kCorrupt) || platform::fs::Exists(path)) return list;
  return std::vector<T>{};
}

template <class T>
Status writeListFile(const std::string& path, const std::vector<T>& list) {
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(path, *body, 0644);
}

}  // namespace veltrane::av

#include "internal/paths/stored.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace veltrane::paths {

Result<bool> ReadStored(const std::string& path, std::string_view tag,
                        const std::function<Status(std::string_view bytes)>& decode, size_t maxBytes) {
  auto body = platform::fs::ReadFile(path, maxBytes);
  if (!body) {
    if (body.error().Is(Errc::kNotFound)) return false;
    return Fail(body.error());
  }
  if (decode(*body)) return true;
  std::string aside = path + ".damaged-" + Format(clock::Now().Local(), "20060102-150405.000");
  std::string name = winpath::Base(path);
  if (auto s = platform::fs::Rename(path, aside); !s) {
    log::Printf("{} {} 已损坏，且无法移开：{}", tag, path, s.error().text());
    return Fail(fmt::format("{} 已损坏，无法读取；原文件保持不动", name), Errc::kCorrupt);
  }
  log::Printf("{} {} 已损坏，已移到 {}", tag, path, aside);
  return Fail(fmt::format("{} 已损坏，已另存为 {}，请修复后放回", name, winpath::Base(aside)), Errc::kCorrupt);
}

bool SaveAllowedAfter(const Error& err, const std::string& path) {
  return err.Is(Errc::kCorrupt) && !platform::fs::Exists(path);
}

}  // namespace veltrane::paths

/*
 * Reads files of user data so that damage is not mistaken for emptiness. ReadStored renames a file
 * that does not decode to a time-stamped sibling, and SaveAllowedAfter then tells a caller whether
 * the original path is free to be written. ReadStoredLines builds on both, collecting lines while
 * it decodes and writing the good ones back once the damaged file has moved. Nothing is remembered
 * between calls: the copies are found again by file name, so KeptCopyTexts and DamagedNotice
 * depend on the marker ReadStored puts there.
 */
#include "internal/paths/stored.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/filetext.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace veltrane::paths {

namespace {

constexpr std::string_view kAside = ".damaged-";

}  // namespace

Result<bool> ReadStored(const std::string& path, std::string_view tag,
                        const std::function<Status(std::string_view text)>& decode, size_t maxBytes) {
  auto body = platform::fs::ReadFile(path, maxBytes);
  if (!body) {
    // Only a missing file counts as empty. Another read error is passed on with the file left in
    // place, since its text was never seen and may be whole.
    if (body.error().Is(Errc::kNotFound)) return false;
    return Fail(body.error());
  }
  if (decode(text::FileText(*body))) return true;
  // The stamp runs from year to millisecond in fixed width, as in
  // "list.json.damaged-20261215-164503.000", so sorting copies by name sorts them by time.
  std::string aside = path + std::string(kAside) + Format(clock::Now().Local(), "20060102-150405.000");
  std::string name = winpath::Base(path);
  if (auto s = platform::fs::Rename(path, aside); !s) {
    log::Printf("{} {} 已损坏，且无法移开：{}", tag, path, s.error().text());
    return Fail(fmt::format("{} 已损坏，无法读取；原文件保持不动", name), Errc::kCorrupt);
  }
  log::Printf("{} {} 已损坏，已移到 {}", tag, path, aside);
  return Fail(fmt::format("{} 已损坏，已另存为 {}", name, winpath::Base(aside)), Errc::kCorrupt);
}

bool SaveAllowedAfter(const Error& err, const std::string& path) {
  // ReadStored gives kCorrupt whether or not the rename worked; the path being empty is what tells
  // the two apart.
  return err.Is(Errc::kCorrupt) && !platform::fs::Exists(path);
}

StoredLines ReadStoredLines(const std::string& path, std::string_view tag,
                            const std::function<bool(std::string_view line)>& take, int mode) {
  StoredLines out;
  auto found = ReadStored(path, tag, [&](std::string_view text) -> Status {
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (text::TrimSpace(line).empty()) continue;
      if (take(line)) {
        out.lines.emplace_back(line);
      } else {
        out.bad++;
      }
    }
    // Failing only after the last line lets good lines behind a bad one be collected too.
    if (out.bad > 0) return Fail(std::string("damaged"), Errc::kCorrupt);
    return Ok();
  });
  if (found) {
    out.found = *found;
    return out;
  }
  // Damage still counts as found; a file that could not be read does not.
  out.found = found.error().Is(Errc::kCorrupt);
  if (!SaveAllowedAfter(found.error(), path)) {
    out.state = Fail(found.error());
    return out;
  }
  std::string body;
  // Blank lines and CRs are not restored: "1\n\nx2\n3\n4" with x2 refused becomes "1\n3\n4\n".
  for (const std::string& l : out.lines) body += l + '\n';
  if (Status s = platform::fs::WriteFileAtomic(path, body, mode); !s) out.state = s;
  return out;
}

std::vector<std::string> KeptCopyTexts(const std::string& path) {
  std::vector<std::string> names, out;
  std::string prefix = winpath::Base(path) + std::string(kAside);
  for (const auto& e : platform::fs::List(winpath::Dir(path)).value_or(std::vector<platform::fs::Info>{})) {
    if (e.IsFile() && e.name.starts_with(prefix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    auto body = platform::fs::ReadFile(winpath::Join(winpath::Dir(path), n), 1 << 20);
    if (body) out.push_back(text::FileText(*body));
  }
  return out;
}

std::string LostRecordsText(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return fmt::format("读不出、只在副本里的 {} 条：{}。", names.size(), fmt::join(names, "、"));
}

std::optional<std::string> DamagedNotice(const std::string& dir, const std::function<bool(std::string_view name)>& which) {
  auto entries = platform::fs::List(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names, copies;
  for (const auto& e : *entries) {
    // The stored name is what precedes the first marker; an entry that begins with the marker has
    // no such name and is skipped.
    size_t at = e.name.find(kAside);
    if (!e.IsFile() || at == 0 || at == std::string::npos || !which(std::string_view(e.name).substr(0, at))) continue;
    copies.push_back(e.name);
    std::string name = e.name.substr(0, at);
    // Two copies of one file name it once, while copies lists both.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  if (copies.empty()) return std::nullopt;
  if (copies.size() == 1) {
    return fmt::format("{} 已损坏，原文件原样留在 {}；能读出的记录照常列在下面，处理好后删掉这份副本，这条提示就不再出现。",
                       names[0], winpath::Join(dir, copies[0]));
  }
  return fmt::format("{} 已损坏，原文件原样留在 {}（{}）；能读出的记录照常列在下面，处理好后删掉这些副本，这条提示就不再出现。",
                     fmt::join(names, "、"), dir, fmt::join(copies, "、"));
}

std::optional<std::string> DamagedNotice(const std::string& path) {
  std::string base = winpath::Base(path);
  return DamagedNotice(winpath::Dir(path), [&](std::string_view name) { return winpath::EqualFold(name, base); });
}

}  // namespace veltrane::paths

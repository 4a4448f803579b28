/*
 * Keeps the list of trusted paths in a JSON file and answers whether a path is covered by it.
 * Every call loads the file again; adding and removing hold one mutex from the load to the save,
 * so two changes at once cannot lose each other. Allowed takes a copy of the list under that mutex
 * and matches outside it.
 */
#include "internal/av/allow.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/av/engine.h"
#include "internal/av/listfile.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av {

VELTRANE_JSON(AllowEntry, path, note, dir, time)

namespace {

// Not recursive: code that holds it must use the Locked functions, as AllowList would lock again.
std::mutex& allowMu() {
  static std::mutex mu;
  return mu;
}

// filepath.Abs: a relative path is taken from the working folder, as the machine sees it.
Result<std::string> absPath(const std::string& p) {
  if (winpath::IsAbs(p)) return winpath::Clean(p);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  std::optional<std::string> win;
  if (!ec) win = platform::WindowsPath(here.string());
  if (!win) return Fail("路径不存在：" + p, Errc::kNotFound);
  return winpath::Join(*win, p);
}

}  // namespace

std::string allowFile() { return winpath::Join(DataDir(), "allow.json"); }

std::vector<AllowEntry> loadAllowLocked() { return readListFile<AllowEntry>(allowFile()); }

Status saveAllowLocked(const std::vector<AllowEntry>& list) { return writeListFile(allowFile(), list); }

std::vector<AllowEntry> AllowList() {
  std::lock_guard lock(allowMu());
  return loadAllowLocked();
}

Result<AllowEntry> AllowAdd(std::string_view path, std::string_view note) {
  std::string p(text::TrimSpace(path));
  if (p.empty()) return Fail("路径不能为空", Errc::kInvalid);
  auto info = platform::fs::Stat(p);
  if (!info) return Fail("路径不存在：" + p, Errc::kNotFound);
  auto abs = absPath(p);
  if (!abs) return Fail(abs.error());
  // Whether it is a folder is recorded now and not looked up again when matching.
  AllowEntry e{*abs, std::string(note), info->IsDir(), clock::Now()};
  std::lock_guard lock(allowMu());
  std::vector<AllowEntry> list = loadAllowLocked();
  for (const AllowEntry& x : list) {
    // Compared after the path was made absolute, so a relative spelling of a listed path is a
    // duplicate too.
    if (text::EqualFold(x.path, e.path)) return Fail("这个路径已经在白名单里了", Errc::kExists);
  }
  list.push_back(e);
  if (auto s = saveAllowLocked(list); !s) return Fail(s.error());
  return e;
}

Status AllowRemove(std::string_view path) {
  std::lock_guard lock(allowMu());
  std::vector<AllowEntry> list = loadAllowLocked();
  size_t before = list.size();
  // The path is compared as given, without trimming or cleaning, so it has to be spelled as the
  // list holds it.
  std::erase_if(list, [&](const AllowEntry& x) { return text::EqualFold(x.path, path); });
  if (list.size() == before) return Fail("白名单里没有这个路径", Errc::kNotFound);
  return saveAllowLocked(list);
}

bool Allowed(std::string_view path) {
  std::vector<AllowEntry> list = AllowList();
  if (list.empty()) return false;
  std::string p = text::ToLower(winpath::Clean(path));
  return std::any_of(list.begin(), list.end(), [&](const AllowEntry& e) {
    std::string listed = text::ToLower(winpath::Clean(e.path));
    if (p == listed) return true;
    // A drive root already ends in its separator.
    if (!listed.ends_with('\\')) listed += '\\';
    // The added separator keeps the match to whole names: with folder "c:\tools" listed,
    // "c:\tools\x.exe" is covered and "c:\toolsbox" is not. An entry added as a file covers only
    // itself.
    return e.dir && p.starts_with(listed);
  });
}

}  // namespace veltrane::av

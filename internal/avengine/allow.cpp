/*
 * Keeps the user's trusted files and folders in allow.json and answers whether a path is covered
 * by them. Adding and removing hold allowMu from the read to the write, so two changes cannot
 * overwrite each other. Allowed goes through a cached copy that is read again when the file's
 * identity, size or modification time differs, so the writers need not touch the cache. Where both
 * locks are needed, the cache's is taken first and allowMu inside AllowList.
 */
#include "internal/avengine/allow.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/listfile.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av::engine {

VELTRANE_JSON(AllowEntry, path, note, dir, time)

namespace {

Mutex& allowMu() {
  static Mutex mu;
  return mu;
}

// filepath.Abs: a relative path is taken from the working folder, as the machine sees it.
Result<std::string> absPath(const std::string& p) {
  if (winpath::IsAbs(p)) return winpath::Clean(p);
  // The error_code form does not throw; a working folder that is unknown, or has no Windows path,
  // is reported below as a missing path.
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  std::optional<std::string> win;
  if (!ec) win = platform::WindowsPath(here.string());
  if (!win) return Fail("路径不存在：" + p, Errc::kNotFound);
  return winpath::Join(*win, p);
}

}  // namespace

std::string allowFile() { return winpath::Join(DataDir(), "allow.json"); }

namespace {

// allowMu serialises every read-modify-write of allow.json.
Result<std::vector<AllowEntry>> loadAllowLocked() REQUIRES(allowMu()) {
  return readListFile<AllowEntry>(allowFile());
}
Result<std::vector<AllowEntry>> allowForUpdateLocked() REQUIRES(allowMu()) {
  return readListFileForUpdate<AllowEntry>(allowFile());
}
Status saveAllowLocked(const std::vector<AllowEntry>& list) REQUIRES(allowMu()) {
  return writeListFile(allowFile(), list);
}

}  // namespace

Result<std::vector<AllowEntry>> AllowList() {
  MutexLock lock(allowMu());
  return loadAllowLocked();
}

std::optional<std::string> AllowDamage() { return paths::ListDamagedNotice<AllowEntry>(allowFile(), "path"); }

Result<AllowEntry> AllowAdd(std::string_view path, std::string_view note) {
  std::string p(text::TrimSpace(path));
  if (p.empty()) return Fail("路径不能为空", Errc::kInvalid);
  // The entry's kind is fixed here: IsDir at this moment decides later whether it covers a tree or
  // one file.
  auto info = platform::fs::Stat(p);
  if (!info) return Fail("路径不存在：" + p, Errc::kNotFound);
  auto abs = absPath(p);
  if (!abs) return Fail(abs.error());
  AllowEntry e{*abs, std::string(note), info->IsDir(), clock::Now()};
  MutexLock lock(allowMu());
  auto list = allowForUpdateLocked();
  if (!list) return Fail(list.error());
  for (const AllowEntry& x : *list) {
    // Compared after cleaning, so c:\tools is refused while C:\Tools is listed.
    if (winpath::EqualFold(x.path, e.path)) return Fail("这个路径已经在白名单里了", Errc::kExists);
  }
  list->push_back(e);
  if (auto s = saveAllowLocked(*list); !s) return Fail(s.error());
  return e;
}

Status AllowRemove(std::string_view path) {
  MutexLock lock(allowMu());
  auto list = allowForUpdateLocked();
  if (!list) return Fail(list.error());
  size_t before = list->size();
  // path is matched as given, ignoring case only, so it has to be in the cleaned form that
  // AllowList returns.
  std::erase_if(*list, [&](const AllowEntry& x) { return winpath::EqualFold(x.path, path); });
  if (list->size() == before) {
    if (paths::UnreadableHas<AllowEntry>(allowFile(), "path", path)) return Fail("这条记录已损坏，只留在副本里，没有移除", Errc::kInvalid);
    return Fail("白名单里没有这个路径", Errc::kNotFound);
  }
  return saveAllowLocked(*list);
}

namespace {

// The parsed list, kept while allow.json is the same file with the same size and modification
// time: a scan asks for every file it looks at.
struct AllowCache {
  Mutex mu;
  bool valid GUARDED_BY(mu) = false;
  platform::fs::Info file GUARDED_BY(mu);  // identity, size and time of the file the list came from
  std::vector<AllowEntry> list GUARDED_BY(mu);
};

AllowCache& allowCache() {
  static AllowCache c;
  return c;
}

std::vector<AllowEntry> cachedAllowList() {
  // Taken before the read: if the file changes in between, the kept stamp is already out of date
  // and the next call reads again.
  auto st = platform::fs::Stat(allowFile());
  AllowCache& c = allowCache();
  MutexLock lk(c.mu);
  if (!st) {
    c.valid = false;
    return {};
  }
  if (c.valid && c.file.SameFile(*st) && c.file.size == st->size && c.file.mtime == st->mtime) return c.list;
  auto list = AllowList();
  c.list = list ? std::move(*list) : std::vector<AllowEntry>{};  // an unreadable file, logged and left in place
  // A failed read allows nothing and is not kept, so the next call tries again.
  c.valid = list.has_value();
  c.file = *st;
  return c.list;
}

}  // namespace

bool Allowed(std::string_view path) {
  std::vector<AllowEntry> list = cachedAllowList();
  return std::any_of(list.begin(), list.end(), [&](const AllowEntry& e) {
    // D:\Work as a folder covers d:\work\a\b.exe but not D:\Workshop\x.exe; a file entry covers
    // itself alone.
    return e.dir ? winpath::IsUnder(path, e.path) : winpath::EqualFold(path, e.path);
  });
}

void resetAllowCacheForTest() {
  MutexLock lk(allowCache().mu);
  allowCache().valid = false;
}

}  // namespace veltrane::av::engine

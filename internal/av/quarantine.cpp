#include "internal/av/quarantine.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/winpath.h"
#include "internal/av/engine.h"
#include "internal/av/listfile.h"
#include "internal/av/own.h"
#include "platform/fs.h"

namespace veltrane::av {

VELTRANE_JSON(QEntry, id, name, original, size, sha256, level, rule, time, store)

namespace {

constexpr std::string_view kNoEntry = "隔离区里没有这条记录";
constexpr std::string_view kTargetExists = "原位置已经有同名文件，先处理掉再还原";
// Stored files are data, never programs, and only this user's.
constexpr int kStoreMode = 0600;
constexpr size_t kCopyChunk = 1 << 20;
constexpr int kClaimTries = 1000;

std::mutex& qMu() {
  static std::mutex mu;
  return mu;
}

struct idClock {
  std::mutex mu;
  int64_t last = 0;
};
idClock& ids() {
  static idClock c;
  return c;
}

// The quarantine moment in milliseconds, one past the last id when two fall in the same one.
std::string nextID() {
  std::lock_guard lock(ids().mu);
  int64_t ms = std::max(clock::Now().UnixMilli(), ids().last + 1);
  ids().last = ms;
  return fmt::format("q{}", ms);
}

struct hashed {
  std::string sha256;
  int64_t size = 0;
};

Result<hashed> hashWhole(std::string_view path) {
  auto f = platform::fs::OpenRead(path);
  if (!f) return Fail(f.error());
  hashed h;
  try {
    Digest d = Digest::SHA256();
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      auto n = f->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      d.Update(std::string_view(buf.data(), *n));
      h.size += static_cast<int64_t>(*n);
    }
    h.sha256 = d.HexFinal();
  } catch (const std::exception&) {
    return Fail("计算哈希失败");
  }
  return h;
}

// Copies from into a fresh hidden file beside the name it is meant for and returns its path; the
// caller renames it into place, which never replaces, so no existing file is ever truncated.
Result<std::string> copyToTemp(std::string_view from, std::string_view to, int mode) {
  static std::atomic<uint64_t> seq{0};
  std::string dir = winpath::Dir(to), base = winpath::Base(to);
  std::string tmp;
  do {
    tmp = winpath::Join(dir, fmt::format(".{}.{}.part", base, seq.fetch_add(1)));
  } while (platform::fs::Exists(tmp));
  auto src = platform::fs::OpenRead(from);
  if (!src) return Fail(src.error());
  auto copy = [&]() -> Status {
    if (auto s = platform::fs::AppendFile(tmp, "", mode); !s) return s;
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      auto n = src->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      if (auto s = platform::fs::AppendFile(tmp, std::string_view(buf.data(), *n), mode); !s) return s;
    }
  };
  if (auto s = copy(); !s) {
    (void)platform::fs::Remove(tmp);
    return Fail(s.error());
  }
  return tmp;
}

Status placeTemp(const std::string& tmp, std::string_view to) {
  auto s = platform::fs::Rename(tmp, to);
  if (!s) (void)platform::fs::Remove(tmp);
  return s;
}

// The stored file of an entry, when its name is a plain name inside the quarantine folder: the
// index is a file on disk, and a name with separators would reach outside.
std::optional<std::string> storePath(const QEntry& e) {
  if (e.store.empty() || e.store == "." || e.store == ".." ||
      e.store.find_first_of("\\/:") != std::string::npos) {
    return std::nullopt;
  }
  return winpath::Join(qDir(), e.store);
}

Result<QEntry> findEntry(std::string_view id) {
  std::lock_guard lock(qMu());
  auto list = loadIndexLocked();
  if (!list) return Fail(list.error());
  for (QEntry& e : *list) {
    if (e.id == id) return std::move(e);
  }
  return Fail(std::string(kNoEntry), Errc::kNotFound);
}

// The index to change and save (order does not matter there).
Result<std::vector<QEntry>> indexForUpdateLocked() { return readListFileForUpdate<QEntry>(qIndex()); }

Status dropEntry(std::string_view id) {
  std::lock_guard lock(qMu());
  auto list = indexForUpdateLocked();
  if (!list) return Fail(list.error());
  std::erase_if(*list, [&](const QEntry& e) { return e.id == id; });
  return saveIndexLocked(*list);
}

Error putBack(const std::string& stored, std::string_view path, Error err);

// Moves the file into the quarantine folder under a store name nobody holds yet: a rename when the
// folder is on the same volume, else a copy that is renamed into place. On success the source is
// gone; when a copied source cannot be removed, the copy stays and the error is returned.
Result<std::string> storeFile(std::string_view path) {
  std::string dir = qDir();
  std::optional<std::string> tmp;  // set once the rename gave way to a copy
  std::string id;
  for (int i = 0;; ++i) {
    id = nextID();
    std::string dest = winpath::Join(dir, id + ".bin");
    auto s = platform::fs::Rename(tmp ? *tmp : std::string(path), dest);
    if (s) break;
    if (!tmp && s.error().Is(Errc::kCrossDevice)) {
      auto copied = copyToTemp(path, winpath::Join(dir, "incoming"), kStoreMode);
      if (!copied) return Fail(copied.error());
      tmp = *copied;
      continue;
    }
    if (!s.error().Is(Errc::kExists) || i + 1 == kClaimTries) {
      if (tmp) (void)platform::fs::Remove(*tmp);
      return Fail(s.error());
    }
  }
  std::string stored = winpath::Join(dir, id + ".bin");
  if (auto s = platform::fs::Chmod(stored, kStoreMode); !s) {
    if (!tmp) return Fail(putBack(stored, path, s.error()));
    (void)platform::fs::Remove(stored);
    return Fail(s.error());
  }
  if (tmp) {
    if (auto s = platform::fs::Remove(path); !s) return Fail(s.error());
  }
  return id;
}

// Puts a stored file back after a later step failed; the first error is the one reported.
Error putBack(const std::string& stored, std::string_view path, Error err) {
  if (auto s = moveFile(stored, path); !s) log::Printf("av 隔离回滚失败：{}", s.error().text());
  return err;
}

}  // namespace

std::string qDir() {
  std::string d = winpath::Join(DataDir(), "quarantine");
  (void)platform::fs::MkdirAll(d, 0755);
  return d;
}

std::string qIndex() { return winpath::Join(qDir(), "index.json"); }

Result<std::vector<QEntry>> loadIndexLocked() {
  auto list = readListFile<QEntry>(qIndex());
  if (!list) return list;
  std::stable_sort(list->begin(), list->end(), [](const QEntry& a, const QEntry& b) { return a.time > b.time; });
  return list;
}

Status saveIndexLocked(const std::vector<QEntry>& list) { return writeListFile(qIndex(), list); }

Result<std::vector<QEntry>> QuarantineList() {
  std::lock_guard lock(qMu());
  return loadIndexLocked();
}

Result<QEntry> Quarantine(std::string_view path, std::string_view rule, std::string_view level) {
  auto info = platform::fs::Lstat(path);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail("目录不能直接隔离", Errc::kInvalid);
  // Moving a link would leave its target, the file that was judged, where it is.
  if (info->IsLink()) return Fail("链接不能直接隔离：它指向的文件仍会留在原处", Errc::kInvalid);
  if (!info->IsFile()) return Fail("只能隔离普通文件", Errc::kInvalid);

  auto id = storeFile(path);
  if (!id) return Fail(id.error());
  QEntry e{.id = *id, .name = winpath::Base(path), .original = std::string(path), .level = std::string(level),
           .rule = std::string(rule), .time = clock::Now(), .store = *id + ".bin"};
  std::string stored = winpath::Join(qDir(), e.store);
  // What is recorded is what is stored.
  auto h = hashWhole(stored);
  if (!h) return Fail(putBack(stored, path, h.error()));
  e.sha256 = h->sha256;
  e.size = h->size;
  {
    std::lock_guard lock(qMu());
    auto list = indexForUpdateLocked();
    if (!list) return Fail(putBack(stored, path, list.error()));
    list->push_back(e);
    if (auto s = saveIndexLocked(*list); !s) return Fail(putBack(stored, path, s.error()));
  }
  std::string conf = level == "malware" ? "high" : "medium";
  if (auto s = AddOwnSignature("", e.sha256, e.size, e.name, {"quarantine", conf}); !s) {
    log::Printf("av 隔离特征写自有库失败：{}", s.error().text());
  }
  return e;
}

Result<std::string> Restore(std::string_view id) {
  auto e = findEntry(id);
  if (!e) return Fail(e.error());
  auto stored = storePath(*e);
  if (!stored || !platform::fs::Exists(*stored)) return Fail("隔离文件已丢失，无法还原", Errc::kNotFound);
  if (platform::fs::Exists(e->original)) return Fail(std::string(kTargetExists), Errc::kExists);
  if (auto s = platform::fs::MkdirAll(winpath::Dir(e->original), 0755); !s) return Fail(s.error());
  if (auto s = moveFile(*stored, e->original); !s) {
    if (s.error().Is(Errc::kExists)) return Fail(std::string(kTargetExists), Errc::kExists);
    return Fail(s.error());
  }
  if (auto s = dropEntry(id); !s) return Fail(s.error());
  return e->original;
}

Status Delete(std::string_view id) {
  auto e = findEntry(id);
  if (!e) return Fail(e.error());
  if (auto stored = storePath(*e)) {
    if (auto s = platform::fs::Remove(*stored); !s && !s.error().Is(Errc::kNotFound)) return s;
  }
  return dropEntry(id);
}

Status moveFile(std::string_view from, std::string_view to) {
  auto r = platform::fs::Rename(from, to);
  if (r || r.error().Is(Errc::kExists)) return r;
  auto tmp = copyToTemp(from, to, 0666);
  if (!tmp) return Fail(tmp.error());
  if (auto s = placeTemp(*tmp, to); !s) return s;
  return platform::fs::Remove(from);
}

Result<std::string> fileSHA256(std::string_view path) {
  auto h = hashWhole(path);
  if (!h) return Fail(h.error());
  return h->sha256;
}

void resetQuarantineForTest() {
  std::lock_guard lock(ids().mu);
  ids().last = 0;
}

}  // namespace veltrane::av

#include "internal/avquarantine/quarantine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/listfile.h"
#include "internal/avengine/own.h"
#include "internal/paths/stored.h"
#include "platform/fileattr.h"
#include "platform/fs.h"
#include "platform/holders.h"
#include "platform/place.h"

namespace veltrane::av::quarantine {

namespace place = platform::place;

VELTRANE_JSON(QEntry, id, name, original, size, sha256, level, rule, time, store, mode, uid, gid, mtime, atime)

// The record a move writes before its first byte moves: the entry as it will be (no digest yet)
// and how far the move got ("move": on its way; "stored": in the store, the source gone).
struct QIntent {
  QEntry entry;
  std::string phase;
};
VELTRANE_JSON(QIntent, entry, phase)

namespace {

constexpr std::string_view kNoEntry = "隔离区里没有这条记录";
constexpr std::string_view kTargetExists = "原位置已经有同名文件，先处理掉再还原";
// A file another program writes (or wrote while it was copied) stays where it is: what is stored
// must be what is recorded.
constexpr std::string_view kBeingWritten = "文件正被其他程序写入，没有隔离";
// Stored files are data, never programs, and only this user's.
constexpr int kStoreMode = 0600;
constexpr size_t kCopyChunk = 1 << 20;
constexpr int kClaimTries = 1000;

Mutex& qMu() {
  static Mutex mu;
  return mu;
}

// Newest first; empty when the index is missing. A damaged index is kept aside and what could be
// read of it saved afresh (see readListFile); it fails only when the index cannot be read or its
// damage not moved aside.
Result<std::vector<QEntry>> loadIndexLocked() REQUIRES(qMu());
Status saveIndexLocked(const std::vector<QEntry>& list) REQUIRES(qMu());

struct idClock {
  Mutex mu;
  int64_t last GUARDED_BY(mu) = 0;
};
idClock& ids() {
  static idClock c;
  return c;
}

// The quarantine moment in milliseconds, one past the last id when two fall in the same one.
std::string nextID() {
  MutexLock lock(ids().mu);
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
  MutexLock lock(qMu());
  auto list = loadIndexLocked();
  if (!list) return Fail(list.error());
  for (QEntry& e : *list) {
    if (e.id == id) return std::move(e);
  }
  return Fail(std::string(kNoEntry), Errc::kNotFound);
}

// The index to change and save (order does not matter there).
Result<std::vector<QEntry>> indexForUpdateLocked() { return engine::readListFileForUpdate<QEntry>(qIndex()); }

Status dropEntry(std::string_view id) {
  MutexLock lock(qMu());
  auto list = indexForUpdateLocked();
  if (!list) return Fail(list.error());
  std::erase_if(*list, [&](const QEntry& e) { return e.id == id; });
  return saveIndexLocked(*list);
}

Error putBack(const std::string& stored, std::string_view path, std::string_view id, Error err);

Error moveFailed(Error err) {
  if (place::WrittenByOther(err)) return Error(std::string(kBeingWritten), Errc::kInUse);
  return err;
}

std::string intentPath(std::string_view id) { return winpath::Join(qDir(), std::string(id) + ".intent"); }

// Synced before the step it announces: a crash after it finds the record.
Status writeIntent(const QEntry& e, std::string_view phase) {
  auto body = json::EncodeIndent(QIntent{e, std::string(phase)});
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(intentPath(e.id), *body, 0600);
}

void dropIntent(std::string_view id) { (void)platform::fs::Remove(intentPath(id)); }

// Moves the judged file into the quarantine folder under a store name nobody holds yet: a rename
// when the folder is on the same volume, else a copy renamed into place and the source removed
// (platform/place). A file with other names is always copied: the store's mode then changes the copy
// only, never the file those names show, and only the name judged goes. The intent for each name is
// on disk before the move is tried. On success the source is gone and e carries the id.
Status storeFile(const place::Answer& src, QEntry& e) {
  std::string dir = qDir();
  for (int i = 0;; ++i) {
    e.id = nextID();
    e.store = e.id + ".bin";
    std::string dest = winpath::Join(dir, e.store);
    // Another copy of the engine may be using this id.
    if (platform::fs::Exists(intentPath(e.id)) || platform::fs::Exists(dest)) {
      if (i + 1 == kClaimTries) return Fail(std::string("隔离区编号用尽"));
      continue;
    }
    if (auto s = writeIntent(e, "move"); !s) return Fail(s.error());
    place::Answer into = place::HoldNew(dest);
    Status s = into.allowed ? place::Move(src, into, {.ownInode = true}) : Status(Fail(into.reason, Errc::kAccessDenied));
    if (s) break;
    dropIntent(e.id);
    if (!s.error().Is(Errc::kExists) || i + 1 == kClaimTries) return Fail(moveFailed(s.error()));
  }
  std::string stored = winpath::Join(dir, e.store);
  if (auto s = platform::fs::Chmod(stored, kStoreMode); !s) return Fail(putBack(stored, e.original, e.id, s.error()));
  if (auto s = writeIntent(e, "stored"); !s) return Fail(putBack(stored, e.original, e.id, s.error()));
  return Ok();
}

// Moves a stored file to the place it came from, judged as a restore destination with every
// folder on the way resolved, never replacing; the real place it landed in. giveBack: a quarantine
// undone, which puts the file back even while a writer holds it (the one that made it fail).
Result<std::string> moveBack(const std::string& stored, const std::string& original, bool giveBack) {
  auto judged = place::Ask(original, place::Purpose::kRestoreInto);
  if (!judged.allowed) return Fail("原位置受保护，没还原：" + judged.reason, Errc::kAccessDenied);
  if (judged.exists) return Fail(std::string(kTargetExists), Errc::kExists);
  if (auto s = platform::fs::MkdirAll(winpath::Dir(judged.real), 0755); !s) return Fail(s.error());
  // Asked again once the folders exist: one made or swapped meanwhile is judged as it now lies.
  auto held = place::Ask(original, place::Purpose::kRestoreInto);
  if (!held.allowed || !winpath::EqualFold(held.real, judged.real)) {
    return Fail(held.allowed ? std::string("原位置在检查之后被更换，没还原") : "原位置受保护，没还原：" + held.reason,
                Errc::kInvalid);
  }
  place::Answer from = place::HoldNew(stored);
  if (!from.allowed || !from.exists) return Fail("隔离文件已丢失，无法还原", Errc::kNotFound);
  if (auto s = place::Move(from, held, {.evenIfHeld = giveBack}); !s) {
    if (s.error().Is(Errc::kExists)) return Fail(std::string(kTargetExists), Errc::kExists);
    return Fail(s.error());
  }
  return held.real;
}

// Puts a stored file back after a later step failed; the first error is the one reported. The
// intent goes only once the file is back: until then it is what start-up recovers from.
Error putBack(const std::string& stored, std::string_view path, std::string_view id, Error err) {
  if (auto s = moveBack(stored, std::string(path), true); !s) {
    log::Printf("av 隔离回滚失败：{}", s.error().text());
    return err;
  }
  dropIntent(id);
  return err;
}

// The attributes a restore gives back, as the entry keeps them.
void keepAttrs(QEntry& e, const platform::fs::Attrs& a) {
  e.mode = a.mode;
  e.uid = a.uid;
  e.gid = a.gid;
  e.mtime = Time::FromUnixNano(a.mtimeNs);
  e.atime = Time::FromUnixNano(a.atimeNs);
}

Status giveBackAttrs(const QEntry& e, const std::string& path) {
  if (e.mode == 0) return platform::fs::Chmod(path, 0644);  // recorded before attributes were kept
  platform::fs::Attrs a{.mode = static_cast<uint32_t>(e.mode),
                        .uid = static_cast<uint32_t>(e.uid),
                        .gid = static_cast<uint32_t>(e.gid),
                        .mtimeNs = e.mtime.UnixNano(),
                        .atimeNs = e.atime.UnixNano()};
  return platform::fs::SetAttrs(path, a);
}

// The digest and size of the stored file, added to the index; the caller holds no lock. What is
// hashed is what stays stored: the file is the same before and after, and nobody can write it then.
Status addToIndex(QEntry& e) {
  std::string stored = winpath::Join(qDir(), e.store);
  auto before = platform::fs::Lstat(stored);
  if (!before) return Fail(before.error());
  auto h = hashWhole(stored);
  if (!h) return Fail(h.error());
  auto writers = platform::fs::WritersOf(stored);
  auto after = platform::fs::Lstat(stored);
  if (!writers || !after) return Fail(!writers ? writers.error() : after.error());
  if (!writers->empty() || !after->SameFile(*before) || after->size != before->size || after->mtime != before->mtime ||
      after->size != h->size) {
    return Fail(std::string(kBeingWritten), Errc::kInUse);
  }
  e.sha256 = h->sha256;
  e.size = h->size;
  MutexLock lock(qMu());
  auto list = indexForUpdateLocked();
  if (!list) return Fail(list.error());
  list->push_back(e);
  return saveIndexLocked(*list);
}

void teachOwnStore(const QEntry& e) {
  std::string conf = e.level == "malware" ? "high" : "medium";
  if (auto s = engine::AddOwnSignature("", e.sha256, e.size, e.name, {"quarantine", conf}); !s) {
    log::Printf("av 隔离特征写自有库失败：{}", s.error().text());
  }
}

}  // namespace

std::string qDir() {
  std::string d = winpath::Join(engine::DataDir(), "quarantine");
  (void)platform::fs::MkdirAll(d, 0755);
  return d;
}

std::string qIndex() { return winpath::Join(qDir(), "index.json"); }

namespace {

Result<std::vector<QEntry>> loadIndexLocked() {
  auto list = engine::readListFile<QEntry>(qIndex());
  if (!list) return list;
  std::stable_sort(list->begin(), list->end(), [](const QEntry& a, const QEntry& b) { return a.time > b.time; });
  return list;
}

Status saveIndexLocked(const std::vector<QEntry>& list) { return engine::writeListFile(qIndex(), list); }

int adoptStrays();

}  // namespace

Result<std::vector<QEntry>> QuarantineList() {
  {
    // The load is what finds a damaged index and keeps it aside.
    MutexLock lock(qMu());
    auto list = loadIndexLocked();
    if (!list || !QuarantineDamage()) return list;
  }
  // Entries a damaged index or intent held are known only by their stored files now.
  adoptStrays();
  MutexLock lock(qMu());
  return loadIndexLocked();
}

std::optional<std::string> QuarantineDamage() {
  auto notice = paths::DamagedNotice(qDir(), [](std::string_view name) { return name == "index.json" || name.ends_with(".intent"); });
  if (notice) *notice += paths::LostRecordsText(paths::UnreadableIn<QEntry>(qIndex(), "name"));
  return notice;
}

Result<QEntry> Quarantine(std::string_view path, std::string_view rule, std::string_view level) {
  auto info = platform::fs::Lstat(path);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail("目录不能直接隔离", Errc::kInvalid);
  // Moving a link would leave its target, the file that was judged, where it is.
  if (info->IsLink()) return Fail("链接不能直接隔离：它指向的文件仍会留在原处", Errc::kInvalid);
  if (!info->IsFile()) return Fail("只能隔离普通文件", Errc::kInvalid);
  // Where the file really lies decides, and that object is what moves.
  auto judged = place::Ask(path, place::Purpose::kQuarantine);
  if (!judged.allowed) return Fail(judged.reason, Errc::kAccessDenied);
  if (!judged.exists || !judged.info.IsFile()) return Fail("只能隔离普通文件", Errc::kInvalid);
  // No other act (a shred, say) may write the file while it is moved and hashed.
  auto claim = place::ClaimObject(judged);
  if (!claim) return Fail(claim.error());

  auto attrs = platform::fs::GetAttrs(judged.real);
  if (!attrs) return Fail(attrs.error());
  QEntry e{.name = winpath::Base(judged.real), .original = judged.real, .level = std::string(level),
           .rule = std::string(rule), .time = clock::Now()};
  keepAttrs(e, *attrs);
  if (auto s = storeFile(judged, e); !s) return Fail(s.error());
  std::string stored = winpath::Join(qDir(), e.store);
  // What is recorded is what is stored.
  if (auto s = addToIndex(e); !s) return Fail(putBack(stored, e.original, e.id, s.error()));
  dropIntent(e.id);
  teachOwnStore(e);
  return e;
}

Result<std::string> Restore(std::string_view id) {
  auto e = findEntry(id);
  if (!e) return Fail(e.error());
  auto stored = storePath(*e);
  if (!stored || !platform::fs::Exists(*stored)) return Fail("隔离文件已丢失，无法还原", Errc::kNotFound);
  if (e->original.empty()) return Fail("这条隔离记录没有原位置，无法还原", Errc::kInvalid);
  auto landed = moveBack(*stored, e->original, false);
  if (!landed) return Fail(landed.error());
  if (auto s = giveBackAttrs(*e, *landed); !s) log::Printf("av 还原文件属性失败：{}", s.error().text());
  if (auto s = dropEntry(id); !s) return Fail(s.error());
  return *landed;
}

Result<std::string> RestoreAndAllow(std::string_view id) {
  auto path = Restore(id);
  if (!path) return path;
  (void)engine::AllowAdd(*path, "隔离区还原后自动信任");
  actlog::Add("隔离区", "已还原并加入白名单：" + *path);
  return path;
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

namespace {

bool sameBytes(std::string_view a, std::string_view b) {
  auto ha = hashWhole(a), hb = hashWhole(b);
  return ha && hb && ha->size == hb->size && ha->sha256 == hb->sha256;
}

// One interrupted move, from its intent. Returns whether an entry was added.
bool recoverOne(const std::string& intentFile, const std::vector<QEntry>& index) {
  QIntent in;
  // A cut intent is kept aside: its stored file is then listed with an unknown origin.
  auto read = paths::ReadStored(intentFile, "av 隔离意图记录", [&](std::string_view b) -> Status {
    if (auto s = json::Decode(b, in); !s) return s;
    if (in.entry.id.empty() || !storePath(in.entry)) return Fail(std::string("no entry"), Errc::kCorrupt);
    return Ok();
  });
  if (!read || !*read) return false;
  QEntry& e = in.entry;
  std::string stored = *storePath(e);
  auto done = [&] { (void)platform::fs::Remove(intentFile); };
  if (std::any_of(index.begin(), index.end(), [&](const QEntry& x) { return x.id == e.id; })) {
    done();  // the move finished; only the intent's removal was lost
    return false;
  }
  if (!platform::fs::Exists(stored)) {
    done();  // nothing reached the store: the file never left its place
    return false;
  }
  // A copy from another drive whose source was not yet removed: the file is whole at its place.
  if (in.phase != "stored" && platform::fs::Exists(e.original) && sameBytes(stored, e.original)) {
    (void)platform::fs::Remove(stored);
    log::Printf("av 隔离中断：{} 仍在原处，已撤回隔离副本", e.original);
    done();
    return false;
  }
  if (auto s = addToIndex(e); !s) {
    log::Printf("av 隔离中断后补记失败（意图记录保留）：{}", s.error().text());
    return false;
  }
  teachOwnStore(e);
  log::Printf("av 隔离中断：{} 已在隔离区，已补记原位置 {}", e.store, e.original);
  done();
  return true;
}

}  // namespace

int RecoverQuarantine() {
  auto listed = platform::fs::List(qDir());
  if (!listed) return 0;
  std::vector<QEntry> index;
  {
    MutexLock lock(qMu());
    auto list = loadIndexLocked();
    // An index that could not be read stays as it is: nothing is adopted over it.
    if (!list) {
      log::Printf("av 隔离区索引读不了，跳过中断恢复：{}", list.error().text());
      return 0;
    }
    index = std::move(*list);
  }
  int added = 0;
  for (const auto& f : *listed) {
    if (!f.IsFile()) continue;
    std::string path = winpath::Join(qDir(), f.name);
    // A copy from another drive cut short: its source was never removed.
    if (f.name.starts_with(".") && f.name.ends_with(".part")) {
      (void)platform::fs::Remove(path);
    } else if (f.name.ends_with(".intent")) {
      if (recoverOne(path, index)) added++;
    }
  }
  return added + adoptStrays();
}

namespace {

// Stored files no entry and no intent names (a crash of an older build, a damaged index or
// intent): listed, origin unknown. Judged under qMu, where a move in progress always has its
// intent or its entry.
int adoptStrays() {
  auto listed = platform::fs::List(qDir());
  if (!listed) return 0;
  std::set<std::string> known;
  {
    MutexLock lock(qMu());
    auto list = loadIndexLocked();
    if (!list) return 0;
    for (const auto& e : *list) known.insert(e.store);
  }
  int added = 0;
  for (const auto& f : *listed) {
    if (!f.IsFile() || !f.name.starts_with("q") || !f.name.ends_with(".bin") || known.contains(f.name)) continue;
    std::string id = f.name.substr(0, f.name.size() - 4);
    auto h = hashWhole(winpath::Join(qDir(), f.name));
    if (!h) continue;
    QEntry e{.id = id, .name = f.name, .size = h->size, .sha256 = h->sha256, .level = "suspicious",
             .rule = "中断后找回（原位置未知）", .time = Time::FromSys(f.mtime), .store = f.name};
    MutexLock lock(qMu());
    if (platform::fs::Exists(intentPath(id))) continue;  // a move in progress, or one start-up finishes
    auto list = indexForUpdateLocked();
    if (!list || std::any_of(list->begin(), list->end(), [&](const QEntry& x) { return x.store == f.name; })) continue;
    list->push_back(e);
    if (!saveIndexLocked(*list)) continue;
    log::Printf("av 隔离区有无记录的文件 {}，已列入隔离区（原位置未知）", f.name);
    added++;
  }
  return added;
}

}  // namespace

void resetQuarantineForTest() {
  MutexLock lock(ids().mu);
  ids().last = 0;
}

}  // namespace veltrane::av::quarantine

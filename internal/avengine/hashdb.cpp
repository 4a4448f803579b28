/*
 * Decides whether a file's digests match a known signature, asking the own store and, in combined
 * mode, the bootstrap store, and keeps the statistics that compare the two. The state sits in
 * three function-local singletons, each with its own locks: the live bootstrap table, the mode and
 * the shadow record. A lookup waits for the load gate, reads the stores and then counts the
 * outcome; these counts give the coverage that SetBootstrapMode demands before it allows own_only.
 * At the start loadHashDB must run before loadShadow, which drops its record unless both stores
 * hold keys.
 */
#include "internal/avengine/hashdb.h"

#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/load.h"
#include "internal/avengine/own.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

VELTRANE_JSON(modeState, mode, switchedAt)
VELTRANE_JSON(ShadowStats, startedAt, updatedAt, ownHits, ownOnly, both, bootstrapOnly, coverage, days, gateReady)

namespace {

constexpr std::string_view kCombined = "combined";
constexpr std::string_view kOwnOnly = "own_only";

// One shared empty table stands in wherever there is no store, so the pointer in bootStore is not
// null even before the first load and lookups can use it unchecked.
std::shared_ptr<const HashTable> emptyTable() {
  static const std::shared_ptr<const HashTable> t = HashTableBuilder().Build();
  return t;
}

struct bootStore {
  SharedMutex mu;  // hashMu: held only to copy or swap the pointer and the two texts below
  std::shared_ptr<const HashTable> sigs GUARDED_BY(mu) = emptyTable();
  Time updated GUARDED_BY(mu);
  std::string version GUARDED_BY(mu);
};

struct modeBox {
  SharedMutex mu;  // modeMu
  Mutex switchMu;  // one switch at a time, so the file and the memory agree
  std::string mode GUARDED_BY(mu){kCombined};
};

struct shadowBox {
  Mutex mu;  // shadowMu
  ShadowStats s GUARDED_BY(mu);
  bool dirty GUARDED_BY(mu) = false;  // counted since the last write
  Time written GUARDED_BY(mu);  // when the file was last written
  Mutex fileMu;  // one writer of the file at a time, never held with mu
};

bootStore& boot() {
  static bootStore b;
  return b;
}
modeBox& modes() {
  static modeBox m;
  return m;
}
shadowBox& shadow() {
  static shadowBox s;
  return s;
}

// Fills in the computed fields on a copy. Coverage is the own store's share of the counted hits:
// 853 own hits and 147 bootstrap-only ones give 853 * 100 / 1000 = 85.3. With no hits it is 0,
// which avoids a division by zero.
ShadowStats derived(ShadowStats s) {
  int64_t total = s.ownHits + s.bootstrapOnly;
  s.coverage = total == 0 ? 0 : static_cast<double>(s.ownHits) * 100 / static_cast<double>(total);
  s.days = 0;
  if (!s.startedAt.IsZero()) {
    auto d = clock::Now().Sub(s.startedAt);
    // Days are fractional: 276480 seconds are 76.8 hours, and 76.8 / 24 is 3.2.
    s.days = std::chrono::duration<double, std::ratio<3600>>(d).count() / 24;
  }
  s.gateReady = s.coverage >= 90 && s.days >= 14 && s.ownHits > 0;
  return s;
}

// Writes the statistics out; the caller holds neither lock. The file is written whole, outside the
// statistics lock, so a scan's hash hits never wait for the disk.
void writeShadow() {
  MutexLock file(shadow().fileMu);
  ShadowStats copy;
  {
    MutexLock lock(shadow().mu);
    // Two callers may both find a write due. The second waits on fileMu and, unless new hits came
    // in meanwhile, finds dirty cleared and leaves.
    if (!shadow().dirty) return;
    copy = derived(shadow().s);
    // Cleared under the same lock as the copy, so a hit counted while the file is being written
    // sets it again and goes out with a later write.
    shadow().dirty = false;
    shadow().written = clock::Now();
  }
  if (auto j = json::EncodeIndent(copy)) {
    if (auto st = platform::fs::WriteFileAtomic(shadowFile(), *j, 0644); !st) {
      log::Printf("av 影子统计写入失败：{}", st.error().text());
    }
  }
}

std::string engineFile(std::string_view name) { return winpath::Join(DataDir(), name); }

}  // namespace

std::string hashDBFile() { return engineFile("hashes.tsv"); }
std::string dbVersionFile() { return engineFile("db.version"); }
std::string ownDBFile() { return engineFile("own_hashes.tsv"); }
std::string modeFile() { return engineFile("bootstrap_mode.json"); }
std::string shadowFile() { return engineFile("shadow.json"); }
std::string cvdDir() {
  std::string d = engineFile("cvd");
  (void)platform::fs::MkdirAll(d, 0755);
  return d;
}

// ---- bootstrap store ---------------------------------------------------------------------------

void loadHashDB() {
  loadOwnDB();
  std::string path = hashDBFile();
  auto t = ReadHashTSV(path);
  if (!t) {
    WriterLock lock(boot().mu);
    boot().sigs = emptyTable();
    boot().updated = Time{};
    boot().version.clear();
    return;
  }
  Time updated = clock::Now();
  // The file's modification time dates the store across restarts; the current time is only the
  // fallback when Stat fails.
  if (auto st = platform::fs::Stat(path)) updated = Time::FromSys(st->mtime);
  auto v = platform::fs::ReadFile(dbVersionFile());
  std::shared_ptr<const HashTable> old;
  {
    WriterLock lock(boot().mu);
    old = std::move(boot().sigs);
    boot().sigs = std::move(*t);
    boot().updated = updated;
    if (v) boot().version = std::string(text::TrimSpace(*v));
  }
  // old is released here, outside the lock.
}

Status saveHashDB(const HashTable& m, std::string_view version) {
  // The table is written before the version, so a refused write returns while db.version and the
  // version in memory still describe the old table.
  if (auto s = WriteHashTSV(hashDBFile(), m); !s) return s;
  (void)platform::fs::WriteFile(dbVersionFile(), version, 0644);
  WriterLock lock(boot().mu);
  boot().version = std::string(version);
  return Ok();
}

void InstallHashDB(std::shared_ptr<const HashTable> m) {
  if (!m) m = emptyTable();
  Time now = clock::Now();
  {
    WriterLock lock(boot().mu);
    boot().sigs.swap(m);
    boot().updated = now;
  }
  // m now holds the old table: freeing millions of rows happens here, not under hashMu.
}

std::shared_ptr<const HashTable> BootstrapTable() {
  ReaderLock lock(boot().mu);
  return boot().sigs;
}

int64_t HashCount() { return static_cast<int64_t>(BootstrapTable()->Size()); }

Time HashUpdatedTime() {
  ReaderLock lock(boot().mu);
  return boot().updated;
}

std::string DBVersion() {
  ReaderLock lock(boot().mu);
  return boot().version;
}

std::vector<std::string> uniqueNames(const HashTable& m) { return m.UniqueNames(); }

// ---- lookup ------------------------------------------------------------------------------------

std::string normalizeConfidence(std::string_view c) {
  // Any text other than the three levels counts as high, the empty one included: "MEDIUM " gives
  // medium, "sure" gives high.
  std::string t = text::ToLower(text::TrimSpace(c));
  if (t == "low" || t == "medium" || t == "high") return t;
  return "high";
}

std::optional<hashLookupResult> lookupHashDetail(std::string_view md5hex, std::string_view shahex, int64_t size,
                                                 bool countShadow) {
  WaitLoaded();  // an empty store would pass every file as clean
  std::optional<ownHit> own = lookupOwn(md5hex, shahex, size);
  // In this mode the bootstrap store is not asked, so a hit counts as ownOnly even if that store
  // knows the digest too, and a miss is not counted.
  if (BootstrapMode() == kOwnOnly) {
    if (!own) return std::nullopt;
    if (countShadow) recordShadow(true, false);
    return hashLookupResult{own->Name, "own", normalizeConfidence(own->Confidence), true, false};
  }
  std::shared_ptr<const HashTable> t = BootstrapTable();
  std::optional<hashSigView> bootHit;
  if (!t->Empty()) {
    // MD5 goes first, but a row whose size does not fit does not end the search: the SHA-256 row
    // still gets its turn.
    for (auto [kind, hex] : {std::pair<char, std::string_view>{'m', md5hex}, {'s', shahex}}) {
      if (hex.empty()) continue;
      auto e = t->Find(kind, hex);
      if (!e) continue;
      // With Max set the row's size is an upper bound: 5000 accepts 1 and 5000 but not 5001.
      // Without it the size must be equal, and a row size of 0 accepts any file.
      if (e->Max ? e->Size >= size : (e->Size == 0 || e->Size == size)) {
        bootHit = e;
        break;
      }
    }
  }
  if (countShadow) recordShadow(own.has_value(), bootHit.has_value());
  if (own) {
    // Agreement of both stores outweighs the stored level, so an own entry marked low is reported
    // as high.
    std::string conf = bootHit ? std::string("high") : normalizeConfidence(own->Confidence);
    return hashLookupResult{own->Name, "own", std::move(conf), true, bootHit.has_value()};
  }
  if (bootHit) return hashLookupResult{std::string(bootHit->Name), "bootstrap", "high", false, true};
  return std::nullopt;
}

// ---- mode --------------------------------------------------------------------------------------

void loadBootstrapMode() {
  std::string mode(kCombined);
  if (auto data = platform::fs::ReadFile(modeFile())) {
    modeState st;
    // Compared exactly, without the trimming and lower-casing of SetBootstrapMode, which writes
    // the already normalised word. Anything else leaves combined.
    if (json::Decode(*data, st) && (st.mode == kCombined || st.mode == kOwnOnly)) mode = st.mode;
  }
  WriterLock lock(modes().mu);
  modes().mode = std::move(mode);
}

std::string BootstrapMode() {
  ReaderLock lock(modes().mu);
  return modes().mode;
}

Status SetBootstrapMode(std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  if (m != kCombined && m != kOwnOnly) return Fail("模式只能是 combined 或 own_only", Errc::kInvalid);
  WaitLoaded();  // the gate reads both stores and the statistics
  // Only the way to own_only is gated; going back to combined needs neither own keys nor
  // statistics.
  if (m == kOwnOnly) {
    if (OwnCount() == 0) return Fail("自有库还是空的，不能只用自己的库", Errc::kInvalid);
    ShadowStats s = ShadowSnapshot();
    if (!s.gateReady) {
      return Fail(fmt::format("影子对比还没达标：自有覆盖 {:.1f}%，已跑 {:.1f} 天（门槛 90% / 14 天）", s.coverage, s.days),
                  Errc::kInvalid);
    }
  }
  MutexLock sw(modes().switchMu);
  auto body = json::EncodeIndent(modeState{m, clock::Now()});
  if (!body) return Fail(body.error());
  // The file comes before the memory: if the write fails, the running mode stays as it was.
  if (auto s = platform::fs::WriteFileAtomic(modeFile(), *body, 0644); !s) return s;
  {
    WriterLock lock(modes().mu);
    modes().mode = m;
  }
  log::Printf("av 模式切换为 {}", m);
  actlog::Add("杀毒", "病毒库模式切换为 " + m);
  return Ok();
}

// ---- shadow statistics -------------------------------------------------------------------------

void loadShadow() {
  bool storesFull = OwnCount() > 0 && HashCount() > 0;
  ShadowStats s;
  if (auto data = platform::fs::ReadFile(shadowFile())) {
    ShadowStats read;
    if (json::Decode(*data, read)) s = read;
  }
  // The comparison needs keys in both stores. If either is empty, the saved counts are dropped and
  // the period begins again with maybeStartShadow or the first counted hit.
  if (s.startedAt.IsZero() || !storesFull) s = ShadowStats{};
  s.updatedAt = clock::Now();
  {
    MutexLock lock(shadow().mu);
    shadow().s = s;
    shadow().dirty = true;
  }
  writeShadow();
}

ShadowStats ShadowSnapshot() {
  MutexLock lock(shadow().mu);
  return derived(shadow().s);
}

void maybeStartShadow() {
  if (OwnCount() == 0 || HashCount() == 0) return;
  {
    MutexLock lock(shadow().mu);
    // A running comparison keeps its start time; setting it again would begin the 14 days anew.
    if (!shadow().s.startedAt.IsZero()) return;
    Time now = clock::Now();
    shadow().s.startedAt = now;
    shadow().s.updatedAt = now;
    shadow().dirty = true;
  }
  writeShadow();
}

void recordShadow(bool ownOK, bool bootOK) {
  if (!ownOK && !bootOK) return;
  bool due = false;
  {
    MutexLock lock(shadow().mu);
    ShadowStats& s = shadow().s;
    Time now = clock::Now();
    if (s.startedAt.IsZero()) s.startedAt = now;
    if (ownOK) {
      ++s.ownHits;
      // An own hit raises two counters, ownHits and either both or ownOnly, so it still enters
      // coverage once.
      ++(bootOK ? s.both : s.ownOnly);
    } else {
      ++s.bootstrapOnly;
    }
    s.updatedAt = now;
    shadow().dirty = true;
    // Decided under the lock but acted on after it is released, because writeShadow takes the same
    // lock itself.
    due = now.Sub(shadow().written) >= shadowFlushEvery;
  }
  if (due) writeShadow();
}

void FlushShadow() { writeShadow(); }

void resetShadow() {
  {
    MutexLock lock(shadow().mu);
    shadow().s = ShadowStats{};
    shadow().s.updatedAt = clock::Now();
    shadow().dirty = true;
  }
  writeShadow();
}

void resetHashStateForTest() {
  resetOwnForTest();
  {
    WriterLock lock(boot().mu);
    boot().sigs = emptyTable();
    boot().updated = Time{};
    boot().version.clear();
  }
  {
    WriterLock lock(modes().mu);
    modes().mode = std::string(kCombined);
  }
  MutexLock lock(shadow().mu);
  shadow().s = ShadowStats{};
  // Left clean, so a flush after the reset writes nothing until something is counted.
  shadow().dirty = false;
  shadow().written = Time{};
}

}  // namespace veltrane::av::engine

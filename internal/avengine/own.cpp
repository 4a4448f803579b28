/*
 * Keeps the own signature store in memory and in a tab-separated file. Two maps share the keys
 * "m:<md5>" and "s:<sha256>": one holds size and name, the other time, source and confidence.
 * loadOwnDB replaces both maps from the file. Adding and removing wait for the background load,
 * change the maps under the write lock, save the whole file and restore the old maps if that
 * fails. Lookups and listings need only the read lock.
 */
#include "internal/avengine/own.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/load.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

VELTRANE_JSON(OwnEntry, md5, sha256, size, name, source, confidence, added)

namespace {

constexpr std::string_view kDefaultName = "手动收录";

struct ownStore {
  SharedMutex mu;  // ownMu
  std::map<std::string, hashSig> sigs GUARDED_BY(mu);
  std::map<std::string, ownMeta> metas GUARDED_BY(mu);
  Time updated GUARDED_BY(mu);
  // Set by loadOwnDB from the outcome of the read; while it holds an error, each save returns it
  // and the file stays untouched.
  Status frozen GUARDED_BY(mu) = Ok();  // why the file may not be saved over
};

ownStore& own() {
  static ownStore s;
  return s;
}

struct digests {
  std::string md5, sha;  // empty when not valid

  // The store keys of the valid digests.
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    if (!md5.empty()) k.push_back("m:" + md5);
    if (!sha.empty()) k.push_back("s:" + sha);
    return k;
  }
};

// Trimmed and lower-cased; a digest that is not hex of the right length is dropped.
digests validDigests(std::string_view md5hex, std::string_view shahex) {
  digests d;
  std::string m = text::ToLower(text::TrimSpace(md5hex));
  std::string s = text::ToLower(text::TrimSpace(shahex));
  // Only receives the decoded bytes: what counts is whether decoding succeeds. 16 bytes take 32
  // hex digits, 32 bytes take 64.
  uint8_t buf[32];
  if (DecodeLowerHex(m, buf, 16)) d.md5 = std::move(m);
  if (DecodeLowerHex(s, buf, 32)) d.sha = std::move(s);
  return d;
}

Time modTime(const std::string& path) {
  if (auto st = platform::fs::Stat(path)) return Time::FromSys(st->mtime);
  return clock::Now();
}

// Makes a name fit one field of one line: a tab or line break inside it would shift the fields or
// split the record on the next load. "A<tab>B" becomes "A B"; a name of blanks alone becomes the
// default.
std::string lineName(std::string_view name) {
  std::string n(text::TrimSpace(name));
  for (char& c : n) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  if (n.empty()) n = kDefaultName;
  return n;
}

std::string trimmedOr(std::string_view s, std::string_view dflt) {
  std::string_view t = text::TrimSpace(s);
  return std::string(t.empty() ? dflt : t);
}

}  // namespace

void loadOwnDB() {
  std::string path = ownDBFile();
  std::map<std::string, hashSig> sigs;
  std::map<std::string, ownMeta> metas;
  // Parsed into local maps without the lock, so lookups go on against the old table during the
  // read. A callback result of false marks a line that is not a valid entry.
  paths::StoredLines read = paths::ReadStoredLines(path, "av 自有特征库", [&](std::string_view line) {
    std::string_view f[7];
    size_t n = SplitTabs(line, f, 7);
    // Kind, digest, size and name are required; time, source and confidence may be missing. On a
    // repeated key the later line wins.
    if (n < 4) return false;
    std::string_view kind = text::TrimSpace(f[0]);
    std::string hex = text::ToLower(text::TrimSpace(f[1]));
    uint8_t buf[32];
    if (!((kind == "m" && DecodeLowerHex(hex, buf, 16)) || (kind == "s" && DecodeLowerHex(hex, buf, 32)))) return false;
    std::string key = std::string(kind) + ":" + hex;
    sigs[key] = hashSig{ParseDecimal(f[2]), std::string(text::TrimSpace(f[3])), false};
    ownMeta m;
    if (n >= 5) {
      // A time that is missing, unreadable or not positive stays zero, and the next save fills it
      // in.
      if (int64_t sec = ParseDecimal(text::TrimSpace(f[4])); sec > 0) m.Added = Time::FromUnix(sec);
    }
    if (n >= 6 && !text::TrimSpace(f[5]).empty()) m.Source = std::string(text::TrimSpace(f[5]));
    if (n >= 7 && !text::TrimSpace(f[6]).empty()) m.Confidence = std::string(text::TrimSpace(f[6]));
    metas[key] = std::move(m);
    return true;
  });
  Time updated = read.found ? modTime(path) : Time{};
  // All four fields change under one lock, so a reader sees either the old store or the new one,
  // never a mix.
  WriterLock lock(own().mu);
  own().sigs = std::move(sigs);
  own().metas = std::move(metas);
  own().updated = updated;
  own().frozen = read.state;
}

std::optional<std::string> OwnDamage() {
  {
    ReaderLock lock(own().mu);
    // The reason saving is blocked takes precedence over the notice about a damaged copy that was
    // kept aside.
    if (!own().frozen) return own().frozen.error().text();
  }
  return paths::DamagedNotice(ownDBFile());
}

namespace {

// Writes the table out; the caller holds o.mu for writing (the add and remove below do).
Status saveOwnDBLocked(ownStore& o) REQUIRES(o.mu) {
  if (!o.frozen) return o.frozen;
  std::string out;
  Time now = clock::Now();
  for (auto& [key, sig] : o.sigs) {  // std::map: keys in byte order
    size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // Creates the meta if a signature has none. The time set below stays in memory, so later saves
    // write the same one.
    ownMeta& m = o.metas[key];
    if (m.Added.IsZero()) m.Added = now;
    out += std::string_view(key).substr(0, colon);
    out += '\t';
    out += std::string_view(key).substr(colon + 1);
    out += '\t';
    out += std::to_string(sig.Size);
    out += '\t';
    out += lineName(sig.Name);
    out += '\t';
    out += std::to_string(m.Added.Unix());
    out += '\t';
    out += m.Source.empty() ? std::string("manual") : m.Source;
    out += '\t';
    out += m.Confidence.empty() ? std::string("high") : m.Confidence;
    out += '\n';
  }
  if (auto s = platform::fs::WriteFileAtomic(ownDBFile(), out, 0644); !s) return s;
  // Moves only after the write has succeeded; a failed save keeps the old time.
  o.updated = clock::Now();
  return Ok();
}

}  // namespace

Status AddOwnSignature(std::string_view md5hex, std::string_view shahex, int64_t size, std::string_view name,
                       const std::vector<std::string>& sourceConf) {
  WaitLoaded();  // the load would read the file over this entry
  digests d = validDigests(md5hex, shahex);
  if (d.md5.empty() && d.sha.empty()) return Fail("至少需要一个合法的 md5 或 sha256", Errc::kInvalid);
  if (size < 0) return Fail("文件大小不能为负", Errc::kInvalid);
  // A size of 0 is allowed and makes lookupOwn accept a file of any length.
  hashSig sig{size, trimmedOr(name, kDefaultName), false};
  ownMeta meta;
  // The list is positional: source first, then confidence. A missing or blank item takes its
  // default.
  meta.Source = trimmedOr(sourceConf.size() > 0 ? std::string_view(sourceConf[0]) : "", "manual");
  meta.Confidence = trimmedOr(sourceConf.size() > 1 ? std::string_view(sourceConf[1]) : "", "high");
  meta.Added = clock::Now();
  {
    ownStore& o = own();
    WriterLock lock(o.mu);
    // Full copies, since one call may replace two keys and a failed save must bring back the
    // previous entries, not just delete the new ones.
    auto oldSigs = o.sigs;
    auto oldMetas = o.metas;
    // Both digests of a file get the same signature and meta; OwnList relies on that to join them
    // again.
    for (const std::string& key : d.keys()) {
      o.sigs[key] = sig;
      o.metas[key] = meta;
    }
    if (auto s = saveOwnDBLocked(o); !s) {
      o.sigs = std::move(oldSigs);
      o.metas = std::move(oldMetas);
      return s;
    }
  }
  // After ownMu is released: the shadow comparison may start now that the own store holds keys.
  maybeStartShadow();
  actlog::Add("杀毒", "写入自有特征：" + std::string(name));
  return Ok();
}

Result<int> RemoveOwnSignature(std::string_view md5hex, std::string_view shahex, std::string_view name) {
  WaitLoaded();
  digests d = validDigests(md5hex, shahex);
  if (d.md5.empty() && d.sha.empty()) return Fail("至少需要一个合法的 md5 或 sha256", Errc::kInvalid);
  int removed = 0;
  bool nowEmpty = false;
  {
    ownStore& o = own();
    WriterLock lock(o.mu);
    auto oldSigs = o.sigs;
    auto oldMetas = o.metas;
    // Each digest is removed on its own, so the result is 1 or 2. One that is not in the store
    // does not stop the other.
    for (const std::string& key : d.keys()) {
      if (o.sigs.erase(key) > 0) ++removed;
      o.metas.erase(key);
    }
    if (removed == 0) return Fail("自有库里没有这条特征", Errc::kNotFound);
    if (auto s = saveOwnDBLocked(o); !s) {
      o.sigs = std::move(oldSigs);
      o.metas = std::move(oldMetas);
      return Fail(s.error());
    }
    // Noted under the lock and acted on after its release, so resetShadow runs without holding it.
    nowEmpty = o.sigs.empty();
  }
  if (nowEmpty) resetShadow();
  actlog::Add("杀毒", "移除自有特征：" + std::string(name));
  return removed;
}

std::vector<OwnEntry> OwnList(int limit) {
  std::vector<OwnEntry> out;
  {
    std::map<std::string, size_t> groups;
    ReaderLock lock(own().mu);
    for (const auto& [key, sig] : own().sigs) {
      auto mi = own().metas.find(key);
      ownMeta m = mi == own().metas.end() ? ownMeta{} : mi->second;
      // Keys with equal name, size, time, source and confidence form one row. For a file added
      // with both digests, "m:" sorts first and creates the row, then "s:" finds it and fills in
      // sha256.
      std::string g = fmt::format("{}|{}|{}|{}|{}", sig.Name, sig.Size, m.Added.Unix(), m.Source, m.Confidence);
      auto [it, fresh] = groups.emplace(g, out.size());
      if (fresh) out.push_back(OwnEntry{"", "", sig.Size, sig.Name, m.Source, m.Confidence, m.Added});
      OwnEntry& e = out[it->second];
      if (key.starts_with("m:")) e.md5 = key.substr(2);
      if (key.starts_with("s:")) e.sha256 = key.substr(2);
    }
  }
  for (OwnEntry& e : out) {
    if (e.source.empty()) e.source = "manual";
    if (e.confidence.empty()) e.confidence = "high";
  }
  // Newest first, equal times by name. The limit is applied afterwards, so it cuts off the oldest
  // rows; 0 or less means no limit.
  std::stable_sort(out.begin(), out.end(), [](const OwnEntry& a, const OwnEntry& b) {
    if (a.added != b.added) return a.added > b.added;
    return a.name < b.name;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// Counts keys, not rows: a file stored with both digests counts as two here but is one row in
// OwnList.
int64_t OwnCount() {
  ReaderLock lock(own().mu);
  return static_cast<int64_t>(own().sigs.size());
}

Time OwnUpdatedTime() {
  ReaderLock lock(own().mu);
  return own().updated;
}

// Tries the MD5 first, then the SHA-256. An empty digest is skipped, as for files above the
// whole-hash limit, which have no MD5. The digests must be lower-case like the stored keys.
std::optional<ownHit> lookupOwn(std::string_view md5hex, std::string_view shahex, int64_t size) {
  ReaderLock lock(own().mu);
  if (own().sigs.empty()) return std::nullopt;
  for (auto [prefix, hex] : {std::pair<std::string_view, std::string_view>{"m:", md5hex}, {"s:", shahex}}) {
    if (hex.empty()) continue;
    std::string key(prefix);
    key += hex;
    auto it = own().sigs.find(key);
    if (it == own().sigs.end()) continue;
    // A wrong size rejects this key only; the other digest still gets its turn.
    if (it->second.Size != 0 && it->second.Size != size) continue;
    auto mi = own().metas.find(key);
    return ownHit{it->second.Name, mi == own().metas.end() ? std::string("high") : mi->second.Confidence};
  }
  return std::nullopt;
}

void resetOwnForTest() {
  WriterLock lock(own().mu);
  own().sigs.clear();
  own().metas.clear();
  own().updated = Time{};
}

}  // namespace veltrane::av::engine

#include "internal/avengine/hashsig.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <sys/mman.h>

#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::av::engine {
namespace {

constexpr uint32_t kMaxBit = 0x80000000u;
constexpr size_t kBufSize = 1 << 20;

// Value of a lower-case hex digit, -1 for any other byte.
constexpr std::array<int8_t, 256> kHexVal = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

int hexVal(char c) { return kHexVal[static_cast<unsigned char>(c)]; }

void appendHex(std::string& out, const uint8_t* d, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
}

// Index width for n rows: about one row per bucket, at most 2^22 buckets (16 MiB of index).
int indexBits(size_t n) {
  if (n < 2) return 0;
  return std::min(22, static_cast<int>(std::bit_width(n)) - 1);
}

uint32_t bucketOf(const uint8_t* d, int bits) {
  if (bits == 0) return 0;
  uint32_t top = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return top >> (32 - bits);
}

template <class Row>
std::vector<uint32_t> buildIndex(const std::vector<Row>& rows, int bits) {
  std::vector<uint32_t> idx((size_t{1} << bits) + 1, 0);
  for (const Row& r : rows) ++idx[bucketOf(r.d.data(), bits) + 1];
  for (size_t b = 1; b < idx.size(); ++b) idx[b] += idx[b - 1];
  return idx;
}

// Byte order of two digests, eight bytes at a time (std::array's operator< calls memcmp per pair).
template <size_t N>
int compareDigest(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
  for (size_t i = 0; i < N; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  return 0;
}

int compareKey(const std::string& a, const std::string& b) { return a.compare(b); }
template <size_t N>
int compareKey(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
  return compareDigest(a, b);
}

// Large arrays touched at random (the interner's slots, the rows while sorted and looked up) on huge
// pages where the kernel offers them on request: with 4 KiB pages a load of millions of rows misses
// the TLB at nearly every probe. Call it before the array's memory is first written.
template <class T>
void hugePages(const std::vector<T>& v) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  size_t bytes = v.capacity() * sizeof(T);
  if (bytes < 2 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(v.data());
  uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1), hi = (begin + bytes) & ~(kHuge - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // a hint: failure is fine
}

// A copy to fit is made only when much is spare: the spare tail of a large array was never
// touched and so holds no memory, while the copy would hold the table twice for a moment.
template <class C>
void shrinkIfWasteful(C& c) {
  if (c.capacity() - c.size() > c.capacity() / 8 + 64) c.shrink_to_fit();
}

// Sorts by key and keeps the last added row of each key.
template <class Row, class KeyOf>
void sortDedup(std::vector<Row>& rows, KeyOf key) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (int c = compareKey(key(a), key(b)); c != 0) return c < 0;
    return a.seq < b.seq;
  });
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && key(rows[i]) == key(rows[i + 1])) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
  shrinkIfWasteful(rows);
}

template <class Row, size_t N>
const Row* findRow(const std::vector<Row>& rows, const std::vector<uint32_t>& idx, int bits,
                   const std::array<uint8_t, N>& d) {
  if (rows.empty()) return nullptr;
  uint32_t b = bucketOf(d.data(), bits);
  auto first = rows.begin() + idx[b], last = rows.begin() + idx[b + 1];
  auto it = std::lower_bound(first, last, d,
                             [](const Row& r, const std::array<uint8_t, N>& k) { return compareDigest(r.d, k) < 0; });
  if (it == last || it->d != d) return nullptr;
  return &*it;
}

// Open addressing (the name interner's and the key index's): a slot keeps the hash above the
// index, so probing touches an entry only when the hashes agree and growing hashes nothing again.
void growSlots(std::vector<uint64_t>& slots) {
  size_t n = std::max<size_t>(1024, slots.size() * 2);  // a power of two
  std::vector<uint64_t> next;
  next.reserve(n);
  hugePages(next);  // before the zeros below touch it
  next.resize(n, 0);
  size_t mask = next.size() - 1;
  for (uint64_t s : slots) {
    if (s == 0) continue;
    size_t h = (s >> 32) & mask;
    while (next[h] != 0) h = (h + 1) & mask;
    next[h] = s;
  }
  slots = std::move(next);
}

template <size_t N>
uint32_t keyHash(const std::array<uint8_t, N>& d) {
  uint64_t x, y;
  std::memcpy(&x, d.data(), 8);
  std::memcpy(&y, d.data() + 8, 8);
  return static_cast<uint32_t>(((x ^ (y * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull) >> 32);
}
uint32_t keyHash(const std::string& k) { return static_cast<uint32_t>(std::hash<std::string>{}(k)); }

template <class Row>
const auto& rowKey(const Row& r) {
  if constexpr (requires { r.key; }) {
    return r.key;
  } else {
    return r.d;
  }
}

// Replaces the row of r's key (keeping its place) or appends r; true when the key was new.
template <class Row>
bool putIndexed(std::vector<Row>& rows, std::vector<uint64_t>& slots, Row&& r) {
  if ((rows.size() + 1) * 4 > slots.size() * 3) growSlots(slots);
  uint32_t hash = keyHash(rowKey(r));
  size_t mask = slots.size() - 1, h = hash & mask;
  while (slots[h] != 0) {
    uint64_t s = slots[h];
    if (static_cast<uint32_t>(s >> 32) == hash) {
      Row& old = rows[static_cast<uint32_t>(s) - 1];
      if (rowKey(old) == rowKey(r)) {
        old = std::move(r);
        return false;
      }
    }
    h = (h + 1) & mask;
  }
  rows.push_back(std::move(r));
  slots[h] = (uint64_t{hash} << 32) | static_cast<uint32_t>(rows.size());
  return true;
}

// Indexes rows already there, folding duplicates into the place of the first (the later one wins).
template <class Row>
void indexRows(std::vector<Row>& rows, std::vector<uint64_t>& slots) {
  std::vector<Row> old = std::move(rows);
  rows.clear();
  rows.reserve(old.size());
  for (Row& r : old) putIndexed(rows, slots, std::move(r));
}

}  // namespace

bool DecodeLowerHex(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// ---- table -------------------------------------------------------------------------------------

std::string_view HashTable::nameAt(uint32_t packed) const {
  uint32_t i = packed & ~kMaxBit;
  return std::string_view(names_).substr(nameOff_[i], nameOff_[i + 1] - nameOff_[i]);
}

hashSigView HashTable::viewOf(int64_t size, uint32_t packed) const {
  return hashSigView{size, nameAt(packed), (packed & kMaxBit) != 0};
}

std::optional<hashSigView> HashTable::Find(char kind, std::string_view hex) const {
  if (kind == 'm') {
    std::array<uint8_t, 16> d;
    if (DecodeLowerHex(hex, d.data(), d.size())) {
      if (const md5Row* r = findRow(md5_, md5Idx_, md5Bits_, d)) return viewOf(r->size, r->name);
      return std::nullopt;
    }
  } else if (kind == 's') {
    std::array<uint8_t, 32> d;
    if (DecodeLowerHex(hex, d.data(), d.size())) {
      if (const shaRow* r = findRow(sha_, shaIdx_, shaBits_, d)) return viewOf(r->size, r->name);
      return std::nullopt;
    }
  }
  if (other_.empty()) return std::nullopt;
  std::string key;
  key += kind;
  key += ':';
  key += hex;
  return FindKey(key);
}

std::optional<hashSigView> HashTable::FindKey(std::string_view key) const {
  if (key.size() >= 2 && key[1] == ':' && (key[0] == 'm' || key[0] == 's')) {
    std::string_view hex = key.substr(2);
    size_t n = key[0] == 'm' ? 16 : 32;
    if (hex.size() == 2 * n && std::all_of(hex.begin(), hex.end(), [](char c) { return hexVal(c) >= 0; })) {
      return Find(key[0], hex);
    }
  }
  auto it = std::lower_bound(other_.begin(), other_.end(), key,
                             [](const otherRow& r, std::string_view k) { return r.key < k; });
  if (it == other_.end() || it->key != key) return std::nullopt;
  return viewOf(it->size, it->name);
}

void HashTable::ForEach(const std::function<void(std::string_view, const hashSigView&)>& fn) const {
  std::string key;
  key.reserve(66);
  for (const md5Row& r : md5_) {
    key.assign("m:");
    appendHex(key, r.d.data(), r.d.size());
    fn(key, viewOf(r.size, r.name));
  }
  for (const shaRow& r : sha_) {
    key.assign("s:");
    appendHex(key, r.d.data(), r.d.size());
    fn(key, viewOf(r.size, r.name));
  }
  for (const otherRow& r : other_) fn(r.key, viewOf(r.size, r.name));
}

std::vector<bool> HashTable::usedNames() const {
  // Interned names are distinct, but a name may be left over from a replaced duplicate key.
  std::vector<bool> used(nameOff_.empty() ? 0 : nameOff_.size() - 1, false);
  for (const md5Row& r : md5_) used[r.name & ~kMaxBit] = true;
  for (const shaRow& r : sha_) used[r.name & ~kMaxBit] = true;
  for (const otherRow& r : other_) used[r.name & ~kMaxBit] = true;
  return used;
}

std::vector<std::string> HashTable::UniqueNames() const {
  std::vector<std::string> out;
  ForEachName([&](std::string_view n) { out.emplace_back(n); });
  std::sort(out.begin(), out.end());
  return out;
}

void HashTable::ForEachName(const std::function<void(std::string_view)>& fn) const {
  std::vector<bool> used = usedNames();
  for (uint32_t i = 0; i < used.size(); ++i) {
    if (used[i]) fn(nameAt(i));
  }
}

size_t HashTable::NameCount() const {
  std::vector<bool> used = usedNames();
  return static_cast<size_t>(std::count(used.begin(), used.end(), true));
}

size_t HashTable::MemoryBytes() const {
  size_t n = md5_.capacity() * sizeof(md5Row) + sha_.capacity() * sizeof(shaRow) +
             (md5Idx_.capacity() + shaIdx_.capacity() + nameOff_.capacity()) * sizeof(uint32_t) +
             names_.capacity();
  for (const otherRow& r : other_) n += sizeof(otherRow) + r.key.capacity();
  return n;
}

// ---- builder -----------------------------------------------------------------------------------

HashTableBuilder::HashTableBuilder() : t_(std::make_unique<HashTable>()) {
  t_->nameOff_.push_back(0);
  slots_.assign(1024, 0);
}

HashTableBuilder::~HashTableBuilder() = default;

void HashTableBuilder::Reserve(size_t md5, size_t sha, size_t nameBytes) {
  t_->md5_.reserve(md5);
  t_->sha_.reserve(sha);
  hugePages(t_->md5_);
  hugePages(t_->sha_);
  t_->nameOff_.reserve(md5 + sha + 1);
  t_->names_.reserve(nameBytes ? nameBytes : (md5 + sha) * 24);
}

size_t HashTableBuilder::Added() const { return t_->md5_.size() + t_->sha_.size() + t_->other_.size(); }

// A slot holds the name's 32-bit hash above its index + 1 (0 is free), so probing compares names
// only when the hashes agree and growing never hashes a name again.
uint32_t HashTableBuilder::intern(std::string_view name) {
  size_t count = t_->nameOff_.size() - 1;
  if ((count + 1) * 4 > slots_.size() * 3) growSlots(slots_);
  size_t mask = slots_.size() - 1;
  uint32_t hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
  size_t h = hash & mask;
  while (slots_[h] != 0) {
    uint64_t s = slots_[h];
    if (static_cast<uint32_t>(s >> 32) == hash) {
      uint32_t idx = static_cast<uint32_t>(s) - 1;
      if (t_->nameAt(idx) == name) return idx;
    }
    h = (h + 1) & mask;
  }
  t_->names_.append(name);
  t_->nameOff_.push_back(static_cast<uint32_t>(t_->names_.size()));
  slots_[h] = (uint64_t{hash} << 32) | static_cast<uint32_t>(count + 1);
  return static_cast<uint32_t>(count);
}

void HashTableBuilder::Add(std::string_view kind, std::string_view hex, int64_t size, std::string_view name, bool max) {
  uint32_t packed = intern(name) | (max ? kMaxBit : 0);
  uint32_t seq = seq_++;
  auto put = [&](auto& rows, std::vector<uint64_t>& slots, auto&& r) {
    if (indexed_) return putIndexed(rows, slots, std::move(r));
    rows.push_back(std::move(r));
    return true;
  };
  if (kind == "m" && hex.size() == 32) {
    HashTable::md5Row r{{}, size, packed, seq};
    if (DecodeLowerHex(hex, r.d.data(), r.d.size())) {
      lastNew_ = put(t_->md5_, md5Keys_, std::move(r));
      return;
    }
  } else if (kind == "s" && hex.size() == 64) {
    HashTable::shaRow r{{}, size, packed, seq};
    if (DecodeLowerHex(hex, r.d.data(), r.d.size())) {
      lastNew_ = put(t_->sha_, shaKeys_, std::move(r));
      return;
    }
  }
  std::string key(kind);
  key += ':';
  key += hex;
  lastNew_ = put(t_->other_, otherKeys_, HashTable::otherRow{std::move(key), size, packed, seq});
}

bool HashTableBuilder::Put(std::string_view kind, std::string_view hex, int64_t size, std::string_view name, bool max) {
  if (!indexed_) {
    indexed_ = true;
    indexRows(t_->md5_, md5Keys_);
    indexRows(t_->sha_, shaKeys_);
    indexRows(t_->other_, otherKeys_);
  }
  Add(kind, hex, size, name, max);
  return lastNew_;
}

void HashTableBuilder::AddKey(std::string_view key, const hashSig& sig) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    // Not a key this table can write back; kept as text so that a lookup of the same text finds it.
    uint32_t packed = intern(sig.Name) | (sig.Max ? kMaxBit : 0);
    HashTable::otherRow r{std::string(key), sig.Size, packed, seq_++};
    if (indexed_) {
      putIndexed(t_->other_, otherKeys_, std::move(r));
    } else {
      t_->other_.push_back(std::move(r));
    }
    return;
  }
  Add(key.substr(0, colon), key.substr(colon + 1), sig.Size, sig.Name, sig.Max);
}

std::shared_ptr<const HashTable> HashTableBuilder::Build() {
  std::unique_ptr<HashTable> t = std::move(t_);
  t_ = std::make_unique<HashTable>();
  t_->nameOff_.push_back(0);
  seq_ = 0;
  std::vector<uint64_t>().swap(slots_);
  slots_.assign(1024, 0);
  indexed_ = false;
  std::vector<uint64_t>().swap(md5Keys_);
  std::vector<uint64_t>().swap(shaKeys_);
  std::vector<uint64_t>().swap(otherKeys_);

  sortDedup(t->md5_, [](const HashTable::md5Row& r) -> const auto& { return r.d; });
  sortDedup(t->sha_, [](const HashTable::shaRow& r) -> const auto& { return r.d; });
  sortDedup(t->other_, [](const HashTable::otherRow& r) -> const std::string& { return r.key; });
  t->md5Bits_ = indexBits(t->md5_.size());
  t->shaBits_ = indexBits(t->sha_.size());
  t->md5Idx_ = buildIndex(t->md5_, t->md5Bits_);
  t->shaIdx_ = buildIndex(t->sha_, t->shaBits_);
  shrinkIfWasteful(t->names_);
  shrinkIfWasteful(t->nameOff_);
  return std::shared_ptr<const HashTable>(std::move(t));
}

// ---- files -------------------------------------------------------------------------------------

namespace {

// ReadLines without a call through std::function per line: the store's load reads millions.
template <class Fn>
Status readLines(std::string_view path, Fn&& fn) {
  auto f = platform::fs::OpenBounded(path);
  if (!f) return Fail(f.error());
  std::string buf(kBufSize, '\0');
  size_t have = 0;
  bool eof = false;
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  };
  while (true) {
    if (!eof && have < buf.size()) {
      auto r = f->Read(buf.data() + have, buf.size() - have);
      if (!r) break;  // a read error ends the file like its end
      if (*r == 0) eof = true;
      have += *r;
    }
    std::string_view data(buf.data(), have);
    size_t pos = 0;
    while (true) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) break;
      handle(data.substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (pos == 0 && have == buf.size()) break;  // a line longer than the buffer ends the reading
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (eof) {
      if (have > 0) handle(std::string_view(buf.data(), have));
      break;
    }
  }
  return Ok();
}

}  // namespace

Status ReadLines(std::string_view path, const std::function<void(std::string_view)>& fn) {
  return readLines(path, fn);
}

size_t SplitTabs(std::string_view line, std::string_view* fields, size_t max) {
  size_t n = 0, start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (n < max) fields[n] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    ++n;
    if (tab == std::string_view::npos) return n;
    start = tab + 1;
  }
}

int64_t ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

void AddHashLine(HashTableBuilder& b, std::string_view line) {
  std::string_view f[5];
  size_t n = SplitTabs(line, f, 5);
  if (n < 4) return;
  b.Add(f[0], f[1], ParseDecimal(f[2]), f[3], n >= 5 && f[4] == "max");
}

Result<std::shared_ptr<const HashTable>> ReadHashTSV(std::string_view path) {
  HashTableBuilder b;
  // A first pass counts the rows of each kind (a tenth of the parse): the arrays are then made
  // once at their size, never grown by copying nor copied to fit while the table fills memory.
  size_t md5 = 0, sha = 0, nameBytes = 0;
  Status counted = readLines(path, [&](std::string_view line) {
    if (line.size() < 2 || line[1] != '\t') return;
    size_t digits = line[0] == 'm' ? 32 : line[0] == 's' ? 64 : 0;
    if (digits == 0) return;
    ++(digits == 32 ? md5 : sha);
    size_t sizeEnd = line.find('\t', std::min(line.size(), digits + 3));
    if (sizeEnd == std::string_view::npos) return;
    size_t nameEnd = line.find('\t', sizeEnd + 1);
    nameBytes += (nameEnd == std::string_view::npos ? line.size() : nameEnd) - sizeEnd - 1;
  });
  if (!counted) return Fail(counted.error());
  b.Reserve(md5, sha, nameBytes);
  Status s = readLines(path, [&](std::string_view line) { AddHashLine(b, line); });
  if (!s) return Fail(s.error());
  return b.Build();
}

Status WriteHashTSV(std::string_view path, const HashTable& t) {
  std::string tmp = std::string(path) + ".tmp";
  std::string buf;
  buf.reserve(kBufSize + 4096);
  bool started = false;
  std::optional<Error> failed;
  auto flush = [&]() {
    if (failed) return;
    Status s = started ? platform::fs::AppendFile(tmp, buf) : platform::fs::WriteFile(tmp, buf);
    started = true;
    if (!s) failed = s.error();
    buf.clear();
  };
  t.ForEach([&](std::string_view key, const hashSigView& sig) {
    size_t colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    buf.append(key.substr(0, colon));
    buf += '\t';
    buf.append(key.substr(colon + 1));
    buf += '\t';
    char num[24];
    auto [p, ec] = std::to_chars(num, num + sizeof num, sig.Size);
    buf.append(num, p);
    buf += '\t';
    buf.append(sig.Name);
    buf += '\t';
    if (sig.Max) buf += "max";
    buf += '\n';
    if (buf.size() >= kBufSize) flush();
  });
  if (!started || !buf.empty()) flush();
  if (!failed) {
    if (auto s = platform::fs::Rename(tmp, path, true); !s) failed = s.error();
  }
  if (failed) {
    (void)platform::fs::Remove(tmp);  // half a store is of no use to anyone
    return Fail(*failed);
  }
  return Ok();
}

}  // namespace veltrane::av::engine

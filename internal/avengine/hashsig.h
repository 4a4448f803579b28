// The bootstrap signature table: several million MD5 and SHA-256 keys held compactly and immutable
// once built, so a new store is swapped in whole behind a shared_ptr while scans keep the old one.
//
// Keys are "m:" + 32 lower-case hex digits or "s:" + 64. Those live as raw digests in sorted arrays
// with a prefix index (a lookup touches one or two cache lines of the array); names are interned in
// one blob. A key of any other shape (the file loader takes keys as they are) is kept apart as text,
// so it is counted and saved again but only ever matched by the same text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::av::engine {

// One signature: Size 0 matches any size; with Max, Size is an upper bound.
struct hashSig {
  int64_t Size = 0;
  std::string Name;
  bool Max = false;
};

// A found entry, pointing into the table that answered (keep the table alive while using Name).
struct hashSigView {
  int64_t Size = 0;
  std::string_view Name;
  bool Max = false;
};

class HashTable {
 public:
  HashTable() = default;
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  size_t Size() const { return md5_.size() + sha_.size() + other_.size(); }
  bool Empty() const { return Size() == 0; }

  // kind is 'm' or 's'; hex as given (a key that is not lower-case hex of the right length is
  // looked up as text among the odd keys).
  std::optional<hashSigView> Find(char kind, std::string_view hex) const;
  // The same with a whole key text ("m:...").
  std::optional<hashSigView> FindKey(std::string_view key) const;

  // Every key in table order (MD5 keys, then SHA-256 keys, each by digest, then the odd keys).
  void ForEach(const std::function<void(std::string_view key, const hashSigView& sig)>& fn) const;

  // The distinct signature names, sorted by bytes.
  std::vector<std::string> UniqueNames() const;
  // Each distinct name a row uses, once, in no set order; the views point into the table.
  void ForEachName(const std::function<void(std::string_view)>& fn) const;
  size_t NameCount() const;

  // Bytes held by the table's arrays (for the status page and the benchmark).
  size_t MemoryBytes() const;

 private:
  friend class HashTableBuilder;
  struct md5Row {
    std::array<uint8_t, 16> d;
    int64_t size;
    uint32_t name;  // top bit: Max
    uint32_t seq;   // input order while building: the later duplicate wins
  };
  struct shaRow {
    std::array<uint8_t, 32> d;
    int64_t size;
    uint32_t name;
    uint32_t seq;
  };
  struct otherRow {
    std::string key;
    int64_t size;
    uint32_t name;
    uint32_t seq;
  };
  std::string_view nameAt(uint32_t packed) const;
  std::vector<bool> usedNames() const;
  hashSigView viewOf(int64_t size, uint32_t packed) const;

  std::vector<md5Row> md5_;
  std::vector<shaRow> sha_;
  std::vector<otherRow> other_;  // sorted by key
  // Prefix index: rows whose digest starts with bucket b lie in [idx[b], idx[b+1]).
  std::vector<uint32_t> md5Idx_, shaIdx_;
  int md5Bits_ = 0, shaBits_ = 0;
  std::string names_;               // every distinct name, back to back
  std::vector<uint32_t> nameOff_;   // name i is names_[nameOff_[i], nameOff_[i+1])
};

// Collects entries, then builds the immutable table. A later entry of the same key replaces the
// earlier one. Not for concurrent use.
class HashTableBuilder {
 public:
  HashTableBuilder();
  ~HashTableBuilder();
  HashTableBuilder(const HashTableBuilder&) = delete;
  HashTableBuilder& operator=(const HashTableBuilder&) = delete;

  // kind and hex as they stand in the key "kind:hex".
  void Add(std::string_view kind, std::string_view hex, int64_t size, std::string_view name, bool max);
  void AddKey(std::string_view key, const hashSig& sig);
  // The same as Add, and true when the key was not in the builder yet. From the first call on the
  // builder keeps an index of its keys and replaces a row in place, so Added() counts distinct keys.
  bool Put(std::string_view kind, std::string_view hex, int64_t size, std::string_view name, bool max);
  // nameBytes 0: an estimate from the row counts.
  void Reserve(size_t md5, size_t sha, size_t nameBytes = 0);
  size_t Added() const;

  // Leaves the builder empty.
  std::shared_ptr<const HashTable> Build();

 private:
  uint32_t intern(std::string_view name);

  std::unique_ptr<HashTable> t_;
  uint32_t seq_ = 0;
  std::vector<uint64_t> slots_;  // open addressing: name hash << 32 | name index + 1; 0 is free
  // Key indexes once Put was called: key hash << 32 | row + 1 per slot; 0 is free.
  bool indexed_ = false;
  bool lastNew_ = false;
  std::vector<uint64_t> md5Keys_, shaKeys_, otherKeys_;
};

// Calls fn for each line of a file (Windows path) read through a 1 MiB buffer, without its line
// end (LF, or CR LF). A line longer than the buffer ends the reading, keeping the lines before it; a
// last line without a line end counts. Fails only when the file cannot be opened.
Status ReadLines(std::string_view path, const std::function<void(std::string_view)>& fn);

// Splits at every tab; fills at most max fields and returns how many there are.
size_t SplitTabs(std::string_view line, std::string_view* fields, size_t max);

// Go's strconv.ParseInt(s, 10, 64); 0 when it does not parse.
int64_t ParseDecimal(std::string_view s);

// One hashes.tsv line "kind TAB hex TAB size TAB name [TAB max]" into b; fewer than four fields: none.
void AddHashLine(HashTableBuilder& b, std::string_view line);

// Reads a hashes.tsv file (Windows path) through a 1 MiB line buffer: "kind TAB hex TAB size TAB
// name [TAB max]". Lines with fewer than four fields are skipped; a line longer than the buffer
// ends the reading, keeping what came before. Fails only when the file cannot be opened.
Result<std::shared_ptr<const HashTable>> ReadHashTSV(std::string_view path);

// Writes the table as hashes.tsv lines to path + ".tmp" through a 1 MiB buffer, then renames it over
// path. Keys without a colon after their first character are left out. On failure path is as it was.
Status WriteHashTSV(std::string_view path, const HashTable& t);

// Lower-case hex of exactly n bytes into out; false for anything else.
bool DecodeLowerHex(std::string_view hex, uint8_t* out, size_t n);

}  // namespace veltrane::av::engine

// The published signature database files (main.cvd, daily.cvd): a resumable download with retries,
// and a reader that streams their hash members into a table builder.
//
// A .cvd is a 512-byte text header ("ClamAV-VDB:time:version:sigs:level:md5:dsig:builder:stime")
// followed by a gzip stream (several members allowed) holding a tar archive. A downloaded file is
// believed only when verifyCVDFrom passes it: the MD5 of the rest of the file equals the header's,
// and the header's signature of that MD5 opens under the publisher's key. The reader alone checks
// the MD5 only when the field holds one, for the files a user imports as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/avengine/hashsig.h"

namespace veltrane::av::db {

// Every database file begins with a header of this many bytes, padded with spaces.
inline constexpr size_t kCvdHeadSize = 512;

// ---- download ----

// Whole percents of a download with a known total, each once as it is reached.
using PctFn = std::function<void(int pct)>;
// Judges a complete part file (its path) before it may replace the destination; an error removes
// the part and leaves the destination as it was. Not retried: the same bytes would come again.
using DownloadCheck = std::function<Status(const std::string& partPath)>;

// Up to three downloadOnce attempts, 3 s apart on the clock; a log line for each failed one.
Result<std::string> downloadFile(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check = {}, std::stop_token st = {});

// One resumable GET into dst + ".part" (its validator for If-Range kept in dst + ".part.ifrange"),
// moved to dst when complete and passed by check. Returns dst.
Result<std::string> downloadOnce(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check = {}, std::stop_token st = {});

// Bytes read at offsets; n bytes or fewer only at the end, 0 past it.
using ReadAtFn = std::function<Result<size_t>(char* buf, size_t n, int64_t offset)>;

// ---- signature ----

// The publisher's key, "MODULUS:EXPONENT" in decimal (the exponent may be left off: the publisher's
// 100001027). Refused, the key kept as it was, when either is not a decimal above 1. An empty key,
// like none set, fails every file's check.
Status SetCVDPublicKey(std::string_view key);

// The 16 bytes (lower-case hex) that the header signature dsig opens to under the key: dsig is a
// number in 64 symbols ("a"-"z", "A"-"Z", "0"-"9", "+", "/" for 0..63), least significant first,
// raised to the exponent modulo the modulus. Fails, naming why, when dsig is empty or holds another
// character, no key is set, or the result is wider than 16 bytes.
Result<std::string> decodeCVDSig(std::string_view dsig);

// Whether a file may be believed: 512 bytes of header whose MD5 field is 32 hex digits equal to the
// MD5 of every byte after it, and whose signature field opens to that MD5. Every refusal names its
// cause in words a user can act on.
Status verifyCVDFrom(const ReadAtFn& readAt);
// Every byte after the 512-byte header, as lower-case MD5 hex.
Result<std::string> cvdBodyMD5(const ReadAtFn& readAt);
Status VerifyCVD(std::string_view path);

// ---- parsing ----

// What the files withdraw: names from .ign/.ign2 members and keys ("m:"/"s:") from .fp/.sfp. The
// caller drops them once every file is merged.
struct cvdWithdrawn {
  std::vector<std::string> names;
  std::vector<std::string> keys;
};

struct cvdParse {
  int64_t count = 0;    // keys new to the builder
  std::string version;  // from the header, even when the parse fails after it
  Status status;
  cvdWithdrawn withdrawn;
};

// Reads a .cvd file (Windows path) into out.
cvdParse parseCVD(std::string_view path, engine::HashTableBuilder& out);

// The same over bytes read at offsets.
cvdParse parseCVDFrom(const ReadAtFn& readAt, engine::HashTableBuilder& out);

// The version field of the header line, or "".
std::string parseCVDVersion(std::string_view head);

// One member's lines (member: its lower-cased name, whose ending picks the format). read fills up
// to n bytes and gives 0 at the end. Returns the keys new to out.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
Result<int64_t> parseSigStream(const ReadFn& read, std::string_view member, engine::HashTableBuilder& out,
                               cvdWithdrawn* withdrawn = nullptr);

// The name from the fields after the hash and size: a last field of up to three digits (a
// functionality level, empty included) is dropped when there are several; control characters
// become spaces (hashes.tsv is tab-separated).
std::string cleanSigName(std::span<const std::string_view> fields);

// Caps far above the real files; tests lower them.
struct cvdLimits {
  int64_t download = int64_t{1} << 30;
  int64_t inflated = int64_t{4} << 30;
  size_t entries = 20'000'000;
};
cvdLimits CVDLimits();
// Other caps for the life of the object.
class ScopedCVDLimits {
 public:
  explicit ScopedCVDLimits(const cvdLimits& l);
  ~ScopedCVDLimits();
  ScopedCVDLimits(const ScopedCVDLimits&) = delete;
  ScopedCVDLimits& operator=(const ScopedCVDLimits&) = delete;

  void Set(const cvdLimits& l);

 private:
  cvdLimits previous_;
};

}  // namespace veltrane::av::db

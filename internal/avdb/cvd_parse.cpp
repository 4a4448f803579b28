/*
 * Streams a database file's hash members into a HashTableBuilder. parseCVD opens the path and
 * parseCVDFrom reads the header, checks the gzip magic and any MD5, then has libarchive pull the
 * body through sourceRead. Members whose ending kindOf knows go to parseSigStream, whose
 * LineParser puts keys into the builder or the withdrawn lists. The MD5 pass ends before the first
 * line is parsed, so a mismatch leaves the builder untouched, while a later failure leaves in it
 * the keys already put. The caps are process-wide atomics that ScopedCVDLimits replaces and
 * restores.
 */
#include "internal/avdb/cvd.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/digest.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"
#include "platform/machine.h"

namespace veltrane::av::db {
namespace {

// Counted without the line feed: a line of exactly 1,048,576 bytes passes and one byte more fails
// the whole member.
constexpr size_t kLineMax = 1 << 20;
constexpr size_t kReadChunk = 1 << 20;
// In bytes, measured after cleaning. A longer name makes its line be skipped, not cut.
constexpr size_t kMaxNameBytes = 120;

// Each cap is atomic by itself, but the three do not change as one. A parse loads the inflated cap
// once per file and the entry cap once per member, so a change takes hold at the next load.
std::atomic<int64_t> gMaxDownload{cvdLimits{}.download};
std::atomic<int64_t> gMaxInflated{cvdLimits{}.inflated};
std::atomic<size_t> gMaxEntries{cvdLimits{}.entries};

// True for an empty string, so callers test the length first.
bool isHex(std::string_view s) {
  for (char c : s)
    if (text::HexDigit(c) < 0) return false;
  return true;
}

// Lower-case hex of a 32- or 64-digit field into buf; "" when it is not one.
std::string_view lowerHex(std::string_view s, char* buf) {
  // The length test comes before the writes because buf holds 64 bytes. The result points into buf
  // and lasts until the next call overwrites it.
  if ((s.size() != 32 && s.size() != 64) || !isHex(s)) return {};
  for (size_t i = 0; i < s.size(); ++i) buf[i] = (s[i] >= 'A' && s[i] <= 'F') ? static_cast<char>(s[i] + 32) : s[i];
  return std::string_view(buf, s.size());
}

void appendClean(std::string& out, std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte of 0x80 or more is negative and would count as below 0x20. The
    // cast keeps such bytes, so UTF-8 names come through whole.
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
}

void cleanSigNameInto(std::string& out, std::span<const std::string_view> f) {
  out.clear();
  if (f.size() > 1) {
    // One field at most is dropped: "A", "1", "2" gives "A:1".
    std::string_view last = f.back();
    if (last.size() <= 3 && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
      f = f.first(f.size() - 1);
  }
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ':';
    appendClean(out, f[i]);
  }
}

enum class Kind { kNone, kHdb, kHsb, kMdb, kFp, kSfp, kIgn, kIgn2 };

// The match is case-sensitive, so the name must be lower-cased already. No ending in the table is
// a suffix of another (".sfp" does not end in ".fp"), so their order is free.
Kind kindOf(std::string_view member) {
  struct Ending {
    std::string_view ext;
    Kind kind;
  };
  static constexpr Ending kEndings[] = {{".hdb", Kind::kHdb}, {".hsb", Kind::kHsb}, {".mdb", Kind::kMdb},
                                        {".fp", Kind::kFp},   {".sfp", Kind::kSfp}, {".ign", Kind::kIgn},
                                        {".ign2", Kind::kIgn2}};
  for (const Ending& e : kEndings)
    if (text::HasSuffix(member, e.ext)) return e.kind;
  return Kind::kNone;
}

// Empty fields are kept: "a::b" gives "a", "", "b". The pieces are views into line and die with
// it.
void splitColons(std::string_view line, std::vector<std::string_view>& f) {
  f.clear();
  size_t start = 0;
  while (true) {
    size_t c = line.find(':', start);
    f.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return;
    start = c + 1;
  }
}

// The state of one member's parse. It is built by aggregate initialisation, so the first four
// fields must keep their order. f, name and hex are scratch space reused from line to line, and
// f's views point into the caller's read buffer, so nothing may keep them after line() returns.
struct LineParser {
  Kind kind;
  bool mdb;
  engine::HashTableBuilder& out;
  cvdWithdrawn* withdrawn;
  int64_t count = 0;
  std::vector<std::string_view> f;
  std::string name;
  char hex[64];

  void take(char k, std::string_view key, std::string_view sizeField, std::span<const std::string_view> nameFields,
            bool max) {
    cleanSigNameInto(name, nameFields);
    if (name.empty() || name.size() > kMaxNameBytes) return;
    // Put is true for a key the builder did not have, so a hash listed twice counts once although
    // its second line still replaces the first.
    if (out.Put(std::string_view(&k, 1), key, engine::ParseDecimal(sizeField), name, max)) ++count;
  }

  void withdrawKey(char k, std::string_view key) {
    if (withdrawn) withdrawn->keys.push_back(std::string(1, k) + ":" + std::string(key));
  }

  void line(std::string_view raw) {
    // Trimming first takes off the carriage return of a CRLF file, which would otherwise stay in
    // the last field and keep "73\r" from being dropped as a level.
    std::string_view l = text::TrimSpace(raw);
    if (l.empty() || l[0] == '#') return;
    splitColons(l, f);
    switch (kind) {
      case Kind::kHdb:
      case Kind::kFp: {
        // lowerHex would take 64 digits as well, so the length test here is what keeps a SHA-256
        // out of the "m" keys.
        if (f.size() < 3 || f[0].size() != 32) return;
        auto h = lowerHex(f[0], hex);
        if (h.empty()) return;
        if (kind == Kind::kFp) return withdrawKey('m', h);
        return take('m', h, f[1], std::span(f).subspan(2), false);
      }
      case Kind::kHsb:
      case Kind::kSfp: {
        if (f.size() < 3) return;
        auto h = lowerHex(f[0], hex);
        if (h.empty()) return;
        // The hash's length picks the key's table: 64 digits go under "s", 32 under "m".
        char k = h.size() == 64 ? 's' : 'm';
        if (kind == Kind::kSfp) return withdrawKey(k, h);
        return take(k, h, f[1], std::span(f).subspan(2), false);
      }
      case Kind::kMdb: {
        // Here the size comes first ("4096:md5:name"), so fields 0 and 1 trade places compared
        // with .hdb.
        if (!mdb || f.size() < 3 || f[1].size() != 32) return;
        auto h = lowerHex(f[1], hex);
        if (h.empty()) return;
        return take('m', h, f[0], std::span(f).subspan(2), true);
      }
      case Kind::kIgn:
      case Kind::kIgn2: {
        if (!withdrawn) return;
        std::span<const std::string_view> nf(f);
        if (kind == Kind::kIgn) {
          // "database:line:name"
          if (nf.size() < 3) return;
          nf = nf.subspan(2);
        } else if (nf.size() > 1 && nf.back().size() == 32 && isHex(nf.back())) {
          nf = nf.first(nf.size() - 1);  // "name:md5 of the signature line"
        }
        // Joined without cleanSigNameInto, so a short number at the end stays part of the name.
        name.clear();
        for (size_t i = 0; i < nf.size(); ++i) {
          if (i > 0) name += ':';
          appendClean(name, nf[i]);
        }
        if (!name.empty() && name.size() <= kMaxNameBytes) withdrawn->names.push_back(name);
        return;
      }
      case Kind::kNone: return;
    }
  }
};

// libarchive's view of the bytes after the header.
struct Source {
  const ReadAtFn* readAt;
  int64_t offset = kCvdHeadSize;
  // libarchive reads straight from this buffer until it asks for the next block, so it has to
  // outlive the archive's reads.
  std::string buf = std::string(kReadChunk, '\0');
  // libarchive carries just a code and a text. The first-hand error is kept here, and parseCVDFrom
  // prefers it to libarchive's wording.
  std::optional<Error> err;
};

la_ssize_t sourceRead(struct archive* a, void* ud, const void** out) {
  auto* s = static_cast<Source*>(ud);
  auto n = (*s->readAt)(s->buf.data(), s->buf.size(), s->offset);
  if (!n) {
    s->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().text().c_str());
    return ARCHIVE_FATAL;
  }
  s->offset += static_cast<int64_t>(*n);
  *out = s->buf.data();
  // A count of 0 at the end of the file is also libarchive's sign for end of input.
  return static_cast<la_ssize_t>(*n);
}

std::string archiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "unexpected EOF";
}

// The header's MD5 field (index 5) when it is 32 hex digits, in lower case; else "".
std::string headMD5(std::string_view head) {
  for (std::string_view piece : text::Split(head, "\n")) {
    if (piece.size() <= 10 || !text::HasPrefix(piece, "ClamAV-VDB:")) continue;
    // Fields from 0: tag, time, version, signature count, level, MD5. A colon inside the time
    // would push the MD5 off index 5.
    auto f = text::Split(text::TrimSpace(piece), ":");
    if (f.size() < 6 || f[5].size() != 32 || !isHex(f[5])) return "";
    return text::ToLower(f[5]);
  }
  return "";
}

}  // namespace

// previous_ is filled before the body calls Set, so it holds the caps found on entry. Nested
// objects must end in reverse order for the outermost values to come back.
ScopedCVDLimits::ScopedCVDLimits(const cvdLimits& l) : previous_(CVDLimits()) { Set(l); }

ScopedCVDLimits::~ScopedCVDLimits() { Set(previous_); }

// Replaces all three caps: a field left out of l goes to its default, not to its earlier value.
// previous_ is not touched.
void ScopedCVDLimits::Set(const cvdLimits& l) {
  gMaxDownload = l.download;
  gMaxInflated = l.inflated;
  gMaxEntries = l.entries;
}

cvdLimits CVDLimits() { return cvdLimits{gMaxDownload.load(), gMaxInflated.load(), gMaxEntries.load()}; }

std::string parseCVDVersion(std::string_view head) {
  for (std::string_view piece : text::Split(head, "\n")) {
    if (piece.size() <= 10 || !text::HasPrefix(piece, "ClamAV-VDB:")) continue;
    auto f = text::Split(text::TrimSpace(piece), ":");
    return f.size() >= 3 ? f[2] : "";
  }
  return "";
}

std::string cleanSigName(std::span<const std::string_view> fields) {
  std::string out;
  cleanSigNameInto(out, fields);
  return out;
}

Result<int64_t> parseSigStream(const ReadFn& read, std::string_view member, engine::HashTableBuilder& out,
                               cvdWithdrawn* withdrawn) {
  LineParser p{kindOf(member), platform::Getenv("VELTRANE_AV_MDB") == "1", out, withdrawn};
  const size_t maxEntries = gMaxEntries.load();
  // One byte more than the longest line, for its line feed.
  std::string buf(kLineMax + 1, '\0');
  size_t have = 0;
  bool eof = false;
  while (true) {
    // Short reads are joined until the buffer is full or the input ends, because a full buffer is
    // what the line-length test below relies on.
    while (!eof && have < buf.size()) {
      auto n = read(buf.data() + have, buf.size() - have);
      if (!n) return Fail(n.error());
      if (*n == 0) eof = true;
      have += *n;
    }
    std::string_view data(buf.data(), have);
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos; pos = nl + 1) p.line(data.substr(pos, nl - pos));
    // A full buffer without a line feed means the line at its start is too long. A long line
    // further in is first moved to the front and gets the whole buffer.
    if (pos == 0 && have == buf.size())
      return Failf("{} 里有一行超过 1 MiB", member);
    // Asked of the builder, not of p.count, so keys from earlier members weigh in. It runs once
    // per buffer, so the builder can pass the cap by what one buffer holds before the parse stops.
    if (out.Added() > maxEntries) return Failf("特征条目超过上限 {} 条", maxEntries);
    // The unfinished tail and its new place may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (eof) {
      if (have > 0) p.line(std::string_view(buf.data(), have));
      break;
    }
  }
  // The last line, when it has no line feed, is parsed after the check in the loop.
  if (out.Added() > maxEntries) return Failf("特征条目超过上限 {} 条", maxEntries);
  return p.count;
}

cvdParse parseCVDFrom(const ReadAtFn& readAt, engine::HashTableBuilder& out) {
  cvdParse res;
  // Moves res out, so the caller must return the result at once. Version, count and withdrawals
  // gathered so far go with it.
  auto fail = [&](Error e) {
    res.status = Fail(std::move(e));
    return std::move(res);
  };
  std::string head(kCvdHeadSize, '\0');
  size_t got = 0;
  while (got < kCvdHeadSize) {
    auto n = readAt(head.data() + got, kCvdHeadSize - got, static_cast<int64_t>(got));
    if (!n) return fail(n.error().Wrap("读 cvd 头失败"));
    if (*n == 0) break;
    got += *n;
  }
  if (got < kCvdHeadSize) return fail(Error(got == 0 ? "读 cvd 头失败: EOF" : "读 cvd 头失败: unexpected EOF"));
  res.version = parseCVDVersion(head);

  // libarchive reads a plain tar as readily as a gzipped one: the magic is checked here.
  char magic[2];
  auto m = readAt(magic, 2, kCvdHeadSize);
  if (!m) return fail(Error("cvd 不是 gzip: " + m.error().text()));
  if (*m < 2) return fail(Error(*m == 0 ? "cvd 不是 gzip: EOF" : "cvd 不是 gzip: unexpected EOF"));
  if (static_cast<unsigned char>(magic[0]) != 0x1f || static_cast<unsigned char>(magic[1]) != 0x8b)
    return fail(Error("cvd 不是 gzip: gzip: invalid header"));

  // This reads the whole body once before libarchive reads it again, so readAt must be able to
  // serve the same offsets twice.
  if (std::string want = headMD5(head); !want.empty()) {
    auto got = cvdBodyMD5(readAt);
    if (!got) return fail(got.error());
    if (*got != want) return fail(Error("cvd 校验失败：内容与文件头 MD5 不符"));
  }

  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail(Error("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Lets a gzip stream with nothing in it open as an archive without entries, which then fails for
  // having no hashes rather than for its format.
  archive_read_support_format_empty(a.get());
  Source src{&readAt};
  // The gzip header was checked above; opening also reads the first tar header, so what fails
  // here is the archive.
  if (archive_read_open(a.get(), &src, nullptr, sourceRead, nullptr) != ARCHIVE_OK)
    return fail(src.err ? *src.err : Error(archiveError(a.get())));

  const int64_t maxInflated = gMaxInflated.load();
  // Filter 0 counts decompressed bytes of the whole stream, members that are skipped included.
  auto inflatedOver = [&] { return archive_filter_bytes(a.get(), 0) > maxInflated; };
  Error overInflated(fmt::format("cvd 解压后超过上限 {} 字节", maxInflated));
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Plain warnings lie at ARCHIVE_WARN and do not stop the parse.
    if (rc < ARCHIVE_WARN) return fail(src.err ? *src.err : Error(archiveError(a.get())));
    if (inflatedOver()) return fail(overInflated);
    const char* p = archive_entry_pathname(e);
    std::string name = text::ToLower(p ? p : "");
    // A skipped member needs no draining, since the next header call passes over its data.
    if (archive_entry_filetype(e) != AE_IFREG || kindOf(name) == Kind::kNone) continue;
    auto read = [&](char* buf, size_t n) -> Result<size_t> {
      la_ssize_t r = archive_read_data(a.get(), buf, n);
      if (r < 0) return Fail(src.err ? *src.err : Error(archiveError(a.get())));
      // Tested on each read too, so one huge member stops midway.
      if (inflatedOver()) return Fail(overInflated);
      return static_cast<size_t>(r);
    };
    auto n = parseSigStream(read, name, out, &res.withdrawn);
    if (!n) return fail(n.error());
    res.count += *n;
  }
  // Only new keys count, so a file that adds none to a shared builder ends here as well.
  if (res.count == 0) return fail(Error("cvd 里没有可用的哈希特征"));
  return res;
}

cvdParse parseCVD(std::string_view path, engine::HashTableBuilder& out) {
  // A path the user gave: a FIFO or a device must not hold the import for ever.
  auto f = platform::fs::OpenBounded(path);
  if (!f) {
    cvdParse res;
    res.status = Fail(f.error());
    return res;
  }
  return parseCVDFrom([&](char* buf, size_t n, int64_t off) { return f->ReadAt(buf, n, off); }, out);
}

}  // namespace veltrane::av::db

/*
 * Downloads a signature container over HTTP with resume, and turns its gzipped tar into rows of a
 * HashTableBuilder plus lists of withdrawn keys and names. A download collects in dst + ".part",
 * with the server's validator in a file beside it, and is renamed onto dst once a declared length
 * and the caller's check agree. Parsing runs from the 512-byte head and its MD5 through libarchive
 * to parseSigStream, which cuts a member into lines for LineParser. Both halves read process-wide
 * atomic limits, so a changed limit reaches later work without being passed down.
 */
#include "internal/av/cvd.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av {
namespace {

using namespace std::chrono_literals;

// The text head is exactly this long, so the gzip data starts at offset 512.
constexpr size_t kHeadSize = 512;
// The longest line allowed, 1,048,576 bytes without its line feed.
constexpr size_t kLineMax = 1 << 20;
constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kMaxNameBytes = 120;

// These start from the defaults in cvdLimits and are replaced by SetCVDLimitsForTest.
std::atomic<int64_t> gMaxDownload{cvdLimits{}.download};
std::atomic<int64_t> gMaxInflated{cvdLimits{}.inflated};
std::atomic<size_t> gMaxEntries{cvdLimits{}.entries};

// ---- download ----------------------------------------------------------------------------------

std::string tagPathOf(const std::string& part) { return part + ".ifrange"; }

// The part and its tag go together: a tag left behind would vouch for bytes of some other file at
// the next resume.
void removePart(const std::string& part) {
  (void)platform::fs::Remove(part);
  (void)platform::fs::Remove(tagPathOf(part));
}

// A strong ETag, else Last-Modified: what If-Range may carry ("" when neither).
std::string validatorOf(const http::Headers& hs) {
  // The first header of each name wins. A weak ETag promises equivalent content, not equal bytes,
  // so it cannot guard a splice: W/"a" with a Last-Modified gives the date, and W/"a" alone gives
  // "".
  std::string etag, modified;
  for (auto& [k, v] : hs) {
    if (etag.empty() && text::EqualFold(k, "ETag")) etag = v;
    if (modified.empty() && text::EqualFold(k, "Last-Modified")) modified = v;
  }
  if (!etag.empty() && !text::HasPrefix(etag, "W/")) return etag;
  return modified;
}

// The first match counts, ignoring case; a missing header and an empty one both give "".
std::string headerOf(const http::Headers& hs, std::string_view name) {
  for (auto& [k, v] : hs)
    if (text::EqualFold(k, name)) return v;
  return "";
}

// A whole non-negative decimal, or nothing.
std::optional<int64_t> decimal(std::string_view s) {
  s = text::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign character, so the end pointer is compared too: "12a" is
  // refused, and a number too large for int64_t fails through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "bytes FIRST-LAST/TOTAL": FIRST, or nothing.
std::optional<int64_t> rangeStart(std::string_view cr) {
  cr = text::TrimSpace(cr);
  if (!text::HasPrefixFold(cr, "bytes ")) return std::nullopt;
  cr.remove_prefix(6);
  size_t dash = cr.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return decimal(cr.substr(0, dash));
}

// The state of one HTTP attempt. onHeaders judges the reply and opens the part, then onBody
// appends to it; either returns false to stop, leaving the reason in err.
struct Transfer {
  std::string url, part;
  // Size of the part found before the request; 0 means a download from the start.
  int64_t resume = 0;
  const PctFn* onPct = nullptr;
  std::optional<Error> err;  // our own verdict; stops the transfer
  bool removeOnErr = false;
  platform::fs::OutFile out;
  // Bytes in the part, including those resumed, so it compares directly with total.
  int64_t count = 0;
  int64_t total = -1;  // -1: undeclared
  // Starts at -1 so that 0 percent is reported as well.
  int lastPct = -1;

  bool onHeaders(int status, const http::Headers& hs) {
    auto fail = [&](std::string text, bool remove = false) {
      err = Error(std::move(text));
      removeOnErr = remove;
      return false;
    };
    int64_t base = 0;
    // A 200 carries the whole file even if a range was asked for, so the old part must go before
    // writing starts at 0.
    if (status == 200) {
      removePart(part);
    } else if (status == 206) {
      if (resume == 0) return fail("服务端回了 206 但本地没有断点");
      // Bytes from anywhere else than the resume point would be spliced in at the wrong place.
      if (rangeStart(headerOf(hs, "Content-Range")) != resume) return fail("服务端续传的位置与断点不符，已清除断点，请重试", true);
      base = resume;
    } else if (status == 416) {
      // The server cannot serve the range from the resume point. With the part removed, the next
      // attempt in downloadFile starts from zero.
      return fail("断点文件与服务端不一致，已清除，请重试", true);
    } else {
      // Other statuses say nothing about the part, so it stays for a later resume.
      return fail(fmt::format("HTTP {}", status));
    }
    // In a 206 the Content-Length covers the remainder alone: resuming at 400 with 600 to come
    // gives 1000.
    if (auto cl = decimal(headerOf(hs, "Content-Length"))) total = *cl + base;
    std::string cr = headerOf(hs, "Content-Range");
    // The total after the slash overrides that sum; an unknown total, "*", is no decimal and
    // leaves it alone.
    if (size_t slash = cr.rfind('/'); slash != std::string::npos) {
      if (auto t = decimal(cr.substr(slash + 1)); t && *t > 0) total = *t;
    }
    if (total <= 0) total = -1;
    // An undeclared size passes here as -1 and is held to the limit chunk by chunk in onBody.
    if (total > gMaxDownload.load()) return fail(fmt::format("文件大小 {} 字节超过下载上限 {} 字节", total, gMaxDownload.load()), true);
    auto f = platform::fs::OpenWrite(part, /*append=*/base > 0, base > 0 ? 0644 : 0666);
    if (!f) return fail(f.error().text());
    out = std::move(*f);
    count = base;
    // The tag is written on a fresh start; a resumed part keeps the one it began with.
    if (base == 0) {
      std::string tag = validatorOf(hs);
      if (tag.empty()) {
        (void)platform::fs::Remove(tagPathOf(part));
      } else {
        (void)platform::fs::WriteFile(tagPathOf(part), tag);
      }
    }
    return true;
  }

  bool onBody(std::string_view chunk) {
    // Tested before the write, so the chunk that would cross the limit never reaches the disk.
    if (count + static_cast<int64_t>(chunk.size()) > gMaxDownload.load()) {
      err = Error(fmt::format("下载超过上限 {} 字节，已停止", gMaxDownload.load()));
      removeOnErr = true;
      return false;
    }
    if (auto w = out.Write(chunk.data(), chunk.size()); !w) {
      // removeOnErr stays false here, so the bytes already written remain for a resume.
      err = w.error();
      return false;
    }
    count += static_cast<int64_t>(chunk.size());
    if (total > 0 && *onPct) {
      // Integer division rounds down, 999 of 1000 being 99, and the callback runs when the whole
      // percent changes rather than per chunk. A resumed transfer starts at its real share, not at
      // 0.
      int pct = static_cast<int>(count * 100 / total);
      if (pct != lastPct) {
        lastPct = pct;
        (*onPct)(pct);
      }
    }
    return true;
  }
};

// A check that failed: the same bytes would fail again, so it is not retried.
struct checkFailed {
  // Set by downloadOnceImpl and read by downloadFile to end its attempts.
  bool yes = false;
};

// One attempt. After the transfer the outcomes are tested in order of cause: our own verdict, the
// transport error, the close, then the byte counts and the caller's check. Just the last step
// touches dst, so a failure before it leaves an existing dst as it was.
Result<std::string> downloadOnceImpl(std::string_view url, std::string_view dst, const PctFn& onPct,
                                     const DownloadCheck& check, std::stop_token st, checkFailed& cf) {
  Transfer t;
  t.url = std::string(url);
  t.part = std::string(dst) + ".part";
  t.onPct = &onPct;
  // An empty part gives resume 0, which is the same as having none.
  if (auto info = platform::fs::Stat(t.part); info && info->IsFile()) t.resume = info->size;

  http::Request req;
  req.url = t.url;
  // Identity: a compressed reply would break the byte count and the resume offsets.
  req.headers = {{"User-Agent", "ClamWin/0.103 (Windows)"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}};
  if (t.resume > 0) {
    req.rangeFrom = t.resume;
    // The part continues only if the file on the server is still the one it was cut from.
    if (auto tag = platform::fs::ReadFile(tagPathOf(t.part), 4096); tag && !text::TrimSpace(*tag).empty())
      req.headers.emplace_back("If-Range", std::string(text::TrimSpace(*tag)));
  }
  req.timeout = 30min;
  req.connectTimeout = 20s;
  req.headerTimeout = 60s;
  req.maxBody = 0;
  req.proxy = http::Proxy::kEnvironment;
  req.stop = st;
  req.onHeaders = [&](int status, const http::Headers& hs) { return t.onHeaders(status, hs); };
  req.onBody = [&](std::string_view chunk) { return t.onBody(chunk); };

  auto resp = http::Do(req);
  // Must be read before Close: it tells whether onHeaders accepted the reply and opened the part.
  bool started = t.out.IsOpen();
  // Closed on every path before the part is removed, checked or renamed. The status is kept until
  // later because a transfer error explains more.
  Status closed = t.out.Close();
  // Our verdict comes before resp, which may merely report that a callback stopped the transfer.
  if (t.err) {
    if (t.removeOnErr) removePart(t.part);
    return Fail(*t.err);
  }
  // A body cut short against its length is an incomplete download like any other: the part stays.
  bool cut = !resp && started && t.total > 0 && t.count < t.total && text::HasSuffix(resp.error().text(), "unexpected EOF");
  // A cut body goes on to the length test below, whose message gives both byte counts.
  if (!resp && !cut) return Fail(resp.error());
  if (!closed) return Fail(closed.error());
  if (t.count == 0) return Fail("服务端返回 0 字节");
  if (t.total > 0 && t.total != t.count)
    return Failf("下载不完整：已下 {} / 共 {} 字节（保留断点，下次续传）", t.count, t.total);
  // The check sees the part's path, not dst, so content it rejects never takes the final name. The
  // part is removed, since resuming it would keep the rejected bytes.
  if (check) {
    if (auto ok = check(t.part); !ok) {
      removePart(t.part);
      cf.yes = true;
      return Fail(ok.error());
    }
  }
  if (auto mv = platform::fs::Rename(t.part, dst, /*replace=*/true); !mv) return Fail(mv.error());
  (void)platform::fs::Remove(tagPathOf(t.part));
  log::Printf("[av] 下载完成 {}：{} 字节（声明 {}）", url, t.count, t.total);
  return std::string(dst);
}

// ---- parsing -----------------------------------------------------------------------------------

bool isHex(std::string_view s) {
  // An empty view passes, so callers test the length themselves.
  for (char c : s)
    if (text::HexDigit(c) < 0) return false;
  return true;
}

// Lower-case hex of a 32- or 64-digit field into buf; "" when it is not one.
std::string_view lowerHex(std::string_view s, char* buf) {
  // buf needs room for 64 characters. The result points into it and is overwritten by the next
  // call with the same buffer.
  if ((s.size() != 32 && s.size() != 64) || !isHex(s)) return {};
  for (size_t i = 0; i < s.size(); ++i) buf[i] = (s[i] >= 'A' && s[i] <= 'F') ? static_cast<char>(s[i] + 32) : s[i];
  return std::string_view(buf, s.size());
}

// Control characters, tabs and line feeds among them, become spaces. Bytes from 0x80 up are kept,
// so UTF-8 names survive.
void appendClean(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
}

// Joins the fields with colons after dropping a last field of at most three digits: {"Win.Test",
// "73"} gives "Win.Test", while {"A", "B"} gives "A:B". An empty last field is dropped too, as
// all_of holds for it. A lone field is kept whatever it is.
void cleanSigNameInto(std::string& out, std::span<const std::string_view> f) {
  out.clear();
  if (f.size() > 1) {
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

// The order of the table does not matter, as no ending is a suffix of another: ".sfp" does not end
// in ".fp". The endings are lower case, which is why parseCVDFrom lowers the member name first.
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

// Empty fields are kept, so "a::b" gives three and an empty line gives one. The views point into
// line, and f is reused to save allocations.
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

// Turns the lines of one member into rows or withdrawals. f, name and hex are scratch space reused
// from line to line; f points into the caller's read buffer and holds good for the current line
// alone.
struct LineParser {
  Kind kind;
  bool mdb;
  HashTableBuilder& out;
  cvdWithdrawn* withdrawn;
  // Rows that Put accepted, not lines seen.
  int64_t count = 0;
  std::vector<std::string_view> f;
  std::string name;
  char hex[64];

  // An empty name, or one over 120 bytes, drops the row without an error.
  void take(char k, std::string_view key, std::string_view sizeField, std::span<const std::string_view> nameFields,
            bool max) {
    cleanSigNameInto(name, nameFields);
    if (name.empty() || name.size() > kMaxNameBytes) return;
    if (out.Put(std::string_view(&k, 1), key, ParseDecimal(sizeField), name, max)) ++count;
  }

  // Keys have the form "m:<hex>" or "s:<hex>", with the same letters that take passes to Put.
  // Without a withdrawn list they are ignored.
  void withdrawKey(char k, std::string_view key) {
    if (withdrawn) withdrawn->keys.push_back(std::string(1, k) + ":" + std::string(key));
  }

  // A malformed line is skipped and never fails the member. In a .hdb member, "<32
  // hex>:68:Win.Test:73" splits into four fields and becomes an 'm' row with size field "68" and
  // name "Win.Test".
  void line(std::string_view raw) {
    std::string_view l = text::TrimSpace(raw);
    if (l.empty() || l[0] == '#') return;
    splitColons(l, f);
    switch (kind) {
      case Kind::kHdb:
      case Kind::kFp: {
        // lowerHex would also take 64 digits, so the MD5 length is demanded here first.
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
        // The digest's length picks the letter: 64 digits give 's', 32 give 'm'.
        char k = h.size() == 64 ? 's' : 'm';
        if (kind == Kind::kSfp) return withdrawKey(k, h);
        return take(k, h, f[1], std::span(f).subspan(2), false);
      }
      case Kind::kMdb: {
        // Size and digest are swapped in this layout, so the hash is field 1 and the size field 0.
        // These lines are skipped unless VELTRANE_AV_MDB is "1".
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
        // Joined here rather than through cleanSigNameInto, because a short numeric last field
        // stays part of a withdrawn name.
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
  // Borrowed from the caller, so it must outlive the archive reads.
  const ReadAtFn* readAt;
  int64_t offset = kHeadSize;
  // libarchive reads straight from this block until it asks for the next one, so it lives here and
  // not in the callback.
  std::string buf = std::string(kReadChunk, '\0');
  // The original read error, which callers report in preference to libarchive's text.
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
  // Zero bytes tell libarchive that the input has ended.
  return static_cast<la_ssize_t>(*n);
}

std::string archiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "unexpected EOF";
}

// Every byte from the end of the header to the end of the file, as MD5 hex.
Result<std::string> bodyMD5(const ReadAtFn& readAt) {
  Digest d = Digest::MD5();
  std::string buf(kReadChunk, '\0');
  for (int64_t off = kHeadSize;;) {
    auto n = readAt(buf.data(), buf.size(), off);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    d.Update(std::string_view(buf.data(), *n));
    // Advances by what was read, so short reads neither skip nor repeat bytes.
    off += static_cast<int64_t>(*n);
  }
  return d.HexFinal();
}

// The header's MD5 field (index 5) when it is 32 hex digits, in lower case; else "".
std::string headMD5(std::string_view head) {
  for (std::string_view piece : text::Split(head, "\n")) {
    // The first line with the prefix decides; later ones are not looked at.
    if (piece.size() <= 10 || !text::HasPrefix(piece, "ClamAV-VDB:")) continue;
    auto f = text::Split(text::TrimSpace(piece), ":");
    if (f.size() < 6 || f[5].size() != 32 || !isHex(f[5])) return "";
    return text::ToLower(f[5]);
  }
  return "";
}

}  // namespace

void SetCVDLimitsForTest(const cvdLimits& l) {
  gMaxDownload = l.download;
  gMaxInflated = l.inflated;
  gMaxEntries = l.entries;
}

// ---- download ----------------------------------------------------------------------------------

Result<std::string> downloadOnce(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check, std::stop_token st) {
  checkFailed cf;
  return downloadOnceImpl(url, dst, onPct, check, std::move(st), cf);
}

// Makes up to three attempts and returns the last error. Because a broken transfer keeps its part,
// the second attempt usually continues where the first ended.
Result<std::string> downloadFile(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check, std::stop_token st) {
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    checkFailed cf;
    auto r = downloadOnceImpl(url, dst, onPct, check, st, cf);
    if (r) return r;
    last = r.error();
    log::Printf("[av] 下载 {} 第 {} 次失败：{}", url, attempt, last.text());
    // A failed check or a stop request ends the loop at once.
    if (cf.yes || st.stop_requested()) break;
    // The third failure returns without a pause.
    if (attempt < 3 && !clock::Sleep(3s, st)) break;
  }
  return Fail(last);
}

// ---- parsing -----------------------------------------------------------------------------------

std::string parseCVDVersion(std::string_view head) {
  for (std::string_view piece : text::Split(head, "\n")) {
    if (piece.size() <= 10 || !text::HasPrefix(piece, "ClamAV-VDB:")) continue;
    auto f = text::Split(text::TrimSpace(piece), ":");
    // Index 2 of the colon-separated head: "ClamAV-VDB:x:27000:y" gives "27000".
    return f.size() >= 3 ? f[2] : "";
  }
  return "";
}

std::string cleanSigName(std::span<const std::string_view> fields) {
  std::string out;
  cleanSigNameInto(out, fields);
  return out;
}

// Reads through one fixed buffer: fill it, hand over the complete lines, move the unfinished tail
// to the front, repeat. Memory use therefore does not grow with the member's size.
Result<int64_t> parseSigStream(const ReadFn& read, std::string_view member, HashTableBuilder& out,
                               cvdWithdrawn* withdrawn) {
  LineParser p{kindOf(member), platform::Getenv("VELTRANE_AV_MDB") == "1", out, withdrawn};
  const size_t maxEntries = gMaxEntries.load();
  // One byte more than the longest line, for its line feed.
  std::string buf(kLineMax + 1, '\0');
  size_t have = 0;
  bool eof = false;
  while (true) {
    // read may return less than asked for, so the buffer is filled until it is full or the input
    // ends; the line length test below relies on that.
    while (!eof && have < buf.size()) {
      auto n = read(buf.data() + have, buf.size() - have);
      if (!n) return Fail(n.error());
      if (*n == 0) eof = true;
      have += *n;
    }
    std::string_view data(buf.data(), have);
    size_t pos = 0;
    // Afterwards pos is the start of the unfinished tail, or 0 when the buffer held no line feed.
    for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos; pos = nl + 1) p.line(data.substr(pos, nl - pos));
    // A full buffer without a line feed holds 1,048,577 bytes of one line, one more than allowed.
    if (pos == 0 && have == buf.size())
      return Failf("{} 里有一行超过 1 MiB", member);
    // Uses the builder's own number, not p.count, because out is shared by the members of a
    // container. It is tested once per buffer rather than per line.
    if (out.Added() > maxEntries) return Failf("特征条目超过上限 {} 条", maxEntries);
    // The ranges may overlap, hence memmove. With 10 bytes held and pos 7, the last 3 move to the
    // front and reading goes on behind them.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (eof) {
      // The last line may lack its line feed.
      if (have > 0) p.line(std::string_view(buf.data(), have));
      break;
    }
  }
  if (out.Added() > maxEntries) return Failf("特征条目超过上限 {} 条", maxEntries);
  return p.count;
}

cvdParse parseCVDFrom(const ReadAtFn& readAt, HashTableBuilder& out) {
  cvdParse res;
  // Moves res out with what it has gathered so far, so a failure after the head was read still
  // carries the version.
  auto fail = [&](Error e) {
    res.status = Fail(std::move(e));
    return std::move(res);
  };
  std::string head(kHeadSize, '\0');
  size_t got = 0;
  while (got < kHeadSize) {
    auto n = readAt(head.data() + got, kHeadSize - got, static_cast<int64_t>(got));
    if (!n) return fail(n.error().Wrap("读 cvd 头失败"));
    if (*n == 0) break;
    got += *n;
  }
  if (got < kHeadSize) return fail(Error(got == 0 ? "读 cvd 头失败: EOF" : "读 cvd 头失败: unexpected EOF"));
  res.version = parseCVDVersion(head);

  // libarchive reads a plain tar as readily as a gzipped one: the magic is checked here.
  char magic[2];
  auto m = readAt(magic, 2, kHeadSize);
  if (!m) return fail(Error("cvd 不是 gzip: " + m.error().text()));
  if (*m < 2) return fail(Error(*m == 0 ? "cvd 不是 gzip: EOF" : "cvd 不是 gzip: unexpected EOF"));
  if (static_cast<unsigned char>(magic[0]) != 0x1f || static_cast<unsigned char>(magic[1]) != 0x8b)
    return fail(Error("cvd 不是 gzip: gzip: invalid header"));

  // The whole body is hashed before a row is put into out, so a mismatch adds nothing to the
  // builder.
  if (std::string want = headMD5(head); !want.empty()) {
    auto got = bodyMD5(readAt);
    if (!got) return fail(got.error());
    if (*got != want) return fail(Error("cvd 校验失败：内容与文件头 MD5 不符"));
  }

  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail(Error("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Lets an archive that inflates to nothing open normally and end at the count test below.
  archive_read_support_format_empty(a.get());
  Source src{&readAt};
  // The gzip header was checked above; opening also reads the first tar header, so what fails
  // here is the archive.
  if (archive_read_open(a.get(), &src, nullptr, sourceRead, nullptr) != ARCHIVE_OK)
    return fail(src.err ? *src.err : Error(archiveError(a.get())));

  const int64_t maxInflated = gMaxInflated.load();
  // Filter 0 is the decompressed end, so this counts all inflated bytes, including tar headers and
  // skipped members.
  auto inflatedOver = [&] { return archive_filter_bytes(a.get(), 0) > maxInflated; };
  Error overInflated(fmt::format("cvd 解压后超过上限 {} 字节", maxInflated));
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings lie above this threshold and reading goes on; a read error from the source goes
    // before libarchive's text.
    if (rc < ARCHIVE_WARN) return fail(src.err ? *src.err : Error(archiveError(a.get())));
    // Moving to the next header inflates the data of a skipped member, so the limit is tested here
    // as well as in read.
    if (inflatedOver()) return fail(overInflated);
    const char* p = archive_entry_pathname(e);
    std::string name = text::ToLower(p ? p : "");
    if (archive_entry_filetype(e) != AE_IFREG || kindOf(name) == Kind::kNone) continue;
    // Zero from libarchive means the end of this member, which parseSigStream takes as end of
    // input.
    auto read = [&](char* buf, size_t n) -> Result<size_t> {
      la_ssize_t r = archive_read_data(a.get(), buf, n);
      if (r < 0) return Fail(src.err ? *src.err : Error(archiveError(a.get())));
      if (inflatedOver()) return Fail(overInflated);
      return static_cast<size_t>(r);
    };
    // Withdrawals from all members gather in res.withdrawn; they are returned to the caller, not
    // applied to out here.
    auto n = parseSigStream(read, name, out, &res.withdrawn);
    if (!n) return fail(n.error());
    res.count += *n;
  }
  // A container holding nothing but withdrawals fails here too, since just accepted rows count.
  if (res.count == 0) return fail(Error("cvd 里没有可用的哈希特征"));
  return res;
}

cvdParse parseCVD(std::string_view path, HashTableBuilder& out) {
  auto f = platform::fs::OpenRead(path);
  if (!f) {
    cvdParse res;
    res.status = Fail(f.error());
    return res;
  }
  // The lambda borrows f, which is fine because parseCVDFrom finishes before f goes out of scope.
  return parseCVDFrom([&](char* buf, size_t n, int64_t off) { return f->ReadAt(buf, n, off); }, out);
}

}  // namespace veltrane::av

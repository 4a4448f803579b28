/*
 * Downloads a file over HTTP into a .part file beside its destination and renames it into place
 * only once it is complete and passes the caller's check, if there is one. An interrupted attempt
 * can leave its part behind, and the next one asks the server to continue from that length. A
 * small side file remembers the ETag or date the part was cut from, so the server can tell whether
 * the part still matches. The header and body callbacks share one Transfer object per attempt, and
 * downloadFile wraps up to three attempts.
 */
#include "internal/avdb/cvd.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/log.h"
#include "base/neterr.h"
#include "base/text.h"
#include "platform/fs.h"

namespace veltrane::av::db {
namespace {

using namespace std::chrono_literals;

std::string tagPathOf(const std::string& part) { return part + ".ifrange"; }

void removePart(const std::string& part) {
  (void)platform::fs::Remove(part);
  (void)platform::fs::Remove(tagPathOf(part));
}

// A strong ETag, else Last-Modified: what If-Range may carry ("" when neither).
std::string validatorOf(const http::Headers& hs) {
  std::string etag, modified;
  for (auto& [k, v] : hs) {
    if (etag.empty() && text::EqualFold(k, "ETag")) etag = v;
    if (modified.empty() && text::EqualFold(k, "Last-Modified")) modified = v;
  }
  // If-Range needs a strong validator, so a weak tag such as W/"abc" gives way to the date.
  if (!etag.empty() && !text::HasPrefix(etag, "W/")) return etag;
  return modified;
}

std::string headerOf(const http::Headers& hs, std::string_view name) {
  for (auto& [k, v] : hs)
    if (text::EqualFold(k, name)) return v;
  return "";
}

// A whole non-negative decimal, or nothing.
std::optional<int64_t> decimal(std::string_view s) {
  s = text::TrimSpace(s);
  int64_t v = 0;
  // from_chars stops at the first character that is not a digit, so the end must be reached: "12a"
  // is refused, as is a number beyond int64.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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

// State of one attempt, filled by the two HTTP callbacks and judged after the request ends. A
// callback that returns false has set err first; removeOnErr says whether the part must go instead
// of serving a later resume.
struct Transfer {
  std::string url, part;
  int64_t resume = 0;
  const PctFn* onPct = nullptr;
  std::optional<Error> err;  // our own verdict; stops the transfer
  bool removeOnErr = false;
  platform::fs::OutFile out;
  int64_t count = 0;
  int64_t total = -1;  // -1: undeclared
  int lastPct = -1;

  bool onHeaders(int status, const http::Headers& hs) {
    auto fail = [&](std::string text, bool remove = false) {
      err = Error(std::move(text));
      removeOnErr = remove;
      return false;
    };
    int64_t base = 0;
    // The whole file is coming, also when a range was asked for but the server ignored it or its
    // file changed, so the old part goes and counting starts at zero.
    if (status == 200) {
      removePart(part);
    } else if (status == 206) {
      if (resume == 0) return fail("服务端回了 206 但本地没有断点");
      // Bytes from anywhere else than the resume point would be spliced in at the wrong place.
      if (rangeStart(headerOf(hs, "Content-Range")) != resume) return fail("服务端续传的位置与断点不符，已清除断点，请重试", true);
      base = resume;
    } else if (status == 416) {
      // The requested range begins at or past the end of the server's file; keeping the part would
      // bring the same answer again.
      return fail("断点文件与服务端不一致，已清除，请重试", true);
    } else {
      return fail(fmt::format("HTTP {}", status));
    }
    // For a 206 the length covers only the rest: resuming at 400 with 600 to come gives 1000. A
    // total after the slash in Content-Range wins over that sum, and "*" there changes nothing.
    if (auto cl = decimal(headerOf(hs, "Content-Length"))) total = *cl + base;
    std::string cr = headerOf(hs, "Content-Range");
    if (size_t slash = cr.rfind('/'); slash != std::string::npos) {
      if (auto t = decimal(cr.substr(slash + 1)); t && *t > 0) total = *t;
    }
    if (total <= 0) total = -1;
    if (total > CVDLimits().download) return fail(fmt::format("文件大小 {} 字节超过下载上限 {} 字节", total, CVDLimits().download), true);
    auto f = platform::fs::OpenWrite(part, /*append=*/base > 0, base > 0 ? 0644 : 0666);
    if (!f) return fail(f.error().text());
    out = std::move(*f);
    count = base;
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
    // Tested before the write, so no chunk takes the part past the limit even when the server
    // declared no length or a wrong one.
    if (count + static_cast<int64_t>(chunk.size()) > CVDLimits().download) {
      err = Error(fmt::format("下载超过上限 {} 字节，已停止", CVDLimits().download));
      removeOnErr = true;
      return false;
    }
    if (auto w = out.Write(chunk.data(), chunk.size()); !w) {
      err = w.error();
      return false;
    }
    count += static_cast<int64_t>(chunk.size());
    if (total > 0 && *onPct) {
      // Resumed bytes count too: 400 kept and 100 new of 1000 report 50. The callback runs only
      // when the whole percentage changes.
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
  bool yes = false;
};

Result<std::string> downloadOnceImpl(std::string_view url, std::string_view dst, const PctFn& onPct,
                                     const DownloadCheck& check, std::stop_token st, checkFailed& cf) {
  Transfer t;
  t.url = std::string(url);
  t.part = std::string(dst) + ".part";
  t.onPct = &onPct;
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
  bool started = t.out.IsOpen();
  // Closed before the part is checked, renamed or removed; a failed close also keeps the file from
  // being accepted as finished.
  Status closed = t.out.Close();
  if (t.err) {
    if (t.removeOnErr) removePart(t.part);
    return Fail(*t.err);
  }
  // A body cut short against its length is an incomplete download like any other: the part stays.
  bool cut = !resp && started && t.total > 0 && t.count < t.total && text::HasSuffix(resp.error().text(), "unexpected EOF");
  if (!resp && !cut) return Fail(resp.error());
  if (!closed) return Fail(closed.error());
  if (t.count == 0) return Fail("服务端返回 0 字节");
  if (t.total > 0 && t.total != t.count)
    return Failf("下载不完整：已下 {} / 共 {} 字节（保留断点，下次续传）", t.count, t.total);
  if (check) {
    // cf tells downloadFile to stop trying. The part goes as well, or a later call would resume
    // from the refused bytes.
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

}  // namespace

Result<std::string> downloadOnce(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check, std::stop_token st) {
  checkFailed cf;
  return downloadOnceImpl(url, dst, onPct, check, std::move(st), cf);
}

// Each attempt continues from the part the one before it left, so a dropped connection need not
// cost the bytes already written. Only the last error is returned.
Result<std::string> downloadFile(std::string_view url, std::string_view dst, const PctFn& onPct,
                                 const DownloadCheck& check, std::stop_token st) {
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    checkFailed cf;
    auto r = downloadOnceImpl(url, dst, onPct, check, st, cf);
    if (r) return r;
    last = r.error();
    log::Printf("[av] 下载 {} 第 {} 次失败：{}", url, attempt, last.text());
    if (cf.yes || st.stop_requested()) break;
    if (attempt < 3 && !clock::Sleep(3s, st)) break;
  }
  // The log keeps the transport's words; the user reads the cause.
  return Fail(neterr::Plain(last));
}


}  // namespace veltrane::av::db

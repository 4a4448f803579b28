/*
 * Turns raw HTTP/1.x bytes into structured values: a head into fields and header pairs, a target
 * into host, path and query, and a body into a string. HeadCheck keeps state from one byte to the
 * next, while the other functions work only from their arguments. BodyFraming derives a Framing
 * from the parsed headers, and ReadBody then follows it, pulling from a ByteSource and passing
 * chunked bodies to readChunked. Malformed heads, framings and bodies are reported through the
 * return value.
 */
#include "app/wire.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace veltrane::app {

namespace {

// Bounds a chunk's size line, extensions included, so a line that never ends cannot grow the
// buffer without limit.
constexpr size_t kChunkLineMax = 4096;
// 64 KiB, applied both to a single trailer line and to the sum of them.
constexpr size_t kTrailerMax = 64 << 10;

// The result is a view into s and must not outlive the text behind it.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "%XX" becomes its byte (and in a query "+" a blank); anything else, a stray "%" included, stays
// as it is.
std::string percentDecode(std::string_view s, bool plusIsBlank = false) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // The index test needs both digits inside s: in "%41" i + 2 is 2 and the size 3, so it becomes
    // "A", while "%4" is copied unchanged. The output is not scanned again, so "%2541" gives
    // "%41".
    if (s[i] == '%' && i + 2 < s.size() && (hi = text::HexDigit(s[i + 1])) >= 0 && (lo = text::HexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += plusIsBlank && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped separator stays data: "a%26b=1" is one pair named "a&b".
// Only the first "=" divides a pair, so "a=b=c" gives "a" the value "b=c", and a pair without "="
// gets an empty value.
Pairs parseQuery(std::string_view q) {
  Pairs out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    size_t eq = pair.find('=');
    std::string name = percentDecode(pair.substr(0, eq), true);
    if (name.empty()) continue;
    out.emplace_back(std::move(name), eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
  }
  // The sort must be stable, or repeated names would lose the order they were sent in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Whether a list header ("Connection: keep-alive, Upgrade") names token, in any case.
bool namesToken(const Pairs& headers, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : headers) {
    if (!text::EqualFold(k, name)) continue;
    for (std::string_view rest = v; !rest.empty();) {
      size_t comma = rest.find(',');
      // Whole list elements are compared, so "closed" does not match "close". Without a comma,
      // substr takes all that is left.
      if (text::EqualFold(trimSpaceTab(rest.substr(0, comma)), token)) return true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return false;
}

// A line ending in CRLF, without it; false at the end of input, on a failed read or past max.
bool readLine(ByteSource& in, size_t max, std::string& line) {
  line.clear();
  for (char c; line.size() <= max;) {
    if (in.Read(&c, 1) != 1) return false;
    if (c == '\n') {
      if (line.empty() || line.back() != '\r') return false;
      line.pop_back();
      return true;
    }
    line += c;
  }
  return false;
}

// Reads n bytes onto out.
bool readExactly(ByteSource& in, uint64_t n, std::string& out) {
  char buf[16 << 10];
  while (n > 0) {
    // Never asks for more than is still missing, so bytes after the body or chunk stay unread.
    // Short reads are normal and just go round again.
    ssize_t got = in.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

BodyResult readChunked(ByteSource& in, size_t cap, std::string& out) {
  std::string line;
  for (;;) {
    if (!readLine(in, kChunkLineMax, line)) return BodyResult::kBroken;
    // Drops chunk extensions: "1a;x=y" leaves "1a", which is 26 bytes.
    std::string_view size = trimSpaceTab(std::string_view(line).substr(0, line.find(';')));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    // The number must fill the whole field. This refuses an empty size, trailing text such as "1g"
    // and values that overflow 64 bits.
    if (size.empty() || ec != std::errc() || p != size.data() + size.size()) return BodyResult::kBroken;
    if (n == 0) break;
    // Subtracting avoids the overflow that out.size() + n could have. It cannot wrap, because out
    // starts empty and each accepted chunk keeps it within cap.
    if (n > cap - out.size()) return BodyResult::kTooBig;
    if (!readExactly(in, n, out)) return BodyResult::kBroken;
    if (!readLine(in, 1, line) || !line.empty()) return BodyResult::kBroken;  // the CRLF after the data
  }
  // Trailer lines, up to the blank line; their values are not used.
  for (size_t total = 0;;) {
    if (!readLine(in, kTrailerMax, line)) return BodyResult::kBroken;
    if (line.empty()) return BodyResult::kOk;
    // Many short lines would each pass the limit of readLine, so their lengths are also summed.
    total += line.size();
    if (total > kTrailerMax) return BodyResult::kBroken;
  }
}

}  // namespace

HeadCheck::Verdict HeadCheck::Feed(char c) {
  if (state_ != kDone) {
    // cr_ still describes the previous byte here, so this must come before the update below.
    bool bareLF = c == '\n' && !cr_;
    cr_ = c == '\r';
    if (bareLF) return kBad;
  }
  switch (state_) {
    case kRequestLine:
      if (c == '\n') state_ = kLineStart;
      return kMore;
    case kLineStart:
      if (c == ' ' || c == '\t') return kBad;
      state_ = c == '\r' ? kBlankCR : kName;
      return kMore;
    case kBlankCR:
      if (c == '\n') return state_ = kDone, kEnd;
      // The CR did not begin a blank line, so the line is an ordinary one and this byte is judged
      // as part of its name.
      state_ = kName;
      [[fallthrough]];
    case kName:
      // Since the colon has not come yet, a blank anywhere before it is refused, also in a line
      // that turns out to have no colon.
      if (c == ' ' || c == '\t') return kBad;
      if (c == ':') state_ = kValue;
      if (c == '\n') state_ = kLineStart;  // a line without a colon, which the head's reader skips
      return kMore;
    case kValue:
      if (c == '\n') state_ = kLineStart;
      return kMore;
    case kDone:
      return kEnd;
  }
  return kMore;
}

std::optional<Head> ParseHead(std::string_view raw) {
  Head h;
  size_t eol = raw.find('\n');
  // The eol == 0 test protects the eol - 1 index that follows.
  if (eol == std::string_view::npos || eol == 0 || raw[eol - 1] != '\r') return std::nullopt;
  std::string_view line = raw.substr(0, eol - 1);
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, giving "GET", "/a" and "HTTP/1.1". A third
  // blank, or two in a row, fails the check below.
  size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = line.substr(sp2 + 1);
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (std::find(std::begin(kMethods), std::end(kMethods), h.method) == std::end(kMethods) || h.target.empty() ||
      (h.version != "HTTP/1.1" && h.version != "HTTP/1.0")) {
    return std::nullopt;
  }
  for (raw.remove_prefix(eol + 1); !raw.empty();) {
    eol = raw.find('\n');
    std::string_view l = raw.substr(0, eol);
    raw.remove_prefix(eol == std::string_view::npos ? raw.size() : eol + 1);
    // An unfinished last line is ignored; raw is already empty, so the loop ends.
    if (eol == std::string_view::npos) continue;
    // Skipping such a line would drop what it says, its Content-Length and the body's framing with it.
    if (l.empty() || l.back() != '\r') return std::nullopt;
    l.remove_suffix(1);
    if (l.empty()) break;  // the blank line ends the head
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the value is trimmed; the name is kept exactly as sent. The pairs own copies and do not
    // depend on raw.
    h.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trimSpaceTab(l.substr(colon + 1))));
  }
  return h;
}

bool KeepsAlive(const Head& h) {
  // Checked first, so "close" wins when both tokens are present, in either version.
  if (namesToken(h.headers, "Connection", "close")) return false;
  return h.version == "HTTP/1.1" || namesToken(h.headers, "Connection", "keep-alive");
}

Target ParseTarget(std::string_view target) {
  Target t;
  size_t question = target.find('?');
  // The query is cut off before the scheme and escapes are looked at, so a "?" written as "%3F"
  // remains part of the path.
  if (question != std::string_view::npos) t.query = parseQuery(target.substr(question + 1));
  std::string_view rest = target.substr(0, question);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && text::EqualFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find('/');
      t.host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  // Here "+" stays a plus; it means a blank only in queries.
  t.path = percentDecode(rest);
  return t;
}

Result<Framing> BodyFraming(const Pairs& headers) {
  std::optional<std::string_view> length, coding;
  for (const auto& [k, v] : headers) {
    bool isLength = text::EqualFold(k, "Content-Length"), isCoding = text::EqualFold(k, "Transfer-Encoding");
    if (!isLength && !isCoding) continue;
    auto& slot = isLength ? length : coding;
    // Repeats are accepted only with identical text: "5" twice is fine, while "5" and "05"
    // conflict.
    if (slot && *slot != v) return Fail("请求内容读取失败", Errc::kInvalid);
    slot = v;
  }
  Framing f;
  if (coding) {
    // A length next to a coding would give the body two possible ends, so the pair is refused.
    if (!text::EqualFold(*coding, "chunked") || length) return Fail("请求内容读取失败", Errc::kInvalid);
    f.kind = Framing::kChunked;
    return f;
  }
  if (!length) return f;
  auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), f.length);
  // Only plain digits that fit 64 bits pass; a list such as "5, 5" stops at the comma and fails.
  if (length->empty() || ec != std::errc() || p != length->data() + length->size()) {
    return Fail("请求内容读取失败", Errc::kInvalid);
  }
  f.kind = Framing::kLength;
  return f;
}

std::string_view StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The binary search needs kTexts in ascending order of code, so new entries must go in their
  // place. A missing code such as 306 lands on 307 and fails the equality test.
  auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), status, [](const auto& e, int s) { return e.first < s; });
  return it != std::end(kTexts) && it->first == status ? it->second : "";
}

BodyResult ReadBody(ByteSource& in, const Framing& f, size_t cap, std::string& out) {
  out.clear();
  switch (f.kind) {
    case Framing::kNone:
      return BodyResult::kOk;
    case Framing::kLength:
      // Comes before reserve, so an announced length above cap allocates nothing.
      if (f.length > cap) return BodyResult::kTooBig;
      out.reserve(static_cast<size_t>(f.length));
      // On kBroken out may hold the part that did arrive.
      return readExactly(in, f.length, out) ? BodyResult::kOk : BodyResult::kBroken;
    case Framing::kChunked:
      return readChunked(in, cap, out);
  }
  return BodyResult::kBroken;
}

}  // namespace veltrane::app

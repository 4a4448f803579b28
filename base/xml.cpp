#include "base/xml.h"

#include <utility>

#include "base/text.h"

namespace veltrane::xml {

namespace {

// A character XML lets a document hold: a reference to anything else (NUL, other controls,
// surrogates, U+FFFE, past U+10FFFF) is no character and stays as written.
bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference at the start of s ("&amp;", "&#38;", "&#x26;") decoded onto out, and its length;
// 0 for any other text, a reference without its ';' or one that names no character.
size_t decodeRef(std::string_view s, std::string& out) {
  static const std::pair<std::string_view, char> ents[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (auto& [e, c] : ents) {
    if (s.starts_with(e)) {
      out += c;
      return e.size();
    }
  }
  if (!s.starts_with("&#")) return 0;
  int base = 10;
  size_t i = 2;
  if (i < s.size() && s[i] == 'x') {  // XML spells the hex form with a small x only
    base = 16;
    i++;
  }
  size_t first = i;
  char32_t v = 0;
  for (int d; i < s.size() && (d = digitValue(s[i], base)) >= 0; i++) {
    v = v * base + d;
    if (v > 0x10FFFF) return 0;  // also keeps the sum from overflowing
  }
  if (i == first || i >= s.size() || s[i] != ';' || !xmlChar(v)) return 0;
  text::AppendRune(out, v);
  return i + 1;
}

}  // namespace

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = s[i] == '&' ? decodeRef(s.substr(i), out) : 0;
    if (n == 0) out += s[i++];
    i += n;
  }
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> Element(std::string_view doc, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = doc.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return Unescape(doc.substr(a, b - a));
}

}  // namespace veltrane::xml

/*
 * Decodes, encodes, compares, trims, splits and measures UTF-8 text. The functions that work rune
 * by rune go through DecodeRune, which reports an invalid byte as n == 0; a caller that goes on
 * past it must step one byte itself, or its loop would never end. What becomes of that byte
 * differs: case mapping copies it, comparison and conversion treat it as U+FFFD, and trimming
 * stops at it. Case mapping and widths beyond ASCII read one shared locale object, built on first
 * use and kept for the life of the process.
 */
#include "base/text.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>

namespace veltrane::text {
namespace {

// Case mapping through glibc's C.UTF-8 tables, without touching the process locale (numbers keep
// the C locale everywhere).
locale_t utf8Locale() {
  // A function-local static: the first call builds it once, even with several threads calling. It
  // is null if newlocale fails, and callers then leave case unchanged or use width 1.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

constexpr char32_t kBad = 0xFFFD;

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t& n) {
  n = 0;
  if (i >= s.size()) return kBad;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    n = 1;
    return b0;
  }
  size_t need;
  char32_t cp;
  // Bounds for the second byte only. Narrowing them rejects overlong forms, surrogates and values
  // above U+10FFFF: E0 9F BF would give U+07FF, which fits two bytes, so after E0 the second byte
  // starts at A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Too few bytes left for the sequence: with two bytes left and need 2, 2 <= 2 makes it invalid.
  // i < s.size() was checked above, so the subtraction can't wrap.
  if (s.size() - i <= need) return kBad;
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return kBad;
    cp = (cp << 6) | (b & 0x3F);
  }
  n = need + 1;
  return cp;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so what is appended is valid
  // whatever r is.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kBad;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (n == 0 || !IsSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last rune (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n;
    char32_t r = DecodeRune(s, start, n);
    // start + n != end catches stray trailing bytes: in " \x80" the step back lands on the blank,
    // whose one byte doesn't reach the end, so nothing is trimmed.
    if (n == 0 || start + n != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = utf8Locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

namespace {
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The cast to one byte holds only because both mapping functions keep ASCII runes in ASCII.
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (n == 0) {  // keep invalid bytes as they are
      out += s[i++];
      continue;
    }
    AppendRune(out, f(r));
    i += n;
  }
  return out;
}

// Both directions are tried because some pairs meet in only one: σ and final ς differ in lower
// case but share the upper case Σ.
bool foldEq(char32_t a, char32_t b) {
  return a == b || ToLowerRune(a) == ToLowerRune(b) || ToUpperRune(a) == ToUpperRune(b);
}
}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t ra = DecodeRune(a, i, n), rb = DecodeRune(b, j, m);
    // An invalid byte compares as U+FFFD, so it equals any other invalid byte and a real U+FFFD.
    if (n == 0) ra = 0xFFFD, n = 1;
    if (m == 0) rb = 0xFFFD, m = 1;
    if (!foldEq(ra, rb)) return false;
    i += n, j += m;
  }
  // Both must be used up: "kind" against "kinds" leaves an s over.
  return i == a.size() && j == b.size();
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // Walk rune by rune so prefixes whose case forms differ in byte length still match.
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    size_t n, m;
    char32_t ra = DecodeRune(s, i, n), rb = DecodeRune(prefix, j, m);
    if (n == 0) ra = 0xFFFD, n = 1;
    if (m == 0) rb = 0xFFFD, m = 1;
    if (!foldEq(ra, rb)) return false;
    i += n, j += m;
  }
  return true;
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  // Whole copies are lowered first because case forms may differ in byte length, so the suffix
  // can't be located in the original by its own size.
  std::string ls = ToLower(s), lx = ToLower(suffix);
  return ls.size() >= lx.size() && ls.compare(ls.size() - lx.size(), lx.size(), lx) == 0;
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  return ToLower(s).find(ToLower(sub)) != std::string::npos;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means no field is open; otherwise start is where the current one began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    bool sp = n != 0 && IsSpace(r);
    if (n == 0) n = 1;
    if (sp) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {  // Go: split after each UTF-8 sequence
    for (size_t i = 0; i < s.size();) {
      size_t n;
      DecodeRune(s, i, n);
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      // The rest is added even if empty, so "a," gives "a" and "", and an empty s gives one empty
      // part. With an empty sep, an empty s gives none.
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // find matches an empty string at every position without moving forward, so the loop below would
  // not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t k = s.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(s.substr(pos, k - pos));
    out.append(to);
    // Goes on after the match, so matches don't overlap: "aaa" with "aa" to "b" gives "ba".
    pos = k + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    DecodeRune(s, i, n);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (n == 0) {
      AppendRune(out, kBad);
      ++i;
      continue;
    }
    AppendRune(out, r);
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t c = 0;
  for (size_t i = 0; i < s.size(); ++c) {
    size_t n;
    DecodeRune(s, i, n);
    i += n ? n : 1;
  }
  return c;
}

int RuneWidth(char32_t r) {
  // Controls are settled before the locale is used: wcwidth gives -1 for them, which the end of
  // this function would count as 1.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  locale_t l = utf8Locale();
  if (!l) return 1;
  // glibc has no wcwidth_l: borrow the UTF-8 tables on this thread for the one call.
  locale_t old = uselocale(l);
  int w = wcwidth(static_cast<wchar_t>(r));
  uselocale(old);
  // wcwidth gives -1 for a rune it holds unprintable, counted here as one column.
  return w < 0 ? 1 : w;
}

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    w += n ? size_t(RuneWidth(r)) : 1;
    i += n ? n : 1;
  }
  return w;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (n == 0) r = kBad, n = 1;
    if (r >= 0x10000) {
      // For example, U+1F642 less 0x10000 is 0xF642: the top ten bits, 0x3D, give D83D and the low
      // ten, 0x242, give DE42.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    i += n;
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Skips the low half just used; the loop's own step passes the high half.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kBad;
    }
    AppendRune(out, c);
  }
  return out;
}

void ToLowerValidUTF8(std::string_view s, std::string& out) {
  out.clear();
  // Leaves room for growth, since one bad byte becomes three bytes; longer output still makes the
  // string grow.
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, its own lower case
      ++i;
      continue;
    }
    AppendRune(out, ToLowerRune(r));
    i += n;
  }
}

}  // namespace veltrane::text

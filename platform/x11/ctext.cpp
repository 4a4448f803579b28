#include "platform/x11/ctext.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <utility>

#include "base/text.h"

namespace veltrane::platform::x11 {

namespace {

constexpr char32_t kBad = 0xFFFD;
constexpr unsigned char kEsc = 0x1b, kCsi = 0x9b, kStx = 0x02;

enum class kind { ascii, jisRoman, katakana, latin1, code, unknown };

// A designated set: how its characters read and how many bytes each takes.
struct charset {
  kind k = kind::unknown;
  size_t width = 1;
  // kind::code: the converter's name for the set's EUC form, which it is fed: prefix, then each
  // byte of the character with its high bit set.
  const char* code = "";
  std::string_view prefix;
  bool full = false;  // 96 characters: 0xA0 and 0xFF are characters too
};

constexpr charset kAscii{kind::ascii};
constexpr charset kLatin1{kind::latin1, 1, "", "", true};

constexpr std::pair<char, const char*> sets96[] = {
    {'B', "ISO-8859-2"},  {'C', "ISO-8859-3"},  {'D', "ISO-8859-4"},  {'L', "ISO-8859-5"},  {'G', "ISO-8859-6"},
    {'F', "ISO-8859-7"},  {'H', "ISO-8859-8"},  {'M', "ISO-8859-9"},  {'V', "ISO-8859-10"}, {'Y', "ISO-8859-13"},
    {'_', "ISO-8859-14"}, {'b', "ISO-8859-15"}, {'f', "ISO-8859-16"}, {'T', "TIS-620"}};

struct wide {
  char final;
  const char* code;
  std::string_view prefix;
};
// GB 2312, JIS X 0208, KS C 5601, JIS X 0212, CNS 11643 planes 1 and 2.
constexpr wide sets94x2[] = {{'A', "EUC-CN", ""},    {'B', "EUC-JP", ""},          {'C', "EUC-KR", ""},
                             {'D', "EUC-JP", "\x8f"}, {'G', "EUC-TW", ""}, {'H', "EUC-TW", "\x8e\xa2"}};

// The names extended segments carry, as X spells them.
constexpr std::pair<std::string_view, const char*> extended[] = {
    {"iso8859-14", "ISO-8859-14"}, {"iso8859-15", "ISO-8859-15"}, {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},          {"armscii-8", "ARMSCII-8"},    {"georgian-academy", "GEORGIAN-ACADEMY"},
    {"georgian-ps", "GEORGIAN-PS"}, {"viscii1.1-1", "VISCII"},     {"tcvn-5712", "TCVN5712-1"},
    {"big5-0", "BIG5"},            {"big5hkscs-0", "BIG5-HKSCS"}, {"gbk-0", "GBK"},
    {"gb18030-0", "GB18030"},      {"iso10646-1", "UCS-2BE"},     {"utf-8", "UTF-8"}};

charset set94(unsigned char f) {
  switch (f) {
    case 'B': return kAscii;
    case 'J': return {kind::jisRoman};
    case 'I': return {kind::katakana};
    default: return {};
  }
}

charset set96(unsigned char f) {
  if (f == 'A') return kLatin1;
  for (auto& [fin, code] : sets96) {
    if (fin == f) return {kind::code, 1, code, "", true};
  }
  return {kind::unknown, 1, "", "", true};
}

charset set94x2(unsigned char f) {
  for (const wide& w : sets94x2) {
    if (w.final == f) return {kind::code, 2, w.code, w.prefix};
  }
  // The final byte tells the width of a set not known here.
  return {kind::unknown, f < 0x60 ? 2u : f < 0x70 ? 3u : 4u};
}

// Converters to UTF-8, each opened once per text.
class converters {
 public:
  converters() = default;
  converters(const converters&) = delete;
  converters& operator=(const converters&) = delete;
  ~converters() {
    for (auto& [name, cd] : open_) {
      if (cd != failed()) iconv_close(cd);
    }
  }

  // Appends in (all of it in code) as UTF-8. What cannot be read gives U+FFFD and skips unit bytes,
  // one character of a fixed-width set.
  void run(std::string& out, const char* code, std::string_view in, size_t unit) {
    iconv_t cd = get(code);
    if (cd == failed()) {
      if (!in.empty()) text::AppendRune(out, kBad);
      return;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[256];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd, &src, &left, &dst, &room);
      out.append(buf, size_t(dst - buf));
      if (r == size_t(-1) && errno != E2BIG) {
        text::AppendRune(out, kBad);
        size_t skip = std::min(unit, left);
        src += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
      }
    }
    char* dst = buf;
    size_t room = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, size_t(dst - buf));
  }

 private:
  static iconv_t failed() { return reinterpret_cast<iconv_t>(-1); }
  iconv_t get(const char* code) {
    auto [it, added] = open_.try_emplace(code, failed());
    if (added) it->second = iconv_open("UTF-8", code);
    return it->second;
  }
  std::map<std::string, iconv_t> open_;
};

class decoder {
 public:
  explicit decoder(std::string_view ct) : ct_(ct) {}

  std::string run() {
    while (i_ < ct_.size()) {
      unsigned char c = byte(i_);
      if (c == kEsc) {
        escape();
      } else if (c == kCsi) {
        controlSequence();
      } else if (c == '\t' || c == '\n' || c == ' ') {
        out_ += char(c);
        ++i_;
      } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
        ++i_;
      } else {
        character(c >= 0x80 ? gr_ : gl_, c >= 0x80);
      }
    }
    return std::move(out_);
  }

 private:
  unsigned char byte(size_t i) const { return static_cast<unsigned char>(ct_[i]); }

  // One character of cs from i_: width bytes on the same side.
  void character(const charset& cs, bool high) {
    auto onSide = [&](unsigned char b) {
      if (!high) return b >= 0x21 && b <= 0x7e;
      return (b >= 0xa1 && b <= 0xfe) || (cs.full && (b == 0xa0 || b == 0xff));
    };
    if (!onSide(byte(i_))) {  // 0xA0 or 0xFF of a 94-character set
      bad();
      ++i_;
      return;
    }
    std::string ch(cs.prefix);
    size_t j = i_;
    for (; j < ct_.size() && j - i_ < cs.width && onSide(byte(j)); ++j) ch += char(byte(j) | 0x80);
    size_t got = j - i_;
    i_ = j;
    if (got < cs.width) return bad();
    unsigned char v = byte(j - 1) & 0x7f;
    switch (cs.k) {
      case kind::ascii: out_ += char(v); break;
      case kind::jisRoman: text::AppendRune(out_, v == 0x5c ? U'\u00a5' : v == 0x7e ? U'\u203e' : char32_t(v)); break;
      case kind::katakana: v <= 0x5f ? text::AppendRune(out_, U'\uff61' + (v - 0x21)) : bad(); break;
      case kind::latin1: text::AppendRune(out_, char32_t(v | 0x80)); break;
      case kind::code: conv_.run(out_, cs.code, ch, ch.size()); break;
      case kind::unknown: bad(); break;
    }
  }

  // ESC, intermediate bytes, a final byte: a designation, a UTF-8 or an extended segment; any
  // other sequence is dropped.
  void escape() {
    size_t j = i_ + 1;
    while (j < ct_.size() && byte(j) >= 0x20 && byte(j) <= 0x2f) ++j;
    if (j >= ct_.size()) {
      i_ = j;
      return;
    }
    unsigned char f = byte(j);
    std::string_view inter = ct_.substr(i_ + 1, j - i_ - 1);
    if (f < 0x30 || f > 0x7e) {  // not a sequence: what follows reads on
      i_ = j;
      return;
    }
    i_ = j + 1;
    if (inter == "(") {
      gl_ = set94(f);
    } else if (inter == ")") {
      gr_ = set94(f);
    } else if (inter == "-") {
      gr_ = set96(f);
    } else if (inter == "$(") {
      gl_ = set94x2(f);
    } else if (inter == "$)") {
      gr_ = set94x2(f);
    } else if (inter == "%" && f == 'G') {
      size_t end = ct_.find("\x1b%@", i_);
      if (end == std::string_view::npos) end = ct_.size();
      out_ += text::ToValidUTF8(ct_.substr(i_, end - i_));
      i_ = std::min(end + 3, ct_.size());
    } else if (inter == "%/" && f >= '0' && f <= '4') {
      extendedSegment();
    }
  }

  // Two length bytes (seven bits each, high bit set), then the set's name, STX and the text. X's
  // own encoder counts only the head (the length bytes, name and STX): its text runs to the next
  // escape.
  void extendedSegment() {
    if (i_ + 2 > ct_.size() || byte(i_) < 0x80 || byte(i_ + 1) < 0x80) return;
    size_t len = size_t(byte(i_) & 0x7f) << 7 | (byte(i_ + 1) & 0x7f);
    size_t start = i_ + 2;
    size_t stx = ct_.find(char(kStx), start);
    if (stx == std::string_view::npos || stx - start >= len) {
      i_ = std::min(start + len, ct_.size());
      return;
    }
    std::string name = text::ToLower(ct_.substr(start, stx - start));
    size_t end = len > name.size() + 3 ? std::min(start + len, ct_.size()) : std::min(ct_.find(char(kEsc), stx), ct_.size());
    std::string_view body = ct_.substr(stx + 1, end - stx - 1);
    i_ = end;
    for (auto& [n, code] : extended) {
      if (n == name) return conv_.run(out_, code, body, 1);
    }
    if (!body.empty()) bad();
  }

  // CSI, parameter and intermediate bytes, a final byte: the direction marks.
  void controlSequence() {
    size_t j = i_ + 1;
    while (j < ct_.size() && byte(j) >= 0x20 && byte(j) <= 0x3f) ++j;
    if (j < ct_.size() && byte(j) >= 0x40 && byte(j) <= 0x7e) ++j;
    i_ = j;
  }

  void bad() { text::AppendRune(out_, kBad); }

  std::string_view ct_;
  size_t i_ = 0;
  charset gl_ = kAscii;
  charset gr_ = kLatin1;
  std::string out_;
  converters conv_;
};

}  // namespace

std::string FromCompoundText(std::string_view ct) { return decoder(ct).run(); }

}  // namespace veltrane::platform::x11

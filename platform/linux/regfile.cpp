/*
 * Converts registry values between three forms: the Value held in memory, the registry's raw
 * bytes, and the text of a registry script with either of two headers. DecodeScriptBytes yields
 * the UTF-8 text that ParseScript cuts into sections, with readData turning what follows each "="
 * into a Value; AppendValueLine goes the other way, one value at a time. In memory SZ and
 * EXPAND_SZ keep UTF-8 in data without a terminator, MULTI_SZ keeps its items in strings, and
 * other types keep raw bytes in data. Value::Bytes and ValueFromBytes both depend on that layout
 * and have to change together.
 */
#include "platform/linux/regfile.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace veltrane::platform::reg {

std::string TypeName(ValueType t) {
  switch (t) {
    case NONE: return "REG_NONE";
    case SZ: return "REG_SZ";
    case EXPAND_SZ: return "REG_EXPAND_SZ";
    case BINARY: return "REG_BINARY";
    case DWORD: return "REG_DWORD";
    case DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case LINK: return "REG_LINK";
    case MULTI_SZ: return "REG_MULTI_SZ";
    case RESOURCE_LIST: return "REG_RESOURCE_LIST";
    case FULL_RESOURCE_DESCRIPTOR: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case RESOURCE_REQUIREMENTS_LIST: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case QWORD: return "REG_QWORD";
    // Scripts can carry any 32-bit type number through hex(n), so an unlisted one is named by its
    // value: 0x10 gives "REG_0x10".
    default: return fmt::format("REG_0x{:x}", t);
  }
}

std::string Value::Bytes() const {
  using detail::Utf16LE;
  switch (type) {
    case SZ:
    // Two zero bytes make one UTF-16 terminator. They are built by count because a "\0\0" literal
    // would end at its first NUL and add nothing.
    case EXPAND_SZ: return Utf16LE(data) + std::string(2, '\0');
    case MULTI_SZ: {
      std::string out;
      // Each item gets a terminator and the list one more: a, b becomes 61 00 00 00 62 00 00 00 00
      // 00, and an empty list is just 00 00.
      for (const auto& s : strings) out += Utf16LE(s) + std::string(2, '\0');
      return out + std::string(2, '\0');
    }
    default: return data;
  }
}

namespace {

// The strings of a multi-string whose one terminator is already dropped: every NUL ends one.
std::vector<std::string> splitNuls(const std::string& all) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      // Two NULs in a row give an empty item, so empty strings inside a list survive.
      out.push_back(all.substr(from, i - from));
      from = i + 1;
    }
  }
  // Text after the last NUL still counts, so a list stored without terminators keeps its last
  // item.
  if (from < all.size()) out.push_back(all.substr(from));
  return out;
}

}  // namespace

Value ValueFromBytes(std::string name, ValueType type, std::string_view bytes) {
  Value v;
  v.name = std::move(name);
  v.type = type;
  if (type == SZ || type == EXPAND_SZ) {
    // All NULs at the end are dropped and Bytes adds exactly one back, so data stored with
    // several, or with none, does not return byte for byte. NULs in the middle stay.
    v.data = detail::FromUtf16LE(bytes);
    while (!v.data.empty() && v.data.back() == '\0') v.data.pop_back();
  } else if (type == MULTI_SZ) {
    // Go's reading: drop one terminator, then every NUL ends a string.
    std::string all = detail::FromUtf16LE(bytes);
    // The items a, b arrive as a NUL b NUL NUL. Dropping one NUL leaves two items; without this
    // step splitNuls would add an empty third.
    if (!all.empty() && all.back() == '\0') all.pop_back();
    v.strings = splitNuls(all);
  } else {
    v.data.assign(bytes);
  }
  return v;
}

}  // namespace veltrane::platform::reg

namespace veltrane::platform::reg::detail {

std::string Utf16LE(std::string_view utf8) {
  std::u16string u = text::ToUTF16(utf8);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Low byte first whatever the host's byte order: U+4E2D becomes 2d 4e.
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string FromUtf16LE(std::string_view bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  // An odd last byte has no partner and is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the uint8_t casts a byte from 0x80 up could sign-extend and overwrite the other half
    // of the unit.
    u += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  return text::FromUTF16(u);
}

// False when a control character below 0x20 occurs. The cast matters: where char is signed, the
// bytes of non-ASCII UTF-8 text are negative and would all count as control characters.
bool CleanName(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string DecodeScriptBytes(std::string_view b) {
  auto u8 = [](size_t i, std::string_view s) { return static_cast<uint8_t>(s[i]); };
  // Byte order marks are tried first because they settle the encoding; the guess from a zero byte
  // comes after them.
  if (b.size() >= 2 && u8(0, b) == 0xff && u8(1, b) == 0xfe) return FromUtf16LE(b.substr(2));
  if (b.size() >= 2 && u8(0, b) == 0xfe && u8(1, b) == 0xff) {
    std::string le(b.substr(2));
    // Swapping each pair turns big-endian text into the little-endian form FromUtf16LE reads.
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return FromUtf16LE(le);
  }
  if (b.size() >= 3 && u8(0, b) == 0xef && u8(1, b) == 0xbb && u8(2, b) == 0xbf) return std::string(b.substr(3));
  // No mark, but a zero second byte: an ASCII first letter in UTF-16LE looks like this, 57 00 for
  // "W". Anything else is passed on unchanged.
  if (b.size() >= 2 && b[0] != 0 && b[1] == 0) return FromUtf16LE(b);
  return std::string(b);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is dropped only at the end, where splitting CRLF text at the newline leaves
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; other bytes must match exactly. To test for equality, callers compare
// the sizes as well.
bool startsFold(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Nothing but blanks or a comment left.
bool restIsEmpty(std::string_view s) {
  s = trim(s);
  return s.empty() || s.front() == ';';
}

// A quoted string at s[0] == '"': its unescaped text, and where it ends. \\ and \" are the
// editor's escapes; \n is also read (other writers use it); any other backslash stays as it is.
std::optional<std::string> readQuoted(std::string_view s, size_t& end) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '\\' || n == '"') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      out += c;
      continue;
    }
    if (c == '"') {
      // Points just past the closing quote and is set only on success. For "C:\\a"= the text is
      // C:\a and end is 7, the index of the equals sign.
      end = i + 1;
      return out;
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<std::string> readHexList(std::string_view s) {
  std::string out;
  size_t semi = s.find(';');
  if (semi != std::string_view::npos) s = s.substr(0, semi);
  s = trim(s);
  // No bytes at all is valid data: "hex:" stands for an empty value.
  if (s.empty()) return out;
  size_t i = 0;
  // The bound includes s.size() so that "01," gets one more round, in which the empty last item is
  // accepted as a trailing comma. "01,,02" and a lone "," are refused.
  while (i <= s.size()) {
    size_t comma = s.find(',', i);
    std::string_view item = trim(s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    bool last = comma == std::string_view::npos;
    if (item.empty()) {
      if (last && !out.empty()) break;  // a trailing comma
      return std::nullopt;
    }
    // One digit is enough for a byte, and two at most keep v within 255.
    if (item.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : item) {
      int d = text::HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
    if (last) break;
    i = comma + 1;
  }
  return out;
}

// ANSI text of a REGEDIT4 hex(2)/hex(7) value (our ANSI is UTF-8) as stored text.
Value fromAnsi(std::string name, ValueType type, const std::string& bytes) {
  Value v;
  v.name = std::move(name);
  v.type = type;
  std::string all = bytes;
  if (type == EXPAND_SZ) {
    // The text ends at its first NUL; when there is none, npos makes substr take all of it.
    size_t nul = all.find('\0');
    v.data = all.substr(0, nul);
    return v;
  }
  if (!all.empty() && all.back() == '\0') all.pop_back();
  v.strings = splitNuls(all);
  return v;
}

// The data after "=": nullopt when it is not one of the script's forms.
std::optional<ScriptValue> readData(std::string name, std::string_view d, int version) {
  ScriptValue sv;
  d = trim(d);
  // A lone "-" after the equals sign asks for the value to be deleted, so only its name and the
  // remove flag are filled in.
  if (!d.empty() && d.front() == '-' && restIsEmpty(d.substr(1))) {
    sv.value.name = std::move(name);
    sv.remove = true;
    return sv;
  }
  if (!d.empty() && d.front() == '"') {
    size_t end = 0;
    auto s = readQuoted(d, end);
    if (!s || !restIsEmpty(d.substr(end))) return std::nullopt;
    sv.value.name = std::move(name);
    sv.value.type = SZ;
    sv.value.data = std::move(*s);
    return sv;
  }
  if (startsFold(d, "dword:")) {
    std::string_view h = d.substr(6);
    size_t n = 0;
    uint32_t v = 0;
    while (n < h.size() && text::HexDigit(h[n]) >= 0) v = v * 16 + static_cast<uint32_t>(text::HexDigit(h[n++]));
    // v may have wrapped on a longer run of digits, but more than eight are refused here before it
    // is used.
    if (n == 0 || n > 8 || !restIsEmpty(h.substr(n))) return std::nullopt;
    sv.value.name = std::move(name);
    sv.value.type = DWORD;
    // Stored low byte first, as the registry holds it: dword:0000000a becomes 0a 00 00 00.
    for (int i = 0; i < 4; ++i) sv.value.data += static_cast<char>((v >> (8 * i)) & 0xff);
    return sv;
  }
  if (startsFold(d, "hex")) {
    std::string_view h = d.substr(3);
    ValueType type = BINARY;
    if (!h.empty() && h.front() == '(') {
      size_t close = h.find(')');
      // close counts from the opening bracket, so 1 means "()" and 9 allows eight digits, the most
      // that fit in t.
      if (close == std::string_view::npos || close == 1 || close > 9) return std::nullopt;
      uint32_t t = 0;
      for (char c : h.substr(1, close - 1)) {
        int dgt = text::HexDigit(c);
        if (dgt < 0) return std::nullopt;
        t = t * 16 + static_cast<uint32_t>(dgt);
      }
      type = t;
      h = h.substr(close + 1);
    }
    if (h.empty() || h.front() != ':') return std::nullopt;
    auto bytes = readHexList(h.substr(1));
    if (!bytes) return std::nullopt;
    // Under the version 4 header these two types hold single-byte text; under version 5 their
    // bytes are UTF-16 and go through ValueFromBytes.
    if (version == 4 && (type == EXPAND_SZ || type == MULTI_SZ)) {
      sv.value = fromAnsi(std::move(name), type, *bytes);
    } else {
      sv.value = ValueFromBytes(std::move(name), type, *bytes);
    }
    return sv;
  }
  return std::nullopt;
}

Error lineError(int line, std::string_view text) {
  std::string shown(text.substr(0, 60));
  // The cut at 60 bytes may fall inside a multi-byte character, which is why the text goes through
  // ToValidUTF8 before it is shown.
  if (text.size() > 60) shown += "…";
  return Error(fmt::format("注册表脚本第 {} 行无法识别：{}", line, text::ToValidUTF8(shown)), Errc::kInvalid);
}

}  // namespace

// Kept outside the unnamed namespace so that a caller that passed deepLine can build the same
// message from the line it got back.
Error DeepKeyError(int line) { return Error(fmt::format("注册表脚本第 {} 行：{}", line, kDeepImportText), Errc::kInvalid); }

// Counts the levels below the root, ignoring one trailing backslash. Under HKU the first level
// names a user and is not counted, so HKU\S-1\A and HKCU\A are both 1 deep. The size checks keep a
// longer root that merely starts with HKU out of this.
size_t KeyDepth(std::string_view key) {
  if (key.ends_with('\\')) key.remove_suffix(1);
  size_t sep = 0;
  for (char c : key) sep += c == '\\';
  std::string_view root = key.substr(0, key.find('\\'));
  bool users = (root.size() == 3 && startsFold(root, "HKU")) || (root.size() == 10 && startsFold(root, "HKEY_USERS"));
  return users && sep > 0 ? sep - 1 : sep;
}

// Splits the text into lines, checks the header, then reads keys, values and stamps in order; the
// first bad line fails the whole script. A key deeper than kMaxDepth is an error when deepLine is
// null. Otherwise the key is left out with its values, and *deepLine gets the first such line, or
// 0 when there is none.
Result<Script> ParseScript(std::string_view text, int* deepLine) {
  std::vector<std::string_view> lines;
  for (size_t i = 0; i <= text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  Script sc;
  if (deepLine) *deepLine = 0;
  bool skipping = false;  // inside a key left out for its depth
  size_t i = 0;
  while (i < lines.size() && trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return Fail("不是注册表脚本：文件是空的", Errc::kInvalid);
  std::string_view head = trim(lines[i]);
  if (startsFold(head, kHeader5) && head.size() == kHeader5.size()) {
    sc.version = 5;
  } else if (startsFold(head, kHeader4) && head.size() == kHeader4.size()) {
    sc.version = 4;
  } else {
    return Fail(fmt::format("不是注册表脚本：开头一行应是“{}”或“{}”", kHeader5, kHeader4), Errc::kInvalid);
  }
  for (++i; i < lines.size(); ++i) {
    int lineNo = static_cast<int>(i) + 1;
    std::string_view l = trim(lines[i]);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == ';') {
      // A stamp belongs to the section above it. While skipping it is ignored, since back() would
      // be the section before the one left out.
      if (!skipping && !sc.sections.empty() && startsFold(l, ";mtime=")) {
        // A stamp that is not a plain decimal within int64 is no stamp at all.
        std::string_view num = l.substr(7);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (!num.empty() && num.front() != '-' && ec == std::errc() && end == num.data() + num.size()) {
          sc.sections.back().mtime = v;
        }
      }
      continue;
    }
    if (l.front() == '[') {
      size_t close = l.rfind(']');
      if (close == std::string_view::npos || !restIsEmpty(l.substr(close + 1))) return Fail(lineError(lineNo, l));
      // Blanks before the root name are layout; at the end they belong to the last key's name.
      auto trimLeft = [](std::string_view k) {
        while (!k.empty() && isBlank(k.front())) k.remove_prefix(1);
        return k;
      };
      std::string_view key = trimLeft(l.substr(1, close - 1));
      Section s;
      s.line = lineNo;
      if (!key.empty() && key.front() == '-') {
        s.remove = true;
        key = trimLeft(key.substr(1));
      }
      if (key.empty()) return Fail(lineError(lineNo, l));
      // Set anew at each key line, so a shallow key after a deep one is read normally. The "-" is
      // already gone and does not count towards the root name.
      skipping = KeyDepth(key) > kMaxDepth;
      if (skipping) {
        if (!deepLine) return Fail(DeepKeyError(lineNo));
        if (*deepLine == 0) *deepLine = lineNo;
        continue;
      }
      s.key = std::string(key);
      sc.sections.push_back(std::move(s));
      continue;
    }
    if (l.front() != '"' && l.front() != '@') return Fail(lineError(lineNo, l));
    // A value needs a key above it. While skipping, sections may be empty, and the values are
    // still checked for form but not stored.
    if (sc.sections.empty() && !skipping) return Fail(lineError(lineNo, l));
    std::string name;
    // Right for "@", the key's default value, whose name stays empty; readQuoted moves it past a
    // quoted name.
    size_t at = 1;
    if (l.front() == '"') {
      auto n = readQuoted(l, at);
      if (!n) return Fail(lineError(lineNo, l));
      name = std::move(*n);
    }
    while (at < l.size() && isBlank(l[at])) ++at;
    if (at >= l.size() || l[at] != '=') return Fail(lineError(lineNo, l));
    // An owned string, because joined lines do not lie next to each other in the text.
    std::string logical(l.substr(at + 1));
    // Hex data goes on over lines that end with a backslash.
    if (startsFold(trim(logical), "hex")) {
      while (true) {
        std::string_view t = trim(logical);
        if (t.empty() || t.back() != '\\' || i + 1 >= lines.size()) break;
        // Drops the backslash and adds the next line without its indent: "hex:01,\" and "  02"
        // join to "hex:01,02". Moving i here keeps the outer loop from reading the line again,
        // while lineNo still names the first one for errors.
        logical = std::string(t.substr(0, t.size() - 1)) + std::string(trim(lines[++i]));
      }
    }
    auto sv = readData(std::move(name), logical, sc.version);
    if (!sv) return Fail(lineError(lineNo, l));
    if (!skipping) sc.sections.back().values.push_back(std::move(*sv));
  }
  return sc;
}

namespace {

// The counterpart of readQuoted: C:\a is written as C:\\a and reads back the same.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Strings written as hex are UTF-16, so lines for EXPAND_SZ and MULTI_SZ belong under the version
// 5 header; version 4 reads them as single-byte text.
void AppendValueLine(std::string& out, const Value& v, std::string_view eol) {
  std::string head = v.name.empty() ? std::string("@=") : "\"" + escaped(v.name) + "\"=";
  // A control character such as a newline would break the quoted form, which must fit on one line.
  // Such a string goes out as hex(1) instead.
  if (v.type == SZ && CleanName(v.data)) {
    out += head + "\"" + escaped(v.data) + "\"";
    out += eol;
    return;
  }
  // A DWORD of another length has no dword: form and falls through to hex(4), which keeps its
  // bytes exactly.
  if (v.type == DWORD && v.data.size() == 4) {
    uint32_t d = 0;
    // Starts at the last byte, the highest one, so 0a 00 00 00 prints as 0000000a.
    for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<uint8_t>(v.data[static_cast<size_t>(i)]);
    out += head + fmt::format("dword:{:08x}", d);
    out += eol;
    return;
  }
  std::string kind = v.type == BINARY ? std::string("hex:") : fmt::format("hex({:x}):", v.type);
  head += kind;
  out += head;
  // The editor keeps each line within 80 columns: after a byte and its comma reach column 77 it
  // continues on the next line, indented by two.
  size_t col = text::ToUTF16(head).size();
  std::string bytes = v.Bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
    // No comma follows the last byte, so a line is never broken after it.
    if (i + 1 == bytes.size()) break;
    out += ',';
    col += 3;
    // With a head of 8 columns such as "a"=hex: the first line holds 23 bytes (8 + 69 = 77), and
    // each full line after it 25 (2 + 75).
    if (col >= 77) {
      out += '\\';
      out += eol;
      out += "  ";
      col = 2;
    }
  }
  out += eol;
}

}  // namespace veltrane::platform::reg::detail

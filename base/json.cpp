/*
 * Turns JSON text into a tree of Values and back, following Go's encoding rules and error texts,
 * and moves data between such trees and C++ records. Parsing goes through one Parser object, which
 * keeps open containers on its own stack and returns either a finished tree or an error. Writing
 * goes through Writer, which walks a tree and appends to one string. The record functions sit on
 * top: encoding builds a tree from a Record's field table and then marshals it, while decoding
 * parses first, matches object keys to fields, and collects problems in a DecodeState that Finish
 * turns into a Status. Deep trees are walked with explicit work lists instead of recursion.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/text.h"

namespace veltrane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;  // Go's decoder limit

Error invalid(std::string text) { return Error(std::move(text), Errc::kInvalid); }

// ---- writer ----

// The two-character escapes that the writer and Go's character quoting share.
const char* shortEscape(unsigned char c) {
  // The double quote is absent because the two callers differ on it: a JSON string must escape it,
  // a Go character literal must not. A nullptr result means that no short form exists and the
  // caller picks another one.
  switch (c) {
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// Copies unescaped stretches in one go: start marks the first byte not yet written, and flush
// appends everything from there up to i. Every branch that writes a replacement must flush first
// and then move start past the replaced input, or bytes would be lost or written twice. Besides
// what JSON requires, <, > and & are escaped too, so the text can sit inside HTML.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s, start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      if (b == '"') {
        out += "\\\"";
      } else if (const char* e = shortEscape(b)) {
        out += e;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, n);
    // A length of 0 marks a byte that does not decode. Only that one byte is replaced, so decoding
    // resumes at the very next byte.
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (r == 0x2028 || r == 0x2029) {  // line separators that break JavaScript string literals
      flush(i);
      out += "\\u202";
      out += kHex[r & 0xF];
      start = i += n;
    } else {
      i += n;
    }
  }
  flush(s.size());
  out += '"';
}

// Go's float text: the shortest digits that read back the same, laid out in fixed notation, or in
// exponent form outside [1e-6, 1e21) with "e-07" shortened to "e-7".
void appendFloat(std::string& out, double d) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+06"
  double a = std::fabs(d);
  // Zero is below 1e-6 as well, but it belongs in fixed notation and has to be excluded by hand.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    // The exponent has at least two digits, so only e-07 to e-09 can match here: 1e-07 has its 'e'
    // four places from the end and loses the zero. Positive exponents in this branch start at 21
    // and have no leading zero.
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // The sign is taken from the text, not from a comparison with zero, so negative zero is written
  // as -0.
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The digits are gathered without their point, which is then placed anew from the exponent.
  // 1.5e-03 gives digits 15 and exponent -3, hence "0." plus two zeros plus 15, or 0.0015.
  std::string digits(sci.substr(0, 1));
  if (e > 1) digits.append(sci.substr(2, e - 2));
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Number of digits left of the point. 1.2345e+06 has five digits and needs seven, so two zeros
  // are added to make 1234500; 1.5e+00 needs one, so the point goes after the 1.
  auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// State of one marshalling run. When err is set, out holds a partial text that must not be used.
// The prefix and indent are views, so their storage has to outlive the call to write.
struct Writer {
  std::string out;
  bool pretty = false;
  std::string_view prefix, indent;
  std::optional<Error> err;

  void newline(size_t depth) {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  }

  // Iterative, so that the deepest value the reader accepts cannot exhaust the stack.
  void write(const Value& root) {
    // A container whose opening bracket is written but whose closing one is not; next is the index
    // of the child to write after the current one.
    struct Level {
      const Value* v;
      size_t next;
    };
    std::vector<Level> open;
    const Value* cur = &root;
    for (;;) {
      // A non-null cur is a value still to be written. It is null just after a container closes,
      // when the only work left is to go on with the parent.
      if (cur != nullptr) {
        // Empty containers are left to scalar, which writes them as [] or {} with no line break
        // inside, even in pretty mode.
        if (cur->is_structured() && !cur->empty()) {
          out += cur->is_array() ? '[' : '{';
          open.push_back({cur, 0});
        } else if (!scalar(*cur)) {
          return;
        }
      }
      if (open.empty()) return;
      Level& top = open.back();
      bool object = top.v->is_object();
      if (top.next == top.v->size()) {
        // The container being closed is still on the stack, so one level is subtracted to line its
        // bracket up with the line that opened it.
        if (pretty) newline(open.size() - 1);
        out += object ? '}' : ']';
        open.pop_back();
        cur = nullptr;
        continue;
      }
      if (top.next > 0) out += ',';
      if (pretty) newline(open.size());
      if (object) {
        const auto& member = *(top.v->get_ref<const Value::object_t&>().begin() + static_cast<ptrdiff_t>(top.next));
        appendString(out, member.first);
        out += pretty ? ": " : ":";
        cur = &member.second;
      } else {
        cur = &top.v->get_ref<const Value::array_t&>()[top.next];
      }
      // Must happen before the next pass: pushing a child there can reallocate open and leave top
      // dangling.
      ++top.next;
    }
  }

  // Writes a value that needs no Level of its own, including empty containers. It returns false
  // only after setting err, which makes write stop at once.
  bool scalar(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null: out += "null"; return true;
      case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
      case Value::value_t::number_integer: out += fmt::format_int(v.get<int64_t>()).str(); return true;
      case Value::value_t::number_unsigned: out += fmt::format_int(v.get<uint64_t>()).str(); return true;
      case Value::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
          err = invalid(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
          return false;
        }
        appendFloat(out, d);
        return true;
      }
      case Value::value_t::string: appendString(out, v.get_ref<const std::string&>()); return true;
      case Value::value_t::array: out += "[]"; return true;
      case Value::value_t::object: out += "{}"; return true;
      default:  // binary and discarded values have no JSON form
        err = invalid("json: unsupported value: binary");
        return false;
    }
  }
};

Result<std::string> marshal(const Value& v, bool pretty, std::string_view prefix, std::string_view indent) {
  Writer w{.pretty = pretty, .prefix = prefix, .indent = indent};
  w.write(v);
  if (w.err) return Fail(*w.err);
  return std::move(w.out);
}

// ---- reader ----

// Go's quoteChar: the offending byte as a Go character literal; a byte above 0x7F reads as U+00XX.
std::string quoteChar(unsigned char c) {
  // The two quotes swap roles compared with a JSON string: the single one is escaped and the
  // double one stands bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  if (const char* e = shortEscape(c)) {
    q += e;
  } else if (c == '\a' || c == '\v') {
    q += c == '\a' ? "\\a" : "\\v";
  } else if (c < 0x20 || c == 0x7F) {
    // By this point the bytes with a named escape are gone, so this covers the remaining control
    // characters; 0x01 reads as '\x01'.
    q += fmt::format("\\x{:02x}", c);
  } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // not printable for Go
    q += fmt::format("\\u{:04x}", c);
  } else {
    text::AppendRune(q, c);
  }
  q += '\'';
  return q;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a character that is not a hex digit, which callers must test before using the
// result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text that from_chars found out of range is too large (else too small).
bool overflows(std::string_view num) {
  // Estimates the decimal position of the first non-zero digit. 1e400 gives 1 - 0 + 400 = 401, too
  // large; 0.001e-400 gives 1 - 3 - 400 = -402, too small. Zeros after the point count as leading
  // too, as long as no other digit has come before them. The text must already have passed the
  // number grammar, because nothing is checked here.
  long digitsBefore = 0, leadingZeros = 0, exp = 0;
  bool seenNonZero = false, afterPoint = false;
  size_t i = num[0] == '-' ? 1 : 0;
  for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
    if (num[i] == '.') {
      afterPoint = true;
    } else if (!seenNonZero && num[i] == '0') {
      ++leadingZeros;
    } else {
      seenNonZero = true;
    }
    if (!afterPoint && num[i] != '.') ++digitsBefore;
  }
  if (i < num.size()) {
    ++i;
    bool neg = num[i] == '-';
    if (num[i] == '+' || num[i] == '-') ++i;
    // The cap keeps an exponent with very many digits from overflowing the long.
    for (; i < num.size(); ++i) exp = std::min(exp * 10 + (num[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  return digitsBefore - leadingZeros + exp > 0;
}

// A container whose closing bracket has not been read. Arrays collect in array; objects collect in
// members, with duplicates still present, while key holds the name whose value is being read.
struct Frame {
  bool object = false;
  Value array = Value::array();
  std::vector<std::pair<std::string, Value>> members;
  std::string key;
};

// Single-use parser over a view, so the text must outlive run. The position i_ moves forward
// through the helpers, and the first syntax error ends the parse.
class Parser {
 public:
  explicit Parser(std::string_view s, bool firstOnly = false) : s_(s), firstOnly_(firstOnly) {}

  // Alternates between two states. Without a value it opens a container or reads a scalar; with
  // one it hands it to the innermost frame and then expects a comma or the closing bracket. A
  // closed container becomes the current value itself, so the next pass gives it to its parent, or
  // returns it if the stack is empty.
  Result<Value> run() {
    Value cur;
    bool have = false;  // false: a value starts at i_; true: cur holds a finished value
    for (;;) {
      if (!have) {
        skipSpace();
        if (eof()) return end();
        char c = s_[i_];
        if (c == '{' || c == '[') {
          // Checked before the shortcut for empty containers, so with 10000 containers open even a
          // further [] is refused.
          if (stack_.size() >= kMaxDepth) return error(c, "exceeded max depth");
          ++i_;
          skipSpace();
          char close = c == '{' ? '}' : ']';
          // Only here may a closing bracket follow an opening one. After a comma a value or key is
          // required, so [1,] fails at the bracket.
          if (!eof() && s_[i_] == close) {
            ++i_;
            cur = c == '{' ? Value::object() : Value::array();
            have = true;
            continue;
          }
          stack_.emplace_back().object = c == '{';
          if (c == '{' && !readKey(stack_.back().key)) return fail();
          continue;
        }
        if (!scalar(cur)) return fail();
        have = true;
        continue;
      }
      if (stack_.empty()) {
        skipSpace();
        if (!firstOnly_ && !eof()) return error(s_[i_], "after top-level value");
        // Looked at only once the syntax has been accepted, so a syntax error further on takes
        // precedence over a number out of range.
        if (numberErr_) return Fail(*numberErr_);
        return cur;
      }
      Frame& f = stack_.back();
      skipSpace();
      if (f.object) {
        // The key is left moved-from, which is fine because readString clears it before the next
        // key is read.
        f.members.emplace_back(std::move(f.key), std::move(cur));
      } else {
        f.array.get_ref<Value::array_t&>().push_back(std::move(cur));
      }
      if (eof()) return end();
      char c = s_[i_++];
      if (c == ',') {
        have = false;
        if (f.object) {
          skipSpace();
          if (!readKey(f.key)) return fail();
        }
      } else if (c == (f.object ? '}' : ']')) {
        // The result is moved out before the pop, since f refers to the frame that the pop
        // destroys. The flag have stays true, so the container is treated as a finished value.
        cur = f.object ? closeObject(f.members) : std::move(f.array);
        stack_.pop_back();
      } else {
        return error(c, f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Go's scanner meets the end of input as a space: where a space is wrong, that is the error it names.
  char at() const { return eof() ? ' ' : s_[i_]; }
  void skipSpace() {
    while (!eof() && isSpace(s_[i_])) ++i_;
  }
  std::unexpected<Error> end() { return Fail(invalid("unexpected end of JSON input")); }
  std::unexpected<Error> error(char c, std::string_view context) {
    return Fail(invalid(fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(c)), context)));
  }
  // The helpers below leave their error in err_ and return false.
  std::unexpected<Error> fail() { return Fail(*err_); }
  bool setEnd() {
    err_ = end().error();
    return false;
  }
  bool setError(char c, std::string_view context) {
    err_ = error(c, context).error();
    return false;
  }

  // Of duplicate keys the last value wins, at the place of the first.
  static Value closeObject(std::vector<std::pair<std::string, Value>>& members) {
    Value out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    obj.reserve(members.size());
    // Lookup by key in this object type is a linear scan. That is cheap for a few members but
    // quadratic for many, so larger objects go through a hash index.
    if (members.size() <= 8) {
      for (auto& [k, v] : members) obj[std::move(k)] = std::move(v);
      return out;
    }
    // Maps each key to its first index. The views point into the strings of members, so the loop
    // may move values but must leave the keys alone. For a:1, b:2, a:3 the 3 is moved into slot 0
    // and order becomes 0, 1, giving a:3, b:2.
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(members.size());
    std::vector<size_t> order;
    for (size_t i = 0; i < members.size(); ++i) {
      auto [it, fresh] = at.try_emplace(members[i].first, i);
      if (fresh) {
        order.push_back(i);
      } else {
        members[it->second].second = std::move(members[i].second);
      }
    }
    for (size_t i : order) detail::AppendMember(out, members[i].first, std::move(members[i].second));
    return out;
  }

  // Reads a key and its colon and stops right after the colon. The caller must have skipped spaces
  // first, or a blank would be reported as a bad start of a key.
  bool readKey(std::string& key) {
    if (eof()) return setEnd();
    if (s_[i_] != '"') return setError(s_[i_], "looking for beginning of object key string");
    if (!readString(key)) return false;
    skipSpace();
    if (eof()) return setEnd();
    if (s_[i_] != ':') return setError(s_[i_], "after object key");
    ++i_;
    return true;
  }

  bool scalar(Value& out) {
    char c = s_[i_];
    switch (c) {
      case '"': {
        std::string s;
        if (!readString(s)) return false;
        out = std::move(s);
        return true;
      }
      // The value is set before the word is checked; on a mismatch run returns the error and drops
      // it.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number(out);
        return setError(c, "looking for beginning of value");
    }
  }

  bool literal(std::string_view word) {
    for (char want : word) {
      // Input that stops early is reported as a space: "tru" fails with ' ' where 'e' was
      // expected.
      if (eof() || s_[i_] != want) return setError(at(), fmt::format("in literal {} (expecting '{}')", word, want));
      ++i_;
    }
    return true;
  }

  // Requires at least one digit, so forms such as "1." and "1e" are refused.
  bool digits(std::string_view context) {
    if (eof() || !isDigit(s_[i_])) return setError(at(), context);
    while (!eof() && isDigit(s_[i_])) ++i_;
    return true;
  }

  bool number(Value& out) {
    size_t b = i_;
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then reported
    // as a character after the value.
    if (!eof() && s_[i_] == '0') {
      ++i_;
    } else if (!digits("in numeric literal")) {
      return false;
    }
    bool integral = true;
    if (!eof() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (!digits("after decimal point in numeric literal")) return false;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits("in exponent of numeric literal")) return false;
    }
    std::string_view num = s_.substr(b, i_ - b);
    const char* first = num.data();
    const char* last = first + num.size();
    // Non-negative integers are stored unsigned and negative ones signed. Those that do not fit 64
    // bits fall through and become doubles, as does -0, whose sign an integer would lose.
    if (integral && num != "-0") {
      if (num[0] == '-') {
        int64_t i;
        if (std::from_chars(first, last, i).ec == std::errc()) {
          out = i;
          return true;
        }
      } else if (uint64_t u; std::from_chars(first, last, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    double d;
    // from_chars leaves d unset when the result is out of range, so both branches have to assign
    // it. Too small a number quietly becomes a zero of the same sign.
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
      bool neg = num[0] == '-';
      if (overflows(num)) {
        // Go reports this only if the text is valid JSON to the end, so keep scanning.
        if (!numberErr_) numberErr_ = invalid(fmt::format("json: cannot unmarshal number {} into Go value of type float64", num));
        d = neg ? -HUGE_VAL : HUGE_VAL;
      } else {
        d = neg ? -0.0 : 0.0;
      }
    }
    out = d;
    return true;
  }

  bool hex4(char32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k) {
      int h = eof() ? -1 : hexValue(s_[i_]);
      if (h < 0) return setError(at(), "in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
      ++i_;
    }
    return true;
  }

  // A low surrogate escape right after a high one, consumed only if it pairs.
  bool lowSurrogate(char32_t& lo) {
    // Unlike the other helpers, a false result here is no error: err_ stays unset and i_ does not
    // move. The following text is then read again on its own merits, for example as a separate
    // escape.
    if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
    lo = 0;
    for (size_t k = i_ + 2; k < i_ + 6; ++k) {
      int h = hexValue(s_[k]);
      if (h < 0) return false;
      lo = lo * 16 + static_cast<char32_t>(h);
    }
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    i_ += 6;
    return true;
  }

  // Starts at the character after the backslash. At the end of input it sees a space, which is no
  // escape code, and so reports an error.
  bool escape(std::string& out) {
    char c = at();
    ++i_;
    switch (c) {
      case '"': case '\\': case '/': out += c; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        char32_t r;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r <= 0xDFFF) {
          char32_t lo;
          r = r < 0xDC00 && lowSurrogate(lo) ? 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
        }
        text::AppendRune(out, r);
        return true;
      }
      default: return setError(c, "in string escape code");
    }
  }

  // Expects i_ on the opening quote and leaves it after the closing one. Plain ASCII is copied in
  // runs; whatever stops a run is the end of input, a quote, a control character, an escape or a
  // non-ASCII byte, handled in turn below.
  bool readString(std::string& out) {
    out.clear();
    ++i_;  // the opening quote
    for (;;) {
      size_t start = i_;
      while (!eof() && static_cast<unsigned char>(s_[i_]) >= 0x20 && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) < 0x80) {
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (eof()) return setEnd();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return setError(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      size_t n;
      text::DecodeRune(s_, i_, n);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  std::string_view s_;
  bool firstOnly_ = false;  // a stream decoder's read: what follows the first value is not looked at
  size_t i_ = 0;
  std::vector<Frame> stack_;
  std::optional<Error> err_;
  // The first number too large for a double. It is kept apart from err_ because scanning goes on
  // after it.
  std::optional<Error> numberErr_;
};

std::string numberText(const Value& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and the
  // largest of them would come out negative as int64_t.
  if (v.is_number_unsigned()) return fmt::format_int(v.get<uint64_t>()).str();
  if (v.is_number_integer()) return fmt::format_int(v.get<int64_t>()).str();
  std::string s;
  appendFloat(s, v.get<double>());
  return s;
}

std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

std::string_view lastComponent(std::string_view qualified) {
  // The search runs backwards from the first '<', so a "::" inside template arguments is ignored:
  // a::Box<b::C> gives Box<b::C>.
  size_t p = qualified.rfind("::", qualified.find('<'));
  return p == std::string_view::npos ? qualified : qualified.substr(p + 2);
}

// The exact pass covers all fields before case is ignored, so an exact name wins over an earlier
// field that differs only in case.
const detail::Field* findField(const detail::Record& r, std::string_view key) {
  for (const auto& f : r.fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : r.fields) {
    if (text::EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

}  // namespace

Result<std::string> Marshal(const Value& v) { return marshal(v, false, "", ""); }

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return marshal(v, true, prefix, indent);
}

Result<Value> Parse(std::string_view body) { return Parser(body).run(); }

Result<Value> ParseFirst(std::string_view body) { return Parser(body, true).run(); }

void SortKeys(Value& root) {
  std::vector<Value*> todo{&root};  // a work list, not recursion: parsed values may nest 10000 deep
  while (!todo.empty()) {
    Value& v = *todo.back();
    todo.pop_back();
    if (v.is_object()) {
      auto& obj = v.get_ref<Value::object_t&>();
      std::vector<std::pair<std::string, Value>> items;
      items.reserve(obj.size());
      // Keys are copied because the object's own are const; values are moved, so subtrees are not
      // duplicated.
      for (auto& [k, e] : obj) items.emplace_back(k, std::move(e));
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      obj.clear();
      for (auto& [k, e] : items) detail::AppendMember(v, k, std::move(e));
    }
    if (v.is_structured()) {
      // Child addresses are taken only after this value's members have their final order, and its
      // member list is not changed again, so the pointers stay valid.
      for (auto& e : v) todo.push_back(&e);
    }
  }
}

Value Object(std::initializer_list<std::pair<std::string, Value>> members) {
  // Elements of an initializer list are const and cannot be reordered, so pointers to them are
  // sorted instead. The stable sort keeps equal keys in the given order, so the last of each run
  // is the one given last: b:1, a:2, b:3 yields a:2, b:3.
  std::vector<const std::pair<std::string, Value>*> items;
  items.reserve(members.size());
  for (const auto& m : members) items.push_back(&m);
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Value out = Value::object();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1]->first == items[i]->first) continue;  // a later one wins
    detail::AppendMember(out, items[i]->first, items[i]->second);
  }
  return out;
}

namespace detail {

void AppendMember(Value& object, std::string_view key, Value v) {
  auto& obj = object.get_ref<Value::object_t&>();
  // Goes to the underlying container directly and so skips the object's own search for an existing
  // key. The caller must guarantee that the key is new. Growth can move the members, which
  // invalidates pointers to their values.
  obj.Value::object_t::Container::emplace_back(std::string(key), std::move(v));
}

Value CopyValue(const Value& src) {
  // Copies level by level from a work list, since the library's own copy recurses and could
  // exhaust the stack on a deeply nested tree.
  Value out;
  std::vector<std::pair<const Value*, Value*>> todo{{&src, &out}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      *to = Value::array();
      auto& a = to->get_ref<Value::array_t&>();
      // Sized in full before any element's address goes on the list, because later growth would
      // move the elements.
      a.resize(from->size());
      for (size_t i = 0; i < a.size(); ++i) todo.emplace_back(&(*from)[i], &a[i]);
    } else if (from->is_object()) {
      *to = Value::object();
      const auto& members = from->get_ref<const Value::object_t&>();
      for (const auto& m : members) AppendMember(*to, m.first, Value());
      auto it = to->get_ref<Value::object_t&>().begin();  // stable now that all members are in
      for (const auto& m : members) todo.emplace_back(&m.second, &(it++)->second);
    } else {
      *to = *from;
    }
  }
  return out;
}

// Members appear in the order of r.fields, whose names must be distinct because AppendMember does
// not check. The record has to be of the type that the field functions expect behind the void
// pointer.
Value EncodeRecord(const Record& r, const void* rec) {
  Value out = Value::object();
  out.get_ref<Value::object_t&>().reserve(r.fields.size());
  for (const Field& f : r.fields) {
    if (f.omitEmpty && f.isEmpty(rec)) continue;
    Value v;
    f.encode(rec, v);
    AppendMember(out, f.name, std::move(v));
  }
  return out;
}

void DecodeRecordInto(const Record& r, const Value& in, void* rec, DecodeState& st) {
  // A null leaves the record as it was and is not an error; keys without a matching field are
  // skipped in the same quiet way.
  if (in.is_null()) return;
  if (!in.is_object()) {
    Mismatch(st, in, GoTypeName(r.qualifiedName), false);
    return;
  }
  // Saved because a nested record overwrites structName; restoring it after each field keeps later
  // errors at this level under the right name.
  std::string_view outer = st.structName;
  for (const auto& [key, v] : in.get_ref<const Value::object_t&>()) {
    const Field* f = findField(r, key);
    if (!f) continue;
    st.structName = lastComponent(r.qualifiedName);
    st.path.push_back(f->name);
    f->decode(v, rec, st);
    st.path.pop_back();
    st.structName = outer;
    // Only failed stops the loop. After a mismatch the remaining fields are still decoded.
    if (st.failed) return;
  }
}

Status Finish(const DecodeState& st) {
  // A hard failure takes precedence over a recorded mismatch.
  if (st.failed) return Fail(*st.failed);
  if (st.mismatch) return Fail(*st.mismatch);
  return Ok();
}

std::string GoTypeName(std::string_view qualified) {
  size_t angle = std::min(qualified.find('<'), qualified.size());
  std::string_view base = qualified.substr(0, angle);
  std::string_view name = lastComponent(base);
  std::string_view pkg = "main";
  // Walks outwards through the enclosing scopes until it finds a usable one; end counts the
  // trailing "::", which the 2 removes. a::b::C gives b.C, a::(anonymous namespace)::C gives a.C,
  // and a bare C keeps the default and gives main.C. Template arguments are put back unchanged.
  for (size_t end = base.size() - name.size(); end >= 2;) {
    std::string_view scope = base.substr(0, end - 2);
    std::string_view last = lastComponent(scope);
    if (!last.empty() && last[0] != '{' && last[0] != '(') {  // skip anonymous namespaces
      pkg = last;
      break;
    }
    end = scope.size() - last.size();
  }
  return fmt::format("{}.{}{}", pkg, name, qualified.substr(angle));
}

void Mismatch(DecodeState& st, const Value& in, std::string_view goType, bool numberTarget) {
  // Only the first mismatch is kept, so the reported error is the earliest one in decoding order.
  if (st.mismatch) return;
  std::string kind(kindName(in));
  if (numberTarget && in.is_number()) kind += " " + numberText(in);
  std::string where = "Go value";
  if (!st.structName.empty() || !st.path.empty()) {
    where = fmt::format("Go struct field {}.{}", st.structName, fmt::join(st.path, "."));
  }
  st.mismatch = invalid(fmt::format("json: cannot unmarshal {} into {} of type {}", kind, where, goType));
}

double WidenFloat(float f) {
  // Infinities and NaN pass through unchanged, and the writer then rejects them.
  if (!std::isfinite(f)) return f;
  // The float's shortest text read back as a double, so 0.1f is written "0.1" as Go writes a float32.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // A plain conversion of 0.1f would be written as 0.10000000149011612.
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

bool ToInt64(const Value& in, int64_t& out) {
  // Has to come before the signed test, which accepts unsigned values as well. 9223372036854775808
  // is one past the int64_t range and is refused, leaving out untouched.
  if (in.is_number_unsigned()) {
    uint64_t u = in.get<uint64_t>();
    if (!std::in_range<int64_t>(u)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (in.is_number_integer()) {
    out = in.get<int64_t>();
    return true;
  }
  // Go reads integers from the literal: "-0" is one, "1.0" is not; the reader keeps only -0 as a double.
  if (in.is_number_float() && in.get<double>() == 0 && std::signbit(in.get<double>())) {
    out = 0;
    return true;
  }
  return false;
}

bool ToUint64(const Value& in, uint64_t& out) {
  if (in.is_number_unsigned()) {
    out = in.get<uint64_t>();
    return true;
  }
  // The parser stores only negative integers as signed, so this serves values built in code. A -0
  // is held as a double and is refused here, unlike in ToInt64.
  if (in.is_number_integer() && in.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(in.get<int64_t>());
    return true;
  }
  return false;
}

Result<std::string> MarshalRecord(const Record& r, const void* rec, bool indent) {
  Value v = EncodeRecord(r, rec);
  return indent ? MarshalIndent(v) : Marshal(v);
}

Status DecodeRecord(const Record& r, std::string_view body, void* rec, bool firstOnly) {
  // The text is parsed before the record is touched, so a syntax error leaves rec unchanged,
  // whereas a type mismatch can leave it partly filled.
  auto v = firstOnly ? ParseFirst(body) : Parse(body);
  if (!v) return Fail(v.error());
  DecodeState st;
  DecodeRecordInto(r, *v, rec, st);
  return Finish(st);
}

}  // namespace detail
}  // namespace veltrane::json

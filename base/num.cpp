/*
 * Handles signs, special words, underscores and the hexadecimal prefix by hand, then leaves the
 * digits to std::from_chars. Both parsers require it to use up the whole text, so trailing
 * characters give nullopt and not a partial value.
 */
#include "base/num.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/text.h"

namespace veltrane::num {

// Ties go up below zero too: -0.25 becomes floor(-2.0) / 10 = -0.2, where std::round would lead to
// -0.3.
double Round1(double v) { return std::floor(v * 10 + 0.5) / 10; }

std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Read as unsigned because 9223372036854775808 is valid after a minus sign but does not fit
  // int64_t. The unsigned from_chars also refuses a second minus, as in "--1".
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  // Unsigned negation wraps without overflow: for v = 2^63 it gives 2^63 again, which converts to
  // INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::EqualFold(body, "inf") || text::EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Tests s and not body, so "+NaN" does not match here and is refused further down for its
  // letters.
  if (s.size() == 3 && text::EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::nullopt;
  // Underscores are Go's digit separators, allowed only after a base prefix.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string digits;
  if (hex) {
    for (char c : body.substr(2)) {
      if (c != '_') digits += c;
    }
    // Go requires the p exponent in hexadecimal floats.
    if (digits.find_first_of("pP") == std::string::npos) return std::nullopt;
  } else {
    // from_chars would itself accept forms such as "nan(1)", so these letters are turned away
    // first.
    if (body.find_first_of("_nNiI") != std::string_view::npos) return std::nullopt;
    digits = std::string(body);
  }
  // from_chars takes a leading minus, so without this "--1" would be read as -1 and negated to 1.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  double v = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  // Also catches text that is no number at all, since from_chars then leaves p at the start.
  if (p != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small is zero in Go; too large is a range error. from_chars tells neither apart.
    std::string c = (hex ? "0x" : "") + digits;
    if (std::isinf(std::strtod(c.c_str(), nullptr))) return std::nullopt;
    v = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace veltrane::num

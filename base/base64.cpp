/*
 * Converts between bytes and Base64 text, three bytes to four symbols, each group passing through
 * a 24-bit integer. Encode indexes kAlphabet, and Decode uses the inverse table kValues built from
 * it, so the two directions cannot disagree.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace veltrane::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol to 6-bit value, -1 for bytes outside the alphabet. The index is cast to uint8_t because a
// plain char may be negative.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[uint8_t(kAlphabet[i])] = int8_t(i);
  return v;
}();

}  // namespace

std::string Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Missing input bytes count as zero bits in v and show as "=": "fo" gives "Zm8=".
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding may stand only in the last group and after two symbols, the fewest that hold a
        // whole byte.
        if (i + 4 != s.size() || j < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      // After a "=" nothing but "=" may follow in the group.
      if (pad > 0 || kValues[uint8_t(c)] < 0) return std::nullopt;
      v = (v << 6) | uint32_t(kValues[uint8_t(c)]);
    }
    // Bits the padding leaves unused must be zero, so one text means one byte string.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace veltrane::base64

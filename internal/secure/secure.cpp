#include "internal/secure/secure.h"

#include <array>

#include "base/text.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "platform/secret.h"

namespace veltrane::secure {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Standard alphabet, padding required, line breaks skipped; false on anything else.
bool base64Decode(std::string_view in, std::string& out) {
  std::array<int, 256> val;
  val.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) val[uint8_t(kAlphabet[i])] = int(i);
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        if (i + 4 != s.size() || j < 2) return false;
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0 || val[uint8_t(c)] < 0) return false;
      v = (v << 6) | uint32_t(val[uint8_t(c)]);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return true;
}

std::string tokenFile() { return paths::Join("token.dat"); }

}  // namespace

Status SaveToken(std::string_view token) {
  std::string_view t = text::TrimSpace(token);
  if (t.empty()) return Fail("内容不能为空", Errc::kInvalid);
  // Sealed and encoded before the file is touched: never a half-protected file.
  auto blob = platform::secret::Protect(t);
  if (!blob) return Fail(Error("DPAPI 加密失败: " + blob.error().text()));
  if (auto st = platform::fs::MkdirAll(paths::Home(), 0755); !st) return st;
  return platform::fs::WriteFileAtomic(tokenFile(), base64Encode(*blob), 0600);
}

std::string LoadToken() {
  auto content = platform::fs::ReadFile(tokenFile(), 1 << 20);
  if (!content) return "";
  std::string_view c = text::TrimSpace(*content);
  std::string blob;
  if (c.empty() || !base64Decode(c, blob) || blob.empty()) return "";
  auto plain = platform::secret::Unprotect(blob);
  if (!plain) return "";
  return std::string(text::TrimSpace(*plain));
}

Status ClearToken() {
  std::string f = tokenFile();
  if (!platform::fs::Lstat(f)) return Ok();
  return platform::fs::Remove(f);
}

}  // namespace veltrane::secure

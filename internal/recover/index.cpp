// The recycle bin's index files, read from their bytes alone.
#include "base/text.h"
#include "base/time.h"
#include "internal/recover/recover_internal.h"

namespace veltrane::recover {

namespace {

constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns steps since 1601

uint64_t le(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

}  // namespace

std::string utf16ToString(std::string_view bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto u = static_cast<char16_t>(le(bytes, i, 2));
    if (u == 0) break;
    units.push_back(u);
  }
  std::string s = text::FromUTF16(units);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return std::string(text::TrimSpace(s));
}

indexFields decodeIndex(std::string_view bytes) {
  indexFields f;
  if (bytes.size() < iHeaderLen) return f;
  f.readable = true;
  f.version = le(bytes, 0, 8);
  f.size = static_cast<int64_t>(le(bytes, 8, 8));
  f.filetime = static_cast<int64_t>(le(bytes, 16, 8));
  if (f.version == 2) f.path = utf16ToString(bytes.substr(iHeaderLen));
  return f;
}

std::string deletedAtText(int64_t filetime) {
  // Whole seconds first: a FILETIME of a damaged index (or 1601 itself) lies outside what
  // nanoseconds since 1970 can hold.
  constexpr int64_t kSteps = 10000000;  // 100 ns steps a second
  int64_t rel = filetime / kSteps - kFiletimeUnixEpoch / kSteps;
  int64_t rest = filetime % kSteps;
  if (rest < 0) {
    rest += kSteps;
    rel--;
  }
  return Format(Time::FromUnix(rel, rest * 100).Local(), "2006-01-02 15:04");
}

}  // namespace veltrane::recover

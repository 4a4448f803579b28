// libFuzzer target for .cvd files (header, gzip, tar, member lines): any bytes give a result or an
// error, the count never exceeds what the builder holds, and every key it holds is found again.
// fuzz-sources: internal/av/cvd_parse.cpp internal/av/hashsig.cpp base/digest.cpp base/text.cpp fuzz/fs_stub.cpp
// fuzz-libs: -larchive -lcrypto
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/av/cvd.h"
#include "platform/machine.h"

namespace veltrane::platform {
// .mdb members are read too, so that their lines are exercised.
std::string Getenv(std::string_view name) { return name == "VELTRANE_AV_MDB" ? "1" : ""; }
}  // namespace veltrane::platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  using namespace veltrane::av;
  // Small caps keep a decompression bomb within the fuzzer's memory and time.
  SetCVDLimitsForTest({.download = 1 << 20, .inflated = 64 << 20, .entries = 100000});
  auto readAt = [&](char* buf, size_t n, int64_t off) -> Result<size_t> {
    if (off < 0 || static_cast<size_t>(off) >= size) return size_t{0};
    size_t k = std::min(n, size - static_cast<size_t>(off));
    std::memcpy(buf, data + off, k);
    return k;
  };
  HashTableBuilder b;
  b.Put("m", std::string(32, '0'), 1, "Before", false);
  cvdParse r = parseCVDFrom(readAt, b);
  if (r.count < 0 || static_cast<size_t>(r.count) + 1 < b.Added()) __builtin_trap();
  auto t = b.Build();
  std::vector<std::string> keys;
  t->ForEach([&](std::string_view key, const hashSigView& s) {
    if (s.Name.empty() || s.Name.size() > 120 || s.Name.find('\t') != std::string_view::npos) {
      if (s.Name != "Before") __builtin_trap();
    }
    keys.emplace_back(key);
  });
  for (const auto& k : keys)
    if (!t->FindKey(k)) __builtin_trap();
  return 0;
}

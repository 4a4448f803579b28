// libFuzzer target for .cvd files (header, gzip, tar, member lines): any bytes give a result or an
// error, the count never exceeds what the builder holds, and every key it holds is found again. The
// signature check reads the same bytes: a verdict, never a crash, and never a pass for a file whose
// header MD5 is not the body's.
// fuzz-sources: internal/avdb/cvd_parse.cpp internal/avdb/cvd_sig.cpp internal/avengine/hashsig.cpp base/digest.cpp base/text.cpp fuzz/fs_stub.cpp
// fuzz-libs: -larchive -lcrypto
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "internal/avdb/cvd.h"
#include "platform/machine.h"

namespace veltrane::platform {
// .mdb members are read too, so that their lines are exercised.
std::string Getenv(std::string_view name) { return name == "VELTRANE_AV_MDB" ? "1" : ""; }
}  // namespace veltrane::platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  using namespace veltrane::av::db;
  namespace engine = veltrane::av::engine;
  // Small caps keep a decompression bomb within the fuzzer's memory and time.
  static ScopedCVDLimits caps({.download = 1 << 20, .inflated = 64 << 20, .entries = 100000});
  auto readAt = [&](char* buf, size_t n, int64_t off) -> Result<size_t> {
    if (off < 0 || static_cast<size_t>(off) >= size) return size_t{0};
    size_t k = std::min(n, size - static_cast<size_t>(off));
    std::memcpy(buf, data + off, k);
    return k;
  };
  // A signature that opens to the body's MD5 under this key needs its private half: what is tested
  // here is the reading of the fields and the arithmetic on any input.
  static const bool keyed = SetCVDPublicKey(
      "1186409955516453426030700016584531897515277744120277437465994057432431426074641447673610606406558447497607888900222834"
      "2492276248891756555100246777110966959818941043469903453223222862159108950817859142845622079684162163717556759047666692"
      "8698770143328137383952820383197532047771780196576957695822641224262693037").has_value();
  if (!keyed) __builtin_trap();
  if (verifyCVDFrom(readAt)) {
    // Passing means the header named the body's MD5 (and a signature of it): check the first part.
    if (size < 512) __builtin_trap();
    std::string head(reinterpret_cast<const char*>(data), 512);
    Digest d = Digest::MD5();
    d.Update(std::string_view(reinterpret_cast<const char*>(data) + 512, size - 512));
    if (text::ToLower(head).find(d.HexFinal()) == std::string::npos) __builtin_trap();
  }
  engine::HashTableBuilder b;
  b.Put("m", std::string(32, '0'), 1, "Before", false);
  cvdParse r = parseCVDFrom(readAt, b);
  if (r.count < 0 || static_cast<size_t>(r.count) + 1 < b.Added()) __builtin_trap();
  auto t = b.Build();
  std::vector<std::string> keys;
  t->ForEach([&](std::string_view key, const engine::hashSigView& s) {
    if (s.Name.empty() || s.Name.size() > 120 || s.Name.find('\t') != std::string_view::npos) {
      if (s.Name != "Before") __builtin_trap();
    }
    keys.emplace_back(key);
  });
  for (const auto& k : keys)
    if (!t->FindKey(k)) __builtin_trap();
  return 0;
}

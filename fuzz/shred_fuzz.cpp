// libFuzzer target for the shredder's reading of a typed path: any text is either refused as no
// drive path or cleaned into one that starts with a drive letter and a separator and stays the same
// when taken again. Where the path really lies is the judge's (platform/place).
// fuzz-sources: internal/shred/rules.cpp base/winpath.cpp base/text.cpp
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/shred/shred_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string p(reinterpret_cast<const char*>(data), size);
  auto abs = shred::absolutePath(p);
  if (!abs) return 0;
  const std::string& a = *abs;
  if (a.size() < 3 || !std::isalpha(static_cast<unsigned char>(a[0])) || a[1] != ':' || a[2] != '\\') __builtin_trap();
  if (shred::absolutePath(a) != a) __builtin_trap();
  return 0;
}

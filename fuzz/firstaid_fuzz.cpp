// libFuzzer target for first aid's readers of outside text: a hosts file of any bytes is counted
// without failing, and a shortened error never exceeds its limit.
// fuzz-sources: internal/firstaid/parse.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "internal/firstaid/firstaid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = veltrane::firstaid::parseHosts(in);
  if (h.count < 0 || h.samples.size() > 2 || size_t(h.count) < h.samples.size()) __builtin_trap();
  auto line = veltrane::firstaid::firstLine(in);
  if (veltrane::text::RuneCount(line) > 121 || line.find('\n') != line.npos) __builtin_trap();
  return 0;
}

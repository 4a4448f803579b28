// libFuzzer target for the SMART readers: any bytes as SMART READ DATA or as IDENTIFY text give a
// record whose picks stay in their ranges, never a sanitizer report.
// fuzz-sources: internal/hardware/smart.cpp base/num.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hardware/hardware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::hardware;
  std::string_view b(reinterpret_cast<const char*>(data), size);
  DiskHealth d;
  fromSmartData(d, b);
  if (d.ok != !parseAttrs(b).empty()) __builtin_trap();
  if (d.tempC != -1 && (d.tempC < 1 || d.tempC > 199)) __builtin_trap();
  if (d.lifeLeft < -1 || d.lifeLeft > 255) __builtin_trap();
  if (d.powerOnHours < 0 || d.powerOnHours > 0xffffffffLL || d.wear >= 0x100000) __builtin_trap();
  if (d.ok && (!d.notes || d.notes->empty())) __builtin_trap();
  std::string s = ataString(b);
  if (s.find('\0') != std::string::npos || s.size() > size) __builtin_trap();
  (void)osName(b.substr(0, size / 2), "", b.substr(size / 2));
  return 0;
}

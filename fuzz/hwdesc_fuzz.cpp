// libFuzzer target for the host texts behind the hardware keys (cpuinfo, os-release, pci.ids) and
// the physical-drive helper's request check and sense reader: any bytes give a name, a verdict or
// nothing, and only the two reads are ever let through.
// fuzz-sources: platform/linux/hwdesc_parse.cpp platform/linux/ata.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/ata.h"
#include "platform/linux/hwdesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hwdesc::CpuModelName(text);
  (void)hwdesc::OsProductName(text);
  uint16_t vendor = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0x8086;
  auto n = hwdesc::PciLookup(text, vendor, 0x3e92);
  if (!n.device.empty() && n.vendor.empty()) __builtin_trap();
  (void)hwdesc::AdapterName(n, vendor, 0x3e92);
  (void)hwdesc::Hex16(text);
  if (auto r = ata::ReadOf(text)) {
    uint8_t cmd = static_cast<uint8_t>(text[10]);
    if (cmd != 0xEC && !(cmd == 0xB0 && static_cast<uint8_t>(text[4]) == 0xD0)) __builtin_trap();
  }
  (void)ata::ParseSense(text);
  (void)ata::WholeDisk(text);
  return 0;
}

// The host facts behind the registry's hardware-description keys: processor name, board and BIOS,
// display adapters and the product name. The registry grafts them as volatile keys into HKLM on
// the host profile (Windows rebuilds its hardware description at every boot). Internal to
// platform/linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform::hwdesc {

struct Facts {
  std::string cpuName;
  std::string boardVendor, boardName;
  std::string biosVendor, biosVersion, biosDate;
  std::vector<std::string> gpus;  // display adapters in PCI address order
  std::string productName;
};

// The host's facts, read once per process: /proc/cpuinfo, /sys/class/dmi/id, the PCI display-class
// devices named through pci.ids when it is installed, /etc/os-release. What is missing stays empty.
const Facts& Host();

// Tests: reads the facts afresh from a folder laid out like the host's root ("" for "/").
Facts ReadFrom(const std::string& root);

// Pure readers of the host's texts.
// Up to four hexadecimal digits, "0x" allowed in front ("0x10de", "8086").
std::optional<uint16_t> Hex16(std::string_view s);
// "model name" of the first processor in /proc/cpuinfo, trimmed; "" when missing.
std::string CpuModelName(std::string_view cpuinfo);
// PRETTY_NAME of an os-release file, else NAME and VERSION; "" when none is given.
std::string OsProductName(std::string_view osRelease);
// The names pci.ids gives a vendor and one of its devices; each "" when not listed.
struct PciNames {
  std::string vendor;
  std::string device;
};
PciNames PciLookup(std::string_view pciIds, uint16_t vendor, uint16_t device);
// A display adapter's name: "Vendor Device" from the list, else "PCI 显示设备 vvvv:dddd".
std::string AdapterName(const PciNames& names, uint16_t vendor, uint16_t device);

}  // namespace veltrane::platform::hwdesc

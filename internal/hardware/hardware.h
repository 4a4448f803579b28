// A read-only summary of the machine (processor, system, board, BIOS, memory, display adapters,
// fixed drives) from the registry and a few system calls, and the health of each physical drive
// from its ATA SMART data, with a verdict and its reasons.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::hardware {

struct Disk {
  std::string drive;  // "C:\"
  double totalGB = 0;
  double freeGB = 0;
  double usedPercent = 0;
};
VELTRANE_JSON_DECLARE(Disk);

struct Info {
  std::string computerName;
  std::string cpu;
  int cores = 0;
  std::string arch;
  std::string os;
  std::string board;
  std::string bios;
  uint64_t memTotalMB = 0;
  uint64_t memUsedMB = 0;
  double memPercent = 0;
  std::vector<std::string> gpu;
  std::vector<Disk> disks;
};
VELTRANE_JSON_DECLARE(Info);

struct DiskHealth {
  int index = 0;  // n of \\.\PhysicalDrive<n>; -1 for the record that stands for no drive
  std::string model;
  std::string serial;
  bool ok = false;  // SMART attributes were read
  std::string reason;
  int tempC = -1;
  int64_t powerOnHours = 0;
  int64_t powerCycles = 0;
  int lifeLeft = -1;
  int64_t reallocated = 0;
  int64_t pending = 0;
  int64_t wear = -1;
  std::string verdict = "无数据";
  std::optional<std::vector<std::string>> notes;
};
VELTRANE_JSON_DECLARE(DiskHealth);

// Never fails: what cannot be read gives its fallback text, 0 or an empty list.
Info Get();
// One record per physical drive, each with its own reason when it has no SMART values.
std::vector<DiskHealth> Health();

inline constexpr std::string_view noDrivesReason = "读不到物理盘列表，需要管理员权限";
inline constexpr std::string_view openReason = "打不开物理盘，需要管理员权限";
// Before the cause when it is not a missing right (the host refusing root, no device node).
inline constexpr std::string_view noDrivesCausePrefix = "读不到物理盘列表：";
inline constexpr std::string_view openCausePrefix = "打不开物理盘：";
inline constexpr std::string_view noSmartReason = "这块盘不支持 SMART 读取：";
inline constexpr std::string_view emptyTableReason = "SMART 属性表是空的";

// ---- internal, exposed for tests and the fuzz target ----

// One 12-byte entry of the SMART attribute table.
struct smartAttr {
  uint8_t id = 0;
  uint16_t flags = 0;
  uint8_t value = 0;  // normalized
  uint8_t worst = 0;
  uint8_t raw[6] = {};
};

// ATA text: two characters per 16-bit word, high byte first.
std::string ataString(std::string_view b);
// The attribute table of SMART READ DATA; none for data shorter than 362 bytes.
std::vector<smartAttr> parseAttrs(std::string_view data);
// The first attribute present among ids, tried in order.
const smartAttr* findAttr(const std::vector<smartAttr>& attrs, std::initializer_list<uint8_t> ids);
uint64_t rawUint(const smartAttr& a);
uint16_t rawUint16(const smartAttr& a);
// Steps 4 to 6 of a drive's report: the SMART data's attributes, the picks and the verdict.
void fromSmartData(DiskHealth& d, std::string_view data);
// Sets verdict and notes from the picks.
void judge(DiskHealth& d);
// The report of PhysicalDrive<index>.
DiskHealth healthOf(int index);

// The system version from the product name, display version and build number.
std::string osName(std::string_view product, std::string_view display, std::string_view build);
// The display adapters' names from the display class key.
std::vector<std::string> gpuNames();

}  // namespace veltrane::hardware

// Orphaned uninstall entries: entries under the three uninstall roots whose uninstall commands
// point at programs that are gone, or that are empty leftovers. The scan only reads; the clean
// confirms each item again on the live registry, exports it with reg.exe and only then deletes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::cleaner {

// One orphaned entry, as listed by the scan and returned by the clean.
struct RegIssue {
  std::string hive;         // "HKLM64", "HKLM32" or "HKCU"
  std::string keyPath;      // uninstall root path, "\", sub-key name
  std::string displayName;  // DisplayName, or empty
  std::string reason;       // why listed, or after a clean why it was not removed
  std::string backup;       // full path of the .reg backup; empty until exported
};
VELTRANE_JSON_DECLARE(RegIssue);

inline constexpr std::string_view uninstallRootPath = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
inline constexpr uint32_t regDeleteConst = 65536;  // the standard DELETE right

inline constexpr std::string_view reasonMissing = "卸载命令指向的程序已不存在";
inline constexpr std::string_view reasonEmpty = "空注册表项，无任何内容（卸载残留）";

// The orphaned entries of HKLM 64-bit, HKLM 32-bit and HKCU, in that order and then in enumeration
// order. Unreadable roots and entries are passed over; never fails.
std::vector<RegIssue> ScanReg();

// One record per item, in order: confirmed again, backed up to the data directory's "regbackups"
// and deleted. Every failure lands in the record's reason.
std::vector<RegIssue> CleanReg(const std::vector<RegIssue>& items);

// Names that look like parts of the system, whose empty keys are kept.
bool isProtectedSubKey(std::string_view name);

enum class TargetStatus { kExists, kMissing, kUnknown };

struct CommandTarget {
  std::string target;  // the path tested last (or found)
  TargetStatus status = TargetStatus::kUnknown;
};

// The program file an uninstall command starts, and whether it is on disk. Only an absolute drive
// path counts; anything that cannot be judged for sure is kUnknown.
CommandTarget commandTargetStatus(std::string_view command);

// The paths commandTargetStatus tests, in order, for an already expanded command: one for a quoted
// command, up to seven growing prefixes of the fields for an unquoted one; none when the command
// names no absolute drive path.
std::vector<std::string> commandCandidates(std::string_view expanded);

// A key path as a Windows file name (without extension): at most its last 80 bytes, cut on a
// character boundary.
std::string safeFileName(std::string_view keyPath);

// Exports hive\keyPath with reg.exe into dest, which must not exist yet.
Status exportReg(std::string_view hive, std::string_view keyPath, std::string_view dest);

// Deletes the leaf key hive\keyPath, never a key with sub-keys.
Status deleteRegKey(std::string_view hive, std::string_view keyPath);

}  // namespace veltrane::cleaner

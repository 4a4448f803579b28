// The engine's sample reports: the monitors hand over what they flagged as malware, and one item
// of hashes, last path element and size goes to the threat-intelligence client's background
// report. System script hosts in the system folders and repeats of one path within the hour stay
// out. Nothing here blocks on the network or reports an error.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/avengine/inspect.h"

namespace veltrane::av::protect {

// Host executables that are never reported from the system folders.
inline constexpr std::array<std::string_view, 10> systemHostExe = {
    "powershell.exe", "pwsh.exe",     "cmd.exe",      "wscript.exe", "cscript.exe",
    "mshta.exe",      "rundll32.exe", "regsvr32.exe", "conhost.exe", "explorer.exe"};

// A path is reported at most once in this many seconds.
inline constexpr int64_t sampleReportTTL = 3600;

// Reports a "malware" finding that carries both hashes, while reporting is enabled.
void reportFinding(const engine::Finding* f);
// Hashes and reports the file at path when level is exactly "malware".
void reportSamplePath(std::string_view path, std::string_view level);
// One of systemHostExe in %SystemRoot%\System32 or \SysWOW64 (or below either).
bool isSystemHostExe(std::string_view path);

struct FileHashes {
  std::string sha256;
  std::string md5;
};
// Both digests of a regular file of at most kWholeHashLimit bytes, read once; never through a link.
Result<FileHashes> fullFileHashes(std::string_view path);

namespace detail {
// Tests: forgets which paths were reported.
void ResetSampleReports();
}  // namespace detail

}  // namespace veltrane::av::protect

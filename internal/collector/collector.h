// One snapshot of the machine: processor load and count, physical memory, every mounted volume's
// usage, and the processes that hold the most memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::collector {

struct DiskInfo {
  std::string drive;  // "C:"
  double totalGB = 0;
  double usedGB = 0;
  double freeGB = 0;
  double percent = 0;
};
VELTRANE_JSON_DECLARE(DiskInfo);

struct ProcInfo {
  int32_t pid = 0;
  std::string name;
  double memMB = 0;
  double cpuPct = 0;  // lifetime average, percent of one core
  std::string path;
};
VELTRANE_JSON_DECLARE(ProcInfo);

struct Overview {
  double cpuPercent = 0;
  int cpuCores = 0;
  uint64_t memTotalMB = 0;
  uint64_t memUsedMB = 0;
  double memPercent = 0;
  std::optional<std::vector<DiskInfo>> disks;       // null when none
  std::optional<std::vector<ProcInfo>> topProcs;  // null when the enumeration fails
};
VELTRANE_JSON_DECLARE(Overview);

// Never fails: what cannot be read stays zero or empty. Each call starts the next CPU interval.
Overview GetOverview();

// The n processes with the largest working sets (all of them when there are fewer).
Result<std::vector<ProcInfo>> TopProcesses(int n);

// The same from one walk shared by every caller within half a second (the routes: many clients
// polling at once read the process table once); what they get is under a second old. n < 0: every
// process.
inline constexpr std::chrono::milliseconds kSharedFor{500};
Result<std::vector<ProcInfo>> SharedTopProcesses(int n);
Overview SharedOverview();
// Tests: the next call of each walks afresh; walks done by the shared calls so far.
void ResetSharedForTest();
uint64_t SharedWalksForTest();

}  // namespace veltrane::collector

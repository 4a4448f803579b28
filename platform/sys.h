// Machine-wide statistics as the Windows system functions give them: processor busy share and
// count, memory status, volume space and the record of how long the machine took to boot.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"

namespace veltrane::platform::sys {

// The busy share of all processors, in percent (0..100, unrounded), over the interval since the
// previous call by any caller; the first call (StartCpuSampling at start-up) answers 0. 0 when
// the counters cannot be read.
double CpuBusyPercent();
// Takes the first sample, so that the first real call covers the time since start-up.
void StartCpuSampling();

// Logical processors of the first processor the inventory lists ("siblings"), else the online
// count; 0 when neither is known.
int LogicalProcessors();
// The logical processors online when first asked (the process's count at start); at least 1.
int OnlineProcessors();
// The processors this process may run on (its affinity mask), for sizing worker pools: a process
// pinned to two cores gains nothing from sixteen threads. At least 1.
int UsableProcessors();

// GlobalMemoryStatusEx's figures. A machine profile with memory figures answers those.
struct MemoryStatus {
  uint32_t load = 0;         // percent of physical memory in use, 0..100
  uint64_t totalPhys = 0;    // bytes
  uint64_t availPhys = 0;
  uint64_t commitLimit = 0;  // the total page-file figure
  uint64_t committed = 0;    // never above commitLimit
};
Result<MemoryStatus> Memory();

// NtSetSystemInformation's purge of the standby list: the clean page cache is dropped ("1" to
// /proc/sys/vm/drop_caches, through the fence). The NTSTATUS: 0 on success, 0xC0000022 when
// refused, 0xC0000001 otherwise.
uint32_t PurgeStandbyList();

// GetDiskFreeSpaceEx of a drive root. A profile drive with fixed figures answers those. The query
// is given one second: a volume that does not answer (a dead network mount) fails with kTimeout,
// and while that query is stuck the volume fails at once without being asked again. Callers that
// come while a query is within its second wait for its answer.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t totalFree = 0;     // free blocks, reserved ones included
  uint64_t freeToCaller = 0;  // what this user may still write
};
Result<DiskSpace> FreeSpace(char letter);

// The service manager (OpenSCManager with the connect right). A fake machine lists its services
// in machine.json; the host has none, so opening fails.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;
Status OpenServiceManager();
// The current state of one service (QueryServiceStatus): kServiceRunning, kServiceStopped, ...
// kNotFound when there is no such service, as OpenService fails.
Result<uint32_t> ServiceState(std::string_view name);

// Tests: stands in for statvfs(2) on a volume's host folder, for the life of the object; it may
// block.
using StatvfsHook = std::function<int(const std::string& hostFolder, struct statvfs* out)>;
class ScopedStatvfsHook : public Seam<StatvfsHook>::Scoped {
 public:
  explicit ScopedStatvfsHook(StatvfsHook hook);
};

// The machine's own record of its boot times where no event log keeps them, in the lines the
// event-log query prints: "yyyy-MM-dd HH:mm:ss|BootTime|MainPathBootTime|BootPostBootTime"
// (local time, milliseconds), newest first. Here: the current boot, at the kernel's boot time,
// then the earlier boots the journal holds (systemd's "Startup finished" entry of each), at most 12
// lines; each boot's time is the same span, kernel + initrd + userspace. kNotFound when there is no such record (the machine
// did not boot with systemd and its journal holds no boot).
Result<std::string> BootRecord();

// Test hook for the host tools BootRecord runs (systemctl, journalctl): it gets the argv and
// answers the tool's standard output, nullopt for a tool that failed. While one is set no host
// tool runs and the machine counts as booted by systemd. Installed for the life of the object.
using HostToolHook = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
class ScopedHostToolHook : public Seam<HostToolHook>::Scoped {
 public:
  explicit ScopedHostToolHook(HostToolHook hook);
};

}  // namespace veltrane::platform::sys

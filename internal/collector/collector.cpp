/*
 * Reads processor, memory, volumes and processes from the platform layer and turns the raw byte
 * and second counts into rounded figures. GetOverview gathers the parts independently, so one that
 * cannot be read leaves its field at the default, while TopProcesses passes a failed process
 * listing on to its caller.
 */
#include "internal/collector/collector.h"

#include <algorithm>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/num.h"
#include "platform/machine.h"
#include "platform/proc.h"
#include "platform/shell.h"
#include "platform/sys.h"

namespace veltrane::collector {

VELTRANE_JSON(DiskInfo, drive, totalGB, usedGB, freeGB, percent)
VELTRANE_JSON(ProcInfo, pid, name, memMB, cpuPct, path)
VELTRANE_JSON(Overview, cpuPercent, cpuCores, memTotalMB, memUsedMB, memPercent, disks, topProcs)

namespace {

constexpr double kMiB = 1 << 20;
constexpr double kGiB = 1 << 30;
constexpr int kTopInOverview = 15;

bool listedType(uint32_t t) {
  using namespace platform::shell;
  return t == kDriveRemovable || t == kDriveFixed || t == kDriveRemote || t == kDriveCdrom;
}

std::optional<std::vector<DiskInfo>> disks() {
  // A copy, so sorting leaves the machine's own list alone.
  std::vector<platform::Drive> drives = platform::Current().drives;
  std::sort(drives.begin(), drives.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
  std::vector<DiskInfo> out;
  for (const auto& d : drives) {
    std::string root = fmt::format("{}:\\", d.letter);
    // No file-system name: no medium in the drive, or no volume information to read.
    if (!listedType(platform::shell::GetDriveType(root)) || d.fileSystem.empty()) continue;
    auto space = platform::sys::FreeSpace(d.letter);
    // A total of 0 would make the percentage below divide by zero.
    if (!space || space->total == 0) continue;
    double total = static_cast<double>(space->total);
    double free = static_cast<double>(space->totalFree);
    // Each figure is rounded on its own from the exact bytes, so used and free may not add up to
    // total: 1.25 + 1.25 GiB shows as 1.3 + 1.3 of 2.5.
    out.push_back({fmt::format("{}:", d.letter), num::Round1(total / kGiB), num::Round1((total - free) / kGiB),
                   num::Round1(free / kGiB), num::Round1((total - free) / total * 100)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Overview GetOverview() {
  Overview o;
  o.cpuPercent = num::Round1(platform::sys::CpuBusyPercent());
  o.cpuCores = platform::sys::LogicalProcessors();
  if (auto m = platform::sys::Memory()) {
    o.memTotalMB = m->totalPhys >> 20;
    // Subtracts before shifting, so only the final result is cut to whole MiB.
    o.memUsedMB = (m->totalPhys - m->availPhys) >> 20;
    o.memPercent = num::Round1(m->load);
  }
  o.disks = disks();
  if (auto top = TopProcesses(kTopInOverview)) o.topProcs = std::move(*top);
  return o;
}

Result<std::vector<ProcInfo>> TopProcesses(int n) {
  using namespace platform::proc;
  auto procs = List(kImage | kTimes | kMemory);
  if (!procs) return Fail(procs.error());
  Time now = clock::Now();
  std::vector<ProcInfo> out;
  out.reserve(procs->size());
  for (const auto& p : *procs) {
    if (p.name.empty()) continue;
    ProcInfo pi{p.pid, p.name, num::Round1(static_cast<double>(p.workingSet) / kMiB), 0, p.image};
    double alive = p.start.IsZero() ? 0 : std::chrono::duration<double>(now.Sub(p.start)).count();
    // 10 CPU seconds over a life of 1000 s give 1.0; several busy threads can exceed 100. An
    // unknown or future start time leaves 0.
    if (alive > 0) pi.cpuPct = num::Round1((p.userSec + p.systemSec) / alive * 100);
    out.push_back(std::move(pi));
  }
  // Compares rounded sizes, so processes that tie come in no fixed order.
  std::sort(out.begin(), out.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.memMB > b.memMB; });
  // A negative n keeps the whole list.
  if (n >= 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace veltrane::collector

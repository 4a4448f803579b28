// Memory tools of the boost page: physical and commit memory, the processes holding the most
// memory with a short CPU and disk sample, and actions on processes the user picked (trim their
// working sets in one request or as a background task, end, suspend and resume them) and the purge
// of the standby list. A fixed table of protected names keeps system processes, security software
// and the program itself out of every action. Nothing is stored on disk.
//
// An action reaches only a process that a list handed out and that still has the start time it had
// then, so a pid taken from the page can never hit a process started since.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::memory {

struct Info {
  uint64_t totalMB = 0;
  uint64_t availMB = 0;
  uint64_t usedMB = 0;
  double percent = 0;
  uint64_t commitMB = 0;
  uint64_t commitUsedMB = 0;
  bool admin = false;
};
VELTRANE_JSON_DECLARE(Info);

struct ProcUse {
  int32_t pid = 0;
  std::string name;
  double memMB = 0;
  double cpuPct = 0;  // during the sampling window, percent of one core
  std::string path;
  bool critical = false;
  std::string reason;
  bool foreground = false;
  bool suspended = false;  // stopped by a signal
  double ioMBs = 0;
};
VELTRANE_JSON_DECLARE(ProcUse);

struct ItemResult {
  int32_t pid = 0;
  std::string name;
  bool ok = false;
  std::string msg;
  double beforeMB = 0;
  double afterMB = 0;
  double freedMB = 0;
};
VELTRANE_JSON_DECLARE(ItemResult);

struct Result {
  uint64_t beforeAvailMB = 0;
  uint64_t afterAvailMB = 0;
  double beforeRssMB = 0;
  double afterRssMB = 0;
  int64_t freedMB = 0;
  std::vector<ItemResult> items;
  std::string message;
};
VELTRANE_JSON_DECLARE(Result);

struct TrimTask {
  std::string id;
  bool running = false;
  bool done = false;
  int index = 0;
  int total = 0;
  std::string current;
  int32_t currentPid = 0;
  double freedMB = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<ItemResult> items;
  double beforeRssMB = 0;
  double afterRssMB = 0;
  uint64_t beforeAvailMB = 0;
  uint64_t afterAvailMB = 0;
  std::string message;
  Time started;
  Time finished;
};
VELTRANE_JSON_DECLARE(TrimTask);

inline constexpr auto cpuWindow = std::chrono::milliseconds(500);

bool IsAdmin();
Info GetInfo();
// The n processes with the largest working sets, sampled over cpuWindow; empty when n ≤ 0 or the
// table cannot be read. Every row handed out may be acted on until its process is gone.
std::vector<ProcUse> ListProcs(int n);
double CompressionMB();

// Errors are the texts the page shows ("pid 无效", "打开进程失败（可能权限不足）：…").
Status TrimWorkSet(int32_t pid);
Status KillProcess(int32_t pid);
Status SuspendProcess(int32_t pid, bool on);
Status ReleaseStandby();

Result TrimMany(const std::vector<int32_t>& pids);
Result KillMany(const std::vector<int32_t>& pids);
Result SuspendMany(const std::vector<int32_t>& pids, bool on);

// Starts the background trim and returns its id; the task replaces the kept one.
std::string StartTrim(const std::vector<int32_t>& pids);
// A copy of the kept task when id is empty or names it.
std::optional<TrimTask> TrimProgress(std::string_view id);

veltrane::Result<std::string> ProcPath(int32_t pid);

// The protection reason of a process name, and whether it is protected.
std::pair<std::string, bool> criticalReason(std::string_view name);

namespace detail {
// Tests: the owner of the foreground window (nothing here has one: 0), for the life of the object.
class ScopedForeground : public Seam<std::function<int32_t()>>::Scoped {
 public:
  explicit ScopedForeground(std::function<int32_t()> fn);
};
// Tests: the sum of all working sets in MB that batches and tasks measure, for the life of the
// object.
class ScopedTotalRSS : public Seam<std::function<double()>>::Scoped {
 public:
  explicit ScopedTotalRSS(std::function<double()> fn);
};
// Tests: the start time recorded for a listed pid, as if the list had seen another process.
void SetListedStartForTest(int32_t pid, Time start);
}  // namespace detail

}  // namespace veltrane::memory

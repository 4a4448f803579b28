// Clean runs: deleting the contents of the chosen targets' folders and files, and emptying the
// recycle bins. A run from the page goes on a task of its own and is polled through Progress; the
// auto-clean runs synchronously through Run. Every run ends with invalidate, so the next scan measures
// afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/cleaner/catalogue.h"
#include "platform/place.h"

namespace veltrane::cleaner {

inline constexpr std::chrono::seconds driveEmptyTimeout{15};
inline constexpr uint32_t sherbNoConfirmation = 1;
inline constexpr uint32_t sherbNoProgressUI = 2;
inline constexpr uint32_t sherbNoSound = 4;

struct RunResult {
  std::string key;
  std::string label;
  double freedMB = 0;
  int64_t failed = 0;
  std::string message;
};
VELTRANE_JSON_DECLARE(RunResult);

// One row of a reviewed clean request: a catalogue entry (key set) or a discovered folder.
struct CleanTarget {
  std::string id;
  std::string key;  // omitted when empty
  std::string kind;
  std::vector<std::string> hitPaths;
};
VELTRANE_JSON_DECLARE(CleanTarget);

// The record of one background run, as "/api/clean/progress" shows it.
struct Task {
  std::string id;
  bool running = false;
  bool done = false;
  int64_t index = 0;
  int64_t total = 0;
  std::string current;
  std::string currentKey;
  int64_t subIndex = 0;
  int64_t subTotal = 0;
  std::string subPath;
  double freedMB = 0;
  int64_t failed = 0;
  std::vector<RunResult> results;
  Time started;
  Time finished;
  // Not shown: bytes freed so far, and the part of them the current target reported live.
  int64_t freedBytes = 0;
  int64_t stepBytes = 0;
};
VELTRANE_JSON_DECLARE(Task);

// (files removed so far, entries inside the path, bytes freed since the last call, relative path
// of the file just removed or "" at the end of a step).
using RemoveProgress = std::function<void(int64_t files, int64_t entries, int64_t bytes, std::string_view rel)>;
// (path being cleaned, files removed in it, entries inside it, bytes the target freed so far, step).
using RunProgress = std::function<void(std::string_view path, int64_t files, int64_t entries, int64_t freed,
                                       std::string_view step)>;

// Counters of one removal, the failures by their cause.
struct rmState {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t refused = 0;    // the root itself refused by the guardrail
  int64_t protect = 0;    // protected entries met below the root, kept
  int64_t inUse = 0;
  int64_t denied = 0;
  int64_t other = 0;
  int64_t beyond = 0;     // mount points and other users' entries below the root, passed over
  int64_t failed() const { return refused + protect + inUse + denied + other + beyond; }
  void add(const rmState& o);
};

// The contents of a folder (the folder stays), or a file or link itself, never entering a link;
// protected folders below it and this program's own open files stay.
rmState removePath(std::string_view p, const RemoveProgress& progress);
// The same on the root a judge's answer holds, descriptor-relative; a refused answer counts refused.
rmState removeJudged(const platform::place::Answer& judged, const RemoveProgress& progress);

// Empties temp (the user's TEMP) when the judge takes it for a temp folder, with the cleaner's own
// removal; fails with kAccessDenied and the reason, removing nothing, otherwise.
veltrane::Result<rmState> EmptyTempFolder(std::string_view temp);

// The result message of a target: "完成 <time>" without failures, else each cause named.
std::string resultMessage(const rmState& st);

// Tests: called for each entry of a removal after its folder was listed, before it is touched,
// for the life of the object.
class ScopedRemoveHook {
 public:
  explicit ScopedRemoveHook(std::function<void(const std::string& path)> fn);
  ~ScopedRemoveHook();
  ScopedRemoveHook(const ScopedRemoveHook&) = delete;
  ScopedRemoveHook& operator=(const ScopedRemoveHook&) = delete;

 private:
  std::function<void(const std::string& path)> previous_;
};

RunResult runOne(const Item& item, const RunProgress& progress);
RunResult runDiscovered(const CleanTarget& t, const RunProgress& progress);

// The most a request may name: the catalogue's keys, and the targets one analysis can list (the
// catalogue's items and the discovered folders). A longer request is refused before it starts.
size_t maxRunKeys();
size_t maxRunTargets();

// Ids are "clean-YYYYMMDD-HHMMSS", with "-n" added for the n-th further run within that second.
std::string StartRun(const std::vector<std::string>& keys);
std::string StartRunTargets(const std::vector<CleanTarget>& targets);
// A copy of the latest task when id is empty or names it; none for an older id or before any run.
std::optional<Task> Progress(std::string_view id);
// The auto-clean's run: no task, no progress, the results in catalogue order.
std::vector<RunResult> Run(const std::vector<std::string>& keys);

// Empties one drive's bin on a task of its own; gives up after limit and leaves the call running.
// Returns the shell's result code (0 when abandoned) and whether it timed out.
std::pair<int32_t, bool> emptyRecycleBinDriveTimeout(const std::string& root, std::chrono::nanoseconds limit);
// Removes "$I" index files whose "$R" partner is gone; returns how many.
int cleanOrphanRecycleMeta(const std::vector<std::string>& roots);

}  // namespace veltrane::cleaner

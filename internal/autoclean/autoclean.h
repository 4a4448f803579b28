// The unattended clean of the safe system caches: a daily scheduled task that starts this program
// with "--auto-clean", the same clean started by hand, and autoclean.log in the data directory,
// one JSON line per run and per change of the schedule. The schedule's only state is the task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/cleaner/catalogue.h"

namespace veltrane::autoclean {

inline constexpr std::string_view kArg = "--auto-clean";

// One line of autoclean.log.
struct LogEntry {
  std::string kind;  // "run" or "task"
  std::string time;  // local "2006-01-02 15:04:05"
  double freedMB = 0;
  int64_t count = 0;
  std::string note;
};
VELTRANE_JSON_DECLARE(LogEntry);

// The schedule as the clean page shows it.
struct State {
  bool ok = true;
  bool enabled = false;
  std::string taskName;
  std::string time;
  std::string exec;
  std::string arg;
  std::string lastRun;
  double lastFreedMB = 0;
  int64_t lastCount = 0;
  std::string note;
};
VELTRANE_JSON_DECLARE(State);

// One unattended clean of the safe system targets of 1 MB or more; returns (targets that freed
// space, megabytes freed). Never fails: what cannot be cleaned frees nothing.
std::pair<int64_t, double> RunOnce();
// The same clean started by hand, on a task of its own, which writes its result to the activity
// log. Refused (kExists, "正在清理，稍等") while the last one started here is still going.
Status StartManualRun();
State GetState();
// Creates or replaces the daily task at the time given ("3:5" or "03:05"); the activity log gets
// the time as given.
Status Enable(std::string_view time);
// Deletes the task; a task that does not exist counts as deleted, in the activity log too.
Status Disable();
// The dev edition manages a task of its own beside the release edition's.
void SetEdition(std::string_view edition);
std::string TaskName();
// The data directory joined with "autoclean.log".
std::string logPath();

// ---- the parts, for tests ----

// The keys of the measured items an unattended clean takes: system group, safe level, at least
// 1 MB, in scan order.
std::vector<std::string> keys(const std::vector<cleaner::Item>& items);
// Appends one line with the current local time, freedMB truncated to one decimal, in one write;
// a failure drops the line.
void writeLog(std::string_view kind, int64_t count, std::string_view note, double freedMB);
// The newest "run" line of the log; none when the log is missing or holds none.
std::optional<LogEntry> lastEntry();
// The same over a log's text: damaged and "task" lines are passed over.
std::optional<LogEntry> lastRunIn(std::string_view log);
// The whole part of (mb × 10), divided by 10.
double truncMB(double mb);
// "HH:MM" from a time text, or the error the page shows.
Result<std::string> validTime(std::string_view text);

struct TaskInfo {
  std::string program;
  std::string time;  // "HH:MM", or empty when the start boundary cannot be read
  bool found = false;
};
TaskInfo queryTask();
// What queryTask reads from the scheduler's XML of the task.
TaskInfo parseTaskXML(std::string_view xml);
// Whether the scheduler's output says the task does not exist, on a Chinese system (in UTF-8 or in
// the console's GBK bytes) or an English one.
bool missingTask(std::string_view output);

namespace detail {
// Tests: what a manual run calls in place of RunOnce (empty: RunOnce itself), and whether a manual
// run is going.
void SetManualRunForTest(std::function<std::pair<int64_t, double>()> fn);
bool ManualRunBusy();
}  // namespace detail

}  // namespace veltrane::autoclean

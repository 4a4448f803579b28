// On-demand scans: a background task walks one chosen folder or the quick-scan folders, judges
// every admitted file through inspect on a pool shared by all scans, and keeps its findings on a
// task record that the page polls. Also the scan history and the daily automatic scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/time.h"
#include "internal/avengine/inspect.h"

namespace veltrane::av::engine {

struct Task {
  std::string id;    // "av" + a sequence number
  std::string root;  // the roots joined by " | "
  std::string mode;  // "path" or "quick"
  std::string stage;  // "准备中", "等待病毒库加载", "扫描中", "已完成" or "扫描失败"
  std::string current;
  int scanned = 0;
  std::vector<Finding> threats;
  bool done = false;
  std::string error;
  Time started;
  Time ended;
};
VELTRANE_JSON_DECLARE(Task);

struct ScanRecord {
  Time time;
  std::string mode;
  std::string root;  // left out when empty
  int scanned = 0;
  int malware = 0;
  int suspicious = 0;
  std::string result;
  int64_t seconds = 0;
};
VELTRANE_JSON_DECLARE(ScanRecord);

struct AutoScanConfig {
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(AutoScanConfig);

inline constexpr int64_t maxFiles = 300000;
inline constexpr int64_t quickMax = 64 << 20;
inline constexpr size_t historyMax = 300;

// mode "path" or "custom" (any case, blanks around) scans path; anything else the quick folders.
// Returns the new task's copy at once; the scan runs in a task of its own.
Result<Task> StartScan(std::string_view mode, std::string_view path);
// A deep copy of the record; none for an unknown id.
std::optional<Task> GetTask(std::string_view id);
// The same with only the findings from index from on, at most limit of them, and how many there
// are in all: a page following a long scan copies what is new, not everything found so far.
std::optional<Task> GetTaskWindow(std::string_view id, size_t from, size_t limit, size_t* total);

// The existing quick-scan folders, in their fixed order.
std::vector<std::string> quickRoots();

// End time and result of the most recently finished scan; zero and "" before the first.
std::pair<Time, std::string> LastScan();
// Set by a scan once its walk and sort are done.
void setLastScan(Time at, std::string result);

std::string historyPath();
void appendScanHistory(const ScanRecord& rec);
// Newest first, at most n (20 when n <= 0); zero times are passed over. A line that does not
// decode keeps the file aside and the good lines are written afresh (paths::ReadStoredLines).
std::vector<ScanRecord> LoadHistory(int n);
// The notice while a kept copy of a damaged scan_history.jsonl lies beside it.
std::optional<std::string> HistoryDamage();

// The stored forms. Trimmed, non-blank lines; a line over 1 MiB ends the split with an error, as
// a damaged stretch would, keeping the lines before it.
Status splitHistory(std::string_view all, std::vector<std::string>& lines);
// From the last line back, the first n that decode with a time.
std::vector<ScanRecord> newestRecords(const std::vector<std::string>& lines, int n);
// The switch of an autoscan.json body; false unless it decodes.
bool decodeAutoScan(std::string_view body);

std::string autoScanPath();
bool LoadAutoScan();
Status SetAutoScan(bool enabled);
// Called once a day by the resident watch: starts a quick scan when the switch is on and no scan
// finished in the last 20 hours. True when one was started. Returns at once.
bool DailyAutoScan();

namespace detail {
// Tests and the bench: the limit of counted files (maxFiles unless set; <= 0 restores it).
void SetMaxFiles(int64_t n);
// Inspection threads shared by all scans; 0 restores the default (the cores). One thread inspects
// on the walking thread itself. Set before any scan starts.
void SetInspectThreads(int n);
int InspectThreads();
// Tests: called for every walked entry (a throw fails the scan) and just before the cloud step,
// for the life of the object.
using WalkFn = std::function<void(const std::string& path)>;
using EnrichFn = std::function<void(const std::string& id)>;
class ScopedWalkHook : public Seam<WalkFn>::Scoped {
 public:
  explicit ScopedWalkHook(WalkFn fn);
};
class ScopedEnrichHook : public Seam<EnrichFn>::Scoped {
 public:
  explicit ScopedEnrichHook(EnrichFn fn);
};
// Tests and the bench: blocks until the task is done; none for an unknown id.
std::optional<Task> WaitTask(std::string_view id);
// Tests: forget every task and the sequence number.
void ResetScans();
}  // namespace detail

}  // namespace veltrane::av::engine

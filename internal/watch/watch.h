// The resident watch: samples memory and disk space every 30 seconds and raises or clears the
// alerts of the home page's bar, and once a day, from 09:00 local time, writes a report of the
// machine and then asks the antivirus engine for its daily quick scan. Alerts live in
// "alerts.json", reports in "reports/YYYY-MM-DD.json"; dismissals are kept in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/seam.h"

namespace veltrane::watch {

struct Alert {
  std::string key;    // "mem-high" or "disk-" + drive ("disk-C:")
  std::string level;  // "warn" or "critical"
  std::string title;  // as first raised
  std::string detail;
  std::string time;   // local "2006-01-02 15:04:05" of the last raise or update
};
VELTRANE_JSON_DECLARE(Alert);

struct Report {
  std::string at;  // local "2006-01-02 15:04:05" when it was started
  double cpuPercent = 0;
  double memPercent = 0;
  uint64_t memUsedMB = 0;
  uint64_t memTotalMB = 0;
  double diskCFreeGB = 0;  // 0 without a C: drive
  double diskCPercent = 0;
  int64_t startups = 0;
  int64_t signatureAge = 0;  // days; 0 when Defender cannot be read
  std::string summary;
};
VELTRANE_JSON_DECLARE(Report);

struct Snapshot {
  std::vector<Alert> alerts;           // newest first; [] when none
  std::optional<Report> lastReport;    // null when none
  std::string lastCheck;               // local "2006-01-02 15:04" of the last sample; "" before it
  std::string nextRun;                 // "2006-01-02 09:00"
  bool watching = false;
};
VELTRANE_JSON_DECLARE(Snapshot);

inline constexpr size_t kMaxAlerts = 40;

// Starts the watch once: loads the stored alerts and the newest report, then the sample, report
// and disk tasks. Later calls return at once. Never fails.
void Start();
Snapshot SnapshotNow();
// Hides the key's alert for 6 hours (also when none is shown now).
void Dismiss(std::string_view key);
// Writes today's report now; the daily check then counts today as done.
Report RunReportNow();

// Internal, exposed for the tests and the fuzz target.
void sample();
void push(std::string_view level, std::string_view key, std::string_view title, std::string_view detail);
void clear(std::string_view key);
void maybeReport();
void diskCheck();
Report runReport();
// The sample task and the report task, each at once and then on its period, until st stops.
void sampleLoop(std::stop_token st);
void reportLoop(std::stop_token st);
// A stored alert list; nullopt when the text is not one. Reports likewise.
std::optional<std::vector<Alert>> parseAlerts(std::string_view body);
std::optional<Report> parseReport(std::string_view body);
std::string alertsPath();
std::string reportsDir();

namespace detail {
// Tests: what the daily check calls after its report in place of the engine's daily quick scan (a
// background task running DailyAutoScan, which scans only when the user's switch is on and no scan
// finished in the last 20 hours), for the life of the object.
class ScopedDailyScan : public Seam<std::function<void()>>::Scoped {
 public:
  explicit ScopedDailyScan(std::function<void()> fn);
};
// Tests: forgets every in-memory variable, as a restart of the process does.
void Reset();
// Tests: loads the files and marks the watch started, as Start does before its tasks.
void Load();
}  // namespace detail

}  // namespace veltrane::watch

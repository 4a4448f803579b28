// Which Windows updates are installed and which are waiting, and a trigger of the system's own
// update scan. It never installs anything and stores nothing on disk.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::patch {

struct Hotfix {
  std::string id;
  std::string description;
  std::string installed;  // "2006-01-02", "" when unknown
};
VELTRANE_JSON_DECLARE(Hotfix);

struct Status {
  std::string osVersion;
  std::string osBuild;
  int hotfixCount = 0;
  std::optional<std::vector<Hotfix>> hotfixes;  // newest first, at most 25; null when not read
  std::string lastChecked;                      // local "2006-01-02 15:04:05"
  bool autoUpdate = false;
  std::string note;
};
VELTRANE_JSON_DECLARE(Status);

struct PendingItem {
  std::string title;
  std::string kb;
  std::string severity;
  double sizeMB = 0;
};
VELTRANE_JSON_DECLARE(PendingItem);

struct Pending {
  bool ok = false;
  int count = 0;
  double sizeMB = 0;
  std::optional<std::vector<PendingItem>> items;  // [] when none, null when the search failed
  std::string checked;                            // local start of the search
  std::string note;
  bool cached = false;
  bool busy = false;
};
VELTRANE_JSON_DECLARE(Pending);

inline constexpr std::chrono::minutes pendingTTL{20};
inline constexpr std::string_view kPendingTimeoutText = "查询超时（100 秒），Windows 更新服务可能正在忙";

// The installed hotfixes, the system version and the update policy. Never fails: failures are the note.
Status Query();

// A PowerShell run without a time limit: the joined output and, when it did not start or did not
// exit 0, the error.
struct PsResult {
  std::string out;
  std::optional<Error> err;
};
PsResult psRun(std::string_view script);
// The pending-update search, ended after the pending time-out with the time-out text.
PsResult runPendingScript();
// One search.
Pending doPendingSearch();
// One search unless one runs: then at once busy, with the stored result when there is one.
Pending SearchPending();
// The stored result while the last success is under 20 minutes old, else a search.
Pending PendingCached();
// The scan trigger's reply: ok only when the run itself succeeded, so the page never calls a
// failed run triggered.
struct ScanOutcome {
  bool ok = false;
  std::string message;
};

// Asks Windows Update to scan; the output, and " | " with the error when the run failed (the
// error alone when there was no output).
ScanOutcome TriggerScan();

// Readers of the scripts' output, for the tests and the fuzz target.
Status parseHotfixes(std::string_view out, std::string lastChecked);
Pending parsePending(std::string_view out, const std::optional<Error>& runErr, std::string checked);

namespace detail {
// Tests: the search's time-out (100 s) scaled down; 0 puts it back.
void SetPendingTimeout(std::chrono::milliseconds d);
// Tests: forgets the stored result.
void Reset();
}  // namespace detail

}  // namespace veltrane::patch

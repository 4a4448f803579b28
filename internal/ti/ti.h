// Package ti: the threat-intelligence client (hash reports, cloud verdicts).
//
// The threat-intelligence client: reports the hashes of malware found on this machine to the
// maker's device backend and asks it for cloud verdicts. Reports go out only while logged in, the
// local switch is on, the backend's remote configuration does not switch them off and today's
// budget of new samples is not spent; each SHA-256 is reported once (the newest 5,000 are kept in
// "ti_state.json"). Only the hashes, the last path element and the size leave the machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::ti {

// One sample as the backend receives it.
struct Item {
  std::string sha256;  // 64 lower-case hex digits
  std::string md5;     // 32 lower-case hex digits
  std::string sha1;    // never filled by the engine: sent empty
  std::string file_name;  // last path element; "unknown" when blank
  int64_t file_size = 0;
};
VELTRANE_JSON_DECLARE(Item);

// The outcome of a report; the page reads these keys.
struct Result {
  int sent = 0;  // items that passed the filter
  int accepted = 0;
  int merged = 0;
  int rejected = 0;
  int invalid = 0;
  std::string reason;
  std::string err;  // empty on success
};
VELTRANE_JSON_DECLARE(Result);

// A cloud verdict on one hash. The texts are the backend's, kept as given.
struct CloudInfo {
  std::string verdict;  // "malicious", "suspicious", "clean", "unknown", ...
  int64_t risk = 0;
  std::string name;
  bool queued = false;
  int64_t queueStatus = 0;
};
VELTRANE_JSON_DECLARE(CloudInfo);

// What the threat-intelligence route returns. Keys in byte order, as the table they stand for.
struct StatusInfo {
  int dailyMax = 0;
  std::string day;
  bool enabled = false;
  Result last;
  std::string lastAt;  // local "2006-01-02 15:04:05"; "" before the first background report
  bool localEnabled = false;
  bool login = false;
  bool remoteEnabled = false;
  int seenCount = 0;
  int todaySent = 0;
};
VELTRANE_JSON_DECLARE(StatusInfo);

inline constexpr int kLocalDaily = 50;  // new samples a day
inline constexpr size_t kMaxBatch = 50;  // items or hashes a request
inline constexpr size_t kCacheLimit = 5000;  // seen hashes kept

// Reporting is allowed now.
bool Enabled();
bool LocalEnabled();
// Writes "ti_settings.json"; the folder or write error is returned.
veltrane::Status SetLocalEnabled(bool on);

// Filters and reports synchronously.
Result Report(const std::vector<Item>& items);
// Reports a copy in a task of its own and returns at once; nothing when empty or not Enabled.
// The result becomes LastResult and one "情报" line of the activity log.
void ReportAsync(const std::vector<Item>& items);
std::pair<Result, Time> LastResult();

// Cloud verdicts by lower-case SHA-256. On a failure of a later request the table gathered so far
// comes with the error.
std::pair<std::map<std::string, CloudInfo>, veltrane::Status> Verdicts(const std::vector<std::string>& sha256s);

StatusInfo Status();

namespace detail {
// The remote switch, from the device binding's configuration table.
bool configEnabled();
// Items to send and the number dropped for incomplete hashes; takes from today's budget.
std::pair<std::vector<Item>, int> filter(const std::vector<Item>& items);

// The backend's replies. Either fills the numbers (or the verdicts) or gives the error text.
// The numbers are the "data" of a report reply, brought into int's range.
struct ReportCounts {
  int64_t accepted = 0;
  int64_t merged = 0;
  int64_t invalid = 0;
  int64_t rejected = 0;
  std::string reject_reason;
};
VELTRANE_JSON_DECLARE(ReportCounts);
veltrane::Result<ReportCounts> ParseReport(int status, std::string_view body);
veltrane::Status ParseVerdicts(int status, std::string_view body, std::map<std::string, CloudInfo>& into);

// Tests: forgets the loaded state and the last result, so the next call reads the files again.
void Reset();
// Tests: waits until every background report has finished.
void WaitIdle();
}  // namespace detail

}  // namespace veltrane::ti

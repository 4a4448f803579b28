// Package guard: the Defender front (status, quick scan, signature update).
//
// The front of the system's own antivirus, Microsoft Defender: its protection state, signature
// version and newest detections through one PowerShell query kept for two minutes, a quick scan in
// the background, a signature update and the threat page of the Windows Security centre. It installs
// nothing and changes no Defender setting; nothing is stored on disk.
//
// Not to be confused with guardapi, the device binding behind "/api/guard/status".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::guard {

struct Threat {
  std::string name;
  std::string path;  // the detection's resources, joined by blanks
  std::string time;  // initial detection, local "2006-01-02 15:04"
};
VELTRANE_JSON_DECLARE(Threat);

struct Status {
  bool available = false;  // the query ran and Defender answered
  bool realTimeOn = false;
  bool antivirusOn = false;
  bool antiSpywareOn = false;
  std::string signatureVersion;
  std::string signatureUpdatedAt;  // "2006-01-02 15:04"
  int64_t signatureAge = 0;        // days, as Defender reports it
  bool tamperProtected = false;
  std::string runningMode;
  std::string lastQuickScan;  // end of Defender's last quick scan, "2006-01-02 15:04"
  // The quick scan started here.
  bool scanning = false;
  std::string scanStartedAt;   // local "2006-01-02 15:04:05"
  std::string scanFinishedAt;  // same form
  std::string scanResult;
  std::optional<std::vector<std::string>> scanLog;  // last lines of its output; null when none
  std::optional<std::vector<Threat>> threats;       // five newest; null when none
  std::string note;
};
VELTRANE_JSON_DECLARE(Status);

inline constexpr std::string_view kNote = "防护由系统 Microsoft Defender 提供，本程序不另装引擎";
inline constexpr std::string_view kNoMpCmdRun = "没找到 MpCmdRun.exe，Defender 可能已被移除或替换";
inline constexpr std::string_view kScanRunning = "上一次扫描还没结束，等它跑完再点";
inline constexpr std::string_view kUpdateDuringScan = "正在扫描，扫描结束再更新病毒库";

// A status read less than this long ago is reused; while a quick scan runs, any available one is.
inline constexpr std::chrono::seconds kCacheFor{120};
// A hung PowerShell or MpCmdRun is killed after these, so it cannot block readers or pin the scan.
inline constexpr std::chrono::seconds kQueryLimit{60};
inline constexpr std::chrono::hours kScanLimit{1};
inline constexpr std::chrono::minutes kUpdateLimit{15};

// The Defender state, from the cache or a fresh query (callers arriving while one runs share it),
// with the quick-scan fields of this process. Never fails: a Defender that cannot be read is
// available false with the note.
Status Get();

// Starts a Defender quick scan in the background; the message tells the user so.
Result<std::string> StartQuickScan();

// Runs a Defender signature update and waits for it. Once MpCmdRun is found its failures are
// messages, not errors.
Result<std::string> UpdateSignature();

// Opens the threat page of the Windows Security centre without waiting.
veltrane::Status OpenSecurityCenter();

// Internals, exposed for the tests and the fuzz target.

// One query, not cached.
Status readDefender();
// The query's output (warnings may surround the JSON object) as a Status.
Status parseQuery(std::string_view out);
// A Defender time text as local "2006-01-02 15:04"; "" for a missing or pre-1600 time; a text in
// no known form comes back trimmed.
std::string prettyTime(std::string_view s);
// Where MpCmdRun.exe is: the newest Platform folder first, then the two Program Files folders.
Result<std::string> mpCmdRun();
// The last n meaningful lines of a tool's output: trimmed, blank and ruler lines dropped.
std::vector<std::string> tail(std::string_view out, size_t n);

namespace detail {
// Tests: waits for a running quick scan to end, then forgets the cache and the scan state.
void Reset();
// Tests: waits until no quick scan runs.
void WaitIdle();
}  // namespace detail

}  // namespace veltrane::guard

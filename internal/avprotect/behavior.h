// The behaviour monitor: four polling watchers (processes that start, risky files dropped into the
// download, desktop, temporary and start-up folders, autorun entries, outbound TCP connections)
// that raise scored events into one list of the newest 200, with counters per kind. A dropped file
// judged malware can be quarantined at once. Settings in behavior.json.
//
// Titles and details carry what others chose (process names, command lines, autorun values, file
// names) as they are: whoever shows them escapes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::av::protect {

struct BehaviorConfig {
  bool enabled = true;
  bool autoQuarantine = false;  // quarantine dropped files judged "malware"
  bool procWatch = true;
  bool fileWatch = true;
  bool regWatch = true;
  bool netWatch = true;
};
VELTRANE_JSON_DECLARE(BehaviorConfig);

struct BehaviorEvent {
  Time time;
  std::string kind;  // "process", "file", "registry" or "network"
  std::string title;
  std::string detail;  // parts joined by "；"
  std::string path;    // the executable, the dropped file, or an autorun entry's value
  int32_t pid = 0;     // process and network events
  std::string level;   // "malware", "suspicious", or "" (autorun entries under 40)
  int score = 0;
  std::string rule;
};
VELTRANE_JSON_DECLARE(BehaviorEvent);

struct BehaviorStatus {
  bool enabled = false;
  bool autoQuarantine = false;
  bool procWatch = false;
  bool fileWatch = false;
  bool regWatch = false;
  bool netWatch = false;
  bool running = false;
  std::vector<std::string> watchDirs;  // the watched folders that exist now
  int64_t procEvents = 0;
  int64_t fileEvents = 0;
  int64_t regEvents = 0;
  int64_t netEvents = 0;
  int64_t total = 0;
  Time lastEvent;  // zero before the first
  int64_t quarantined = 0;
  std::vector<BehaviorEvent> events;  // newest first
};
VELTRANE_JSON_DECLARE(BehaviorStatus);

inline constexpr size_t behaviorEventMax = 200;

// The watchers' periods, in the order they start.
inline constexpr std::chrono::seconds kProcWatchEvery{2}, kFileWatchEvery{3}, kRegWatchEvery{5}, kNetWatchEvery{8};

std::string behaviorFile();
// A body over the defaults: what does not decode keeps its default.
BehaviorConfig parseBehaviorConfig(std::string_view body);
// The file over the defaults; the defaults when it is missing or unreadable.
BehaviorConfig LoadBehaviorConfig();
Status SaveBehaviorConfig(const BehaviorConfig& cfg);
// Saves, then sets the settings in force and restarts the monitor. A failed save changes nothing.
Status SetBehaviorConfig(const BehaviorConfig& cfg);
// The settings in force := the file (engine start).
void loadBehaviorConfig();
BehaviorConfig behaviorConfig();

// Nothing when running or switched off as a whole; otherwise primes and starts each watcher that
// is switched on. The first tick of each comes one period after the start.
void StartBehavior();
// Watchers end at their next wait; a tick in progress is neither interrupted nor waited for.
void StopBehavior();
BehaviorStatus BehaviorSnapshot();
// Empties the list; counters, the last-event time and what the watchers have seen stay.
void ClearBehaviorEvents();
void pushBehaviorEvent(BehaviorEvent ev);

// Size and modification time (Unix seconds) of a file, as the dropped-file watcher compares them.
using fileStamp = std::pair<int64_t, int64_t>;
std::vector<std::string> behaviorWatchDirs();
// The regular files directly in dir; links, FIFOs and the like never count. An unreadable folder
// gives none.
std::map<std::string, fileStamp> behaviorDirStamps(std::string_view dir);
// "HKCU\Run\<name>" and the like → value, and "IFEO\<subkey>\Debugger" → debugger.
std::map<std::string, std::string> readStartupSnapshot();

struct behaviorScore {
  int score = 0;
  std::string level;  // by the thresholds; "" below 40
  std::string rule;
  std::vector<std::string> reasons;
};
behaviorScore scoreProcessLaunch(std::string_view name, std::string_view exe, std::string_view commandLine,
                                 std::string_view parentName);
// The rule is reported as name + "|" + id.
behaviorScore scoreStartupEntry(std::string_view key, std::string_view value);
// The lower-cased last element of a path.
std::string lowerName(std::string_view path);

void behaviorLoop(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& tick);

void behaviorPrimeProcesses();
void behaviorProcessTick();
void behaviorPrimeFiles();
void behaviorFileTick();
void behaviorPrimeRegistry();
void behaviorRegistryTick();
void behaviorNetworkTick();

// Watcher tasks alive (a stopped one counts until it has ended).
int behaviorTasks();
// Tests: stops the watchers, waits for them to end, and forgets everything but the settings file.
void resetBehaviorForTest();

}  // namespace veltrane::av::protect

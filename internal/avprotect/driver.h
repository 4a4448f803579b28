// The filter-driver port client: connects to the minifilter's port, judges each file open it asks
// about with the engine and answers allow or block. The driver is not ours: while it is missing the
// loop keeps retrying and DriverStatus says why; nothing else in the engine depends on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace veltrane::platform::filter {
class Port;
}

namespace veltrane::av::protect {

inline constexpr std::string_view kDriverPort = "\\VeltraneFltPort";
inline constexpr std::string_view kDriverFile = "C:\\Windows\\System32\\drivers\\VeltraneFlt.sys";
inline constexpr int kDriverRetrySec = 3;     // after a failed connect
inline constexpr int kDriverReconnectSec = 2;  // after a lost connection
inline constexpr int kVerdictTTLSec = 120;
inline constexpr size_t kVerdictCacheMax = 20000;
inline constexpr size_t kDriverEventsMax = 50;

struct DriverEvent {
  std::string time;  // local hour:minute:second
  std::string path;
  std::string name;
  int score = 0;
  std::string action;  // always "block"
};
VELTRANE_JSON_DECLARE(DriverEvent);

struct DriverInfo {
  bool file = false;
  bool connected = false;
  int64_t blocks = 0;
  std::string lastBlock;
  std::string lastError;
  std::string note;
  std::vector<DriverEvent> events;
};
VELTRANE_JSON_DECLARE(DriverInfo);

// Starts the connect-and-serve loop unless one exists; a loop asked to stop that has not ended yet
// is kept instead.
void StartDriver();
// Asks the loop to end and wakes a waiting receive; the loop closes the port itself.
void StopDriver();
DriverInfo DriverStatus();
// "已连接（内核实时拦截）", "驱动已安装未连接" or "offline".
std::string driverState();
bool DriverRunning();

// 1 block, 0 allow.
uint32_t judgeDriverMessage(std::span<const uint8_t> msg);
// The drive-letter form through the machine's DOS devices; see driver_msg.h.
std::string deviceToDos(std::string_view path);
std::string queryDosDevice(std::string_view name);

// A verdict on one version of a file: the path as judged with the size, modification time and
// identity it had, so a file replaced under the same name is judged again.
struct verdictKey {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t volume = 0;
  uint64_t fileIndex = 0;
  bool operator==(const verdictKey&) const = default;
};
// (block, found): a verdict no older than kVerdictTTLSec.
std::pair<bool, bool> cachedVerdict(const verdictKey& k);
void storeVerdict(const verdictKey& k, bool block);

// Tests: stops the loop, waits for it to end, and forgets counters, events, cache and libraries.
void resetDriverForTest();

namespace detail {
// Tests: inspections made by the driver client since the reset.
int64_t DriverInspections();
}  // namespace detail

}  // namespace veltrane::av::protect

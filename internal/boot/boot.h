// How long the last boots took: the newest boot and a typical boot time over the recent ones,
// outliers set aside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::boot {

struct Record {
  std::string at;  // local "2006-01-02 15:04:05", as the query prints it
  double bootSec = 0;
  double mainSec = 0;  // up to the desktop
  double postSec = 0;  // loading after the desktop
};
VELTRANE_JSON_DECLARE(Record);

struct Info {
  bool available = false;
  std::optional<Record> last;  // omitted when none
  double avgSec = 0;
  int count = 0;
  std::optional<std::vector<Record>> records;  // newest first; null when none
  std::string note;                            // omitted when empty
};
VELTRANE_JSON_DECLARE(Info);

inline constexpr std::string_view noLogNote = "读不到启动性能日志（可能已被清理或系统不支持）";
inline constexpr std::string_view noRecordNote = "还没有开机耗时记录，重启一次后就有了";
inline constexpr std::string_view sourceNote = "为事件日志口径：总时长含桌面后加载，到桌面那一刻的耗时单列";

// The boot-performance events through one hidden PowerShell query; where PowerShell is missing,
// the machine's own boot record. Never fails: failures are available false with a note.
Info Read();

// The query's lines "time|BootTime|MainPathBootTime|BootPostBootTime" (milliseconds), newest first.
Info parse(std::string_view out);

}  // namespace veltrane::boot

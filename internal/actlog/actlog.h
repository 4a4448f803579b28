// The activity log: what the user had the system do, one JSON line per action in activity.jsonl of
// the data directory, newest last on disk and newest first when read. Bounded to 2000 lines. The
// package that performs an act writes its line, so the page, the scheduled clean and the watch's
// daily scan all leave it; handlers write none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::actlog {

struct Entry {
  std::string time;  // local "2006-01-02 15:04:05"
  std::string kind;  // "清理", "杀毒", "扫描", "加速", "复核", "情报", "设置", "隔离区", ...
  std::string text;
};
VELTRANE_JSON_DECLARE(Entry);

inline constexpr size_t maxLines = 2000;
inline constexpr size_t keepLines = 1200;

// Appends one entry; an empty text does nothing. Never reports a failure to the caller (the action
// it records has already succeeded); a failed append is said once in the process log and leaves
// no partial line.
void Add(std::string_view kind, std::string_view text);

// Newest first; n > 0 keeps only the newest n. A missing file gives none; a damaged line (also an
// overlong one) keeps the file aside and the good lines are written afresh (paths::ReadStoredLines).
std::vector<Entry> Load(int n);
// The notice while a kept copy of a damaged activity.jsonl lies beside it.
std::optional<std::string> Damage();

// The reply of the operation-log tool: items is null when there is no entry.
struct LogsReply {
  std::optional<std::vector<Entry>> items;
  std::string damaged;
};
VELTRANE_JSON_DECLARE(LogsReply);

// The "n" query parameter: a decimal number at the start of the value, else the default 200.
int ParseCount(std::string_view value, bool present);
LogsReply Logs(int n);

}  // namespace veltrane::actlog

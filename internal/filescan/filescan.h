// Disk usage: a scan of a chosen set of folders with several walkers at once, producing on one
// record that the page polls the file count and bytes, the fullest folders, the largest files and
// groups of identical files (by size, then by content hash). The scan only reads. Besides it, the
// sizes of the immediate sub-folders of one folder, and the reveal of a listed path in Explorer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::filescan {

struct BigFile {
  std::string path;
  double sizeMB = 0;
  std::string modTime;  // "2006-01-02 15:04", local time
  std::string dir;
};
VELTRANE_JSON_DECLARE(BigFile);

struct DirRank {
  std::string path;
  double sizeMB = 0;
  int64_t files = 0;
};
VELTRANE_JSON_DECLARE(DirRank);

struct DupGroup {
  std::string hash;  // first 12 hex digits of the content hash: the group's key for removal
  double sizeMB = 0;
  int64_t count = 0;
  double wasteMB = 0;
  std::string keep;  // the first of files
  std::vector<std::string> files;  // display order: fewer "\" first, then the earlier minute text
  std::vector<std::string> modTimes;
};
VELTRANE_JSON_DECLARE(DupGroup);

// One scan. Megabytes are bytes / 1048576, not rounded.
struct Result {
  std::string id;
  bool running = false;
  bool done = false;
  std::string root;   // the label of the root set, never a path
  std::string stage;
  std::string current;
  int64_t scanned = 0;
  double totalMB = 0;
  int64_t bigCount = 0;
  std::vector<BigFile> big;
  std::vector<DirRank> rank;
  std::vector<DupGroup> dups;
  double dupWasteMB = 0;
  int64_t elapsedMs = 0;
  std::string error;  // omitted when empty
  // Not shown.
  Time started;
  Time finished;
};
VELTRANE_JSON_DECLARE(Result);

struct RootChoice {
  std::string key;
  std::string label;
  std::string path;
};
VELTRANE_JSON_DECLARE(RootChoice);

// The choices of the page's root selector: the common folders, the home folder, and each of C:,
// D: and E: that exists.
std::vector<RootChoice> Roots();

// Makes a new record the current one and scans on a task of its own; returns its id at once. A scan
// still running goes on to its end on its own record.
std::string Start(std::string_view rootKey);

// A copy of the current record when id is empty or names it; none for an older id or before any.
std::optional<Result> Progress(std::string_view id);

// The immediate sub-folders of one folder (and the folder itself, for the files directly in it)
// holding at least 1 MiB, fullest first, at most 40. Fails with "目录打不开：…" or "不是目录：…".
veltrane::Result<std::vector<DirRank>> DirRankOne(std::string_view root);

// Shows a path in Explorer ("/select,<path>", not waited for). Only a path that the current record
// lists (a big file, a ranked folder, a duplicate) or that a drill-down answered since, exactly as
// listed, is taken. Fails with kInvalid ("缺少路径", "只能定位扫描结果里的文件或目录"), kNotFound
// ("文件已不存在") or, when Explorer cannot start, its error as kOther.
veltrane::Status Reveal(std::string_view path);

// ---- removal of surplus copies and the recycle-bin status of drives ----

struct DupFail {
  std::string path;  // as the request sent it
  std::string err;
};
VELTRANE_JSON_DECLARE(DupFail);

struct DupRemoveResult {
  std::optional<std::vector<std::string>> removed;  // null when none
  std::optional<std::vector<DupFail>> failed;       // null when none
  double freedMB = 0;
  std::string keptPath;
};
VELTRANE_JSON_DECLARE(DupRemoveResult);

struct DriveRecycle {
  std::string drive;  // "C:"
  bool enabled = true;
};
VELTRANE_JSON_DECLARE(DriveRecycle);

// The first group of the current record with exactly this hash, as a copy, and its files in
// removal order; found is false without a record or such a group.
struct GroupLookup {
  DupGroup group;
  std::vector<std::string> order;
  bool found = false;
};
GroupLookup GroupFor(std::string_view hash);

// Sends the chosen copies of one group of the current record to the recycle bin after checking
// that each belongs to the group, that one copy stays and that each still has the kept copy's whole
// content and is not that file under another name. Refusals (nothing removed) are kInvalid errors
// with the sentence to show; per-copy problems go into failed.
veltrane::Result<DupRemoveResult> RemoveDups(std::string_view hash, const std::vector<std::string>& paths,
                                             bool allowPermanent);

// One shell delete to the recycle bin for all the paths; an empty list succeeds without a call.
veltrane::Status shRecycle(const std::vector<std::string>& paths);

// Per drive, in the order of first appearance, whether its bin is on; paths without a drive letter
// are passed over. DisabledDrives keeps the drives whose bin is off.
std::vector<DriveRecycle> RecycleStatus(const std::vector<std::string>& paths);
std::vector<std::string> DisabledDrives(const std::vector<std::string>& paths);

}  // namespace veltrane::filescan

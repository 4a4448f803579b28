// The file shredder: chosen files and folders are expanded into a list of files (with what is
// refused and why), then each file is overwritten in place several times, flushed after each pass,
// and deleted; the folders met on the way go afterwards when they have become empty. The run is a
// background job whose record the page polls. Nothing is written to the activity log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::shred {

inline constexpr size_t maxFiles = 20000;
inline constexpr int passesMin = 1, passesMax = 7;
inline constexpr size_t bufSize = 1048576;

// The expansion of a set of paths. The lists are empty, never null, when nothing falls into them.
struct CheckResult {
  std::vector<std::string> files;  // walk order, at most maxFiles
  int64_t count = 0;
  double bytesMB = 0;
  std::vector<std::string> dirs;     // each before its contents
  std::vector<std::string> skipped;  // "path · reason"
  std::string error;                 // omitted when empty
};
VELTRANE_JSON_DECLARE(CheckResult);

// One shred job.
struct Result {
  std::string id;
  bool running = false;
  bool done = false;
  int64_t total = 0;
  std::string current;
  double bytesMB = 0;
  int64_t failed = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> failedAt;  // "path · error"
  int64_t elapsedMs = 0;  // 0 while running
  int64_t passes = 0;
  // Not shown.
  Time started;
  Time finished;
};
VELTRANE_JSON_DECLARE(Result);

// Expands paths: blank ones are passed over, refused and unusable ones listed in skipped.
CheckResult Check(const std::vector<std::string>& paths);

// Checks the paths again and shreds every file found on a task of its own; returns the job id at
// once. Fails with the check's error, or "没有可粉碎的文件", when no file was found. passes is
// clamped to 1..7. A job still running goes on to its end; only the latest can be read.
veltrane::Result<std::string> Start(const std::vector<std::string>& paths, int passes);

// A copy of the latest job's record when id is empty or names it; none for an older id or before
// any job.
std::optional<Result> Progress(std::string_view id);

}  // namespace veltrane::shred

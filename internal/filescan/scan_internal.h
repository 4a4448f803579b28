// The pieces of the scan, for the package's tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/filescan/filescan.h"
#include "platform/fs.h"

namespace veltrane::filescan {

inline constexpr int64_t kMiB = 1048576;

// A walker stops once more than this many files were counted (tests lower it).
inline std::atomic<int64_t> maxFiles{400000};

// (folders, label) of a root key.
std::pair<std::vector<std::string>, std::string> resolveRoots(std::string_view key);
std::vector<std::string> commonRoots(const std::string& home);
// The first root that is a prefix of path without regard to case, or nullptr.
const std::string* rootOf(std::string_view path, const std::vector<std::string>& roots);
std::string bucketOf(std::string_view path, const std::string& root);
bool skipDir(std::string_view path);
bool isJunkPath(std::string_view path);
// SHA-256 in hex of the whole file up to 65 MiB; above, of its first 64 MiB, its last MiB and
// "|<size>", size being the one given. Fails when the file no longer has that size. Both open only
// a regular file at path, never through a link there.
veltrane::Result<std::string> hashFile(const std::string& path, int64_t size);
// SHA-256 in hex of the whole file, whatever its size.
veltrane::Result<std::string> hashWholeFile(const std::string& path);
// The same for a file already open (the object a judge's answer holds).
veltrane::Result<std::string> hashOpenFile(platform::fs::File& f);
// Whether a file's name says it is a copy of another beside it: a bracketed number at the end of
// its stem ("x (1).jpg"), "副本" or "copy" there ("x - 副本.jpg", "x - 副本 (2).jpg", "x - Copy.jpg"),
// or "复件 " / "Copy of " in front.
bool copyNamed(std::string_view path);
// The display order of a group's files, keep set to the first.
void sortAndMark(DupGroup& g);
// Makes rec the current record (tests of what reads it).
void setCurrentForTest(std::shared_ptr<Result> rec);
// The removal order of a group's files.
std::vector<std::string> orderedGroup(const DupGroup& g);
// "X:" of a path starting with a drive letter and a colon, else empty.
std::string filepathVolumeName(std::string_view path);
// The scan body, on the calling thread.
void scan(const std::shared_ptr<Result>& rec, const std::vector<std::string>& roots);

}  // namespace veltrane::filescan

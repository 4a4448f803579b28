// What the fs_*.cpp files share: error texts, the fault table, resolution to host entries and the
// shape of folder entries. Internal to platform/linux.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/winerr.h"
#include "platform/fs.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform::fs {

using detail::Mapped;

// The Windows sentences of the errors a file operation can meet.
constexpr std::string_view kPathNotFound = winerr::kPathNotFound;
constexpr std::string_view kExistsText = winerr::kFileExists;
constexpr std::string_view kAccessDeniedText = winerr::kAccessDenied;
constexpr std::string_view kInUseText = winerr::kSharingViolation;
constexpr std::string_view kCrossDeviceText = winerr::kNotSameDevice;
constexpr std::string_view kDirNameInvalid = winerr::kDirNameInvalid;

// Go's *PathError: "<op> <path>: <text>".
Error pathError(std::string_view op, std::string_view path, std::string_view text, Errc code);

bool isDirAt(const std::string& host);

std::string parentOf(const std::string& host);

struct WinError {
  std::string text;
  Errc code;
};

// errno as Windows reports the same failure. host tells a missing file from a missing folder.
WinError winError(int err, const std::string& host);

Error osError(std::string_view op, std::string_view path, int err, const std::string& host);

struct Faults {
  Mutex mu;
  std::vector<std::pair<std::string, Fault>> rows GUARDED_BY(mu);  // cleaned Windows paths
  // The first rows: files this process holds open, which no FaultScope takes back.
  size_t held GUARDED_BY(mu) = 0;
  std::atomic<bool> any{false};
};

Faults& faults();

// The fault covering win (the path itself or a folder above it).
std::optional<Fault> faultAt(const std::string& win);

// A disk-full fault covers win: what writes bytes there fails with ENOSPC.
bool diskFullAt(const std::string& win);

// A fault on something inside win: a folder holding an open file cannot be renamed.
std::optional<Fault> faultBelow(const std::string& win);

Error faultError(std::string_view op, std::string_view path, Fault f);

std::optional<Error> writeFault(std::string_view op, std::string_view path, const std::string& win);

std::optional<Error> readFault(std::string_view op, std::string_view path, const std::string& win);

// Files held open by any process (fs_held.cpp): which inodes may be, and whether one is.
struct HeldFiles {
  bool probeAll = false;        // the lock table could not be read: every file is asked
  std::vector<uint64_t> inodes;  // sorted
  bool Maybe(uint64_t ino) const;
};

std::string joinHost(const std::string& dir, std::string_view name);

std::string resolveMapped(const Mapped& m, NewName last = NewName::kCaseBlind);

// An entry of a merged folder lives in the member holding it. A new one goes to the member on the
// file system asked for (a rename's source, the thread's NewEntriesBeside), else to the first.
void placeInMember(Mapped& m, std::optional<dev_t> dev = std::nullopt);

struct Target {
  Mapped m;
  std::string host;
  bool IsRoot() const { return m.elems.empty(); }
};

Result<Target> locate(std::string_view op, std::string_view path, NewName last = NewName::kCaseBlind);

Info infoOf(std::string name, const struct stat& st);

std::string nameOf(const Target& t);

// A folder entry: its info under its Windows name, and the host name the system calls take.
struct Entry {
  Info info;
  std::string other;  // the host name when it differs from info.name (one copy of a plain name)
  const std::string& host() const { return other.empty() ? info.name : other; }
};

Entry entryOf(std::string_view host, Info info);

void sortByName(std::vector<Entry>& v);

// The entries of an open folder, sorted by Windows name bytes.
std::vector<Entry> readEntries(DIR* d, bool hideRoot);

std::string joinWin(const std::string& dir, std::string_view name);

// Opens the host file of path with flags (O_NOFOLLOW and O_NONBLOCK among them), keeping it only
// when it is a regular file; the descriptor is blocking again on return.
Result<int> openRegular(std::string_view path, const std::string& host, int flags, int mode);

HeldFiles heldFiles();

// Whether an open file other than this probe holds a lock on the regular file name (relative to
// dirFd): a write lock cannot be had then.
bool heldByAnyAt(int dirFd, const char* name);

// The one copy of a file, shared by every copier here (fs_copy.cpp). copyBytes writes the bytes of
// in from its start at out's position, its holes left holes, telling chunk the size of each piece
// written or hole passed (they add up to the file's size); 0 or errno.
// A copier of many files passes one scratch: the buffer and what the kernel refused are kept
// from one file to the next.
struct CopyScratch {
  std::vector<char> buf;
  bool noKernel = false;
};
int copyBytes(int in, int out, const std::function<void(int64_t)>& chunk = {}, CopyScratch* scratch = nullptr);
// What the file is besides its bytes, from st (in is the source open, for its extended attributes;
// -1 for none): owner and group (when this process may give them), mode, extended attributes, then
// times. 0 or errno.
int copyAttributes(int in, int out, const struct stat& st);

// The descriptor stays open for the life of the process, as the file does.
void holdAcrossProcesses(std::string_view path);

}  // namespace veltrane::platform::fs

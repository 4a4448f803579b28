// Folders open one inside another below a base descriptor, for walkers that go to any depth with a
// bounded number of descriptors. Internal to platform/linux.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace veltrane::platform::fs {

// The longest path Windows can name, in UTF-16 units: an entry deeper than that has no Windows path.
constexpr size_t kMaxPathUnits = 32767;

size_t utf16Units(std::string_view utf8);

// A listing of the open folder fd on a copy of it: closedir leaves fd open. Null with errno.
DIR* listingOf(int fd);

// What a walker that acts (removes, copies, sweeps) must leave alone below the folder it was given:
// another file system or a mount point of its own (a folder or a single file another place is
// mounted on; on Windows a mounted-volume folder), another user's entry, and anything that is not a
// regular file, folder or link. None of them is entered or removed; each is passed over with its
// reason.
enum class Boundary { kNone, kMount, kOtherUser, kSpecial };

// Where the folder an entry lies in is: its device and mount.
struct Volume {
  dev_t dev = 0;
  uint64_t mountId = 0;  // 0 when the kernel does not tell
};
// The volume of the open folder fd; false with errno.
bool volumeOf(int fd, Volume* out);
// The entry name in the open folder dirFd (lstat in st), judged against that folder's volume and
// the user self (ours; a listing asks once for all its entries). -1 with errno when it cannot be
// examined.
int boundaryAt(int dirFd, const char* name, const Volume& parent, struct stat* st, Boundary* out, uid_t self = ::geteuid());
// The reason a caller reports ("是挂载点（另一个卷或位置），已跳过" and the like).
std::string_view boundaryText(Boundary b);
// Sets the listing's marks (Info::mount, Info::foreign) for what boundaryAt found.
void markBoundary(Info& info, Boundary b);

// At most kHeld descriptors stay open, the innermost ones. A folder let go is opened again through
// its child's ".." or, when that leads elsewhere (the child was moved), by name from the base; either
// way it is taken only when it is the same folder (device + inode) that was opened first, so a
// folder swapped meanwhile is never entered. Names are opened without following links.
class FolderChain {
 public:
  static constexpr size_t kHeld = 16;

  explicit FolderChain(int baseFd) : base_(baseFd) {}  // baseFd stays the caller's
  // From now on Push refuses (EXDEV) a folder that is a mount point or on another file system than
  // the one holding it: a walker that acts never leaves the volume it was given, even when a folder
  // it listed is swapped for a mount before it is opened.
  void StayOnVolume() { stay_ = true; }
  ~FolderChain();
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  size_t Depth() const { return levels_.size(); }
  // The innermost folder, or the base when none is open.
  int Top() const { return levels_.empty() ? base_ : levels_.back().fd; }
  // Opens the folder host inside Top() as the new innermost one: its descriptor, or -1 with errno.
  int Push(const std::string& host);
  // Closes the innermost folder: the descriptor of the one holding it (the base at the top), or -1
  // with errno (ESTALE) when that folder cannot be had again as the same folder.
  int Pop();

 private:
  struct Level {
    std::string host;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
  };
  bool same(int fd, const Level& l) const;
  int reopen(size_t i);

  int base_;
  bool stay_ = false;
  std::vector<Level> levels_;
  size_t lowHeld_ = 0;  // levels_[lowHeld_..] are open
};

}  // namespace veltrane::platform::fs

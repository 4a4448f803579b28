// Folders open one inside another below a base descriptor, for walkers that go to any depth with a
// bounded number of descriptors. Internal to platform/linux.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform::fs {

// The longest path Windows can name, in UTF-16 units: an entry deeper than that has no Windows path.
constexpr size_t kMaxPathUnits = 32767;

size_t utf16Units(std::string_view utf8);

// A listing of the open folder fd on a copy of it: closedir leaves fd open. Null with errno.
DIR* listingOf(int fd);

// At most kHeld descriptors stay open, the innermost ones. A folder let go is opened again through
// its child's ".." or, when that leads elsewhere (the child was moved), by name from the base; either
// way it is taken only when it is the same folder (device + inode) that was opened first, so a
// folder swapped meanwhile is never entered. Names are opened without following links.
class FolderChain {
 public:
  static constexpr size_t kHeld = 16;

  explicit FolderChain(int baseFd) : base_(baseFd) {}  // baseFd stays the caller's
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
  std::vector<Level> levels_;
  size_t lowHeld_ = 0;  // levels_[lowHeld_..] are open
};

}  // namespace veltrane::platform::fs

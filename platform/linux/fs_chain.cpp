// A chain of open folders with a bounded number of descriptors.

#include "platform/linux/fs_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::platform::fs {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

size_t utf16Units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;  // each sequence start is one unit
    if (c >= 0xF0) ++n;           // and a four-byte sequence a surrogate pair
  }
  return n;
}

DIR* listingOf(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    errno = err;
  }
  return d;
}

FolderChain::~FolderChain() {
  for (size_t i = lowHeld_; i < levels_.size(); ++i) ::close(levels_[i].fd);
}

bool FolderChain::same(int fd, const Level& l) const {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino;
}

int FolderChain::Push(const std::string& host) {
  int fd = ::openat(Top(), host.c_str(), kDirFlags);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  levels_.push_back({host, st.st_dev, st.st_ino, fd});
  if (levels_.size() - lowHeld_ > kHeld) {
    ::close(levels_[lowHeld_].fd);
    levels_[lowHeld_++].fd = -1;
  }
  return fd;
}

int FolderChain::Pop() {
  int parent = levels_.size() < 2 ? base_ : levels_[levels_.size() - 2].fd;
  if (parent < 0) parent = reopen(levels_.size() - 2);
  ::close(levels_.back().fd);
  levels_.pop_back();
  if (parent < 0) {
    // The rest of the chain is let go with it: nothing above can be had as what it was.
    for (size_t i = lowHeld_; i < levels_.size(); ++i) ::close(levels_[i].fd);
    levels_.clear();
    lowHeld_ = 0;
    errno = ESTALE;
    return -1;
  }
  if (lowHeld_ > levels_.size()) lowHeld_ = levels_.size();
  return parent;
}

// Level i is let go and level i + 1 is open.
int FolderChain::reopen(size_t i) {
  int fd = ::openat(levels_[i + 1].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && !same(fd, levels_[i])) {
    ::close(fd);
    fd = -1;
  }
  // The child was moved away: down from the base by name, each folder the one seen first.
  for (size_t j = 0; fd < 0 && j <= i; ++j) {
    int cur = ::openat(j == 0 ? base_ : levels_[j - 1].fd, levels_[j].host.c_str(), kDirFlags);
    if (j > 0) {
      ::close(levels_[j - 1].fd);
      levels_[j - 1].fd = -1;
    }
    if (cur < 0 || !same(cur, levels_[j])) {
      if (cur >= 0) ::close(cur);
      return -1;
    }
    if (j < i) {
      levels_[j].fd = cur;
    } else {
      fd = cur;
    }
  }
  levels_[i].fd = fd;
  lowHeld_ = i;
  return fd;
}

}  // namespace veltrane::platform::fs

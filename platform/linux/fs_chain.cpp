// A chain of open folders with a bounded number of descriptors.

#include "platform/linux/fs_chain.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::platform::fs {

namespace {

// Walks down and up a folder tree through descriptors, and tells which entries a walker has to
// pass over. Push opens a child of the innermost folder and may close the outermost one still
// open; Pop goes back up and has reopen recover a parent closed that way. They share lowHeld_, the
// border between closed and open levels. boundaryAt judges an entry against a Volume that the
// caller reads from the holding folder first, with volumeOf.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Counts without decoding, so malformed input is not reported. One ASCII letter, one three-byte
// character and one four-byte character, 8 bytes together, give 1 + 1 + 2 = 4.
size_t utf16Units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;  // each sequence start is one unit
    if (c >= 0xF0) ++n;           // and a four-byte sequence a surrogate pair
  }
  return n;
}

// The copy shares fd's read position, so a second listing of the same fd starts where the first
// stopped unless it is rewound.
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

namespace {

// Without the mask bit the kernel has not answered, and the result is false.
bool mountRoot(const struct statx& sx) {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool onOtherVolume(const struct statx& sx, const Volume& parent) {
  if (mountRoot(sx) || makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.dev) return true;
  // A bind mount of the same file system keeps the device number, so the mount id has to tell it
  // apart; an id unknown on either side decides nothing.
  return parent.mountId != 0 && (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != parent.mountId;
}

// Lets the single statx call in boundaryAt serve callers that work with struct stat.
void toStat(const struct statx& sx, struct stat* st) {
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = sx.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
}

}  // namespace

bool volumeOf(int fd, Volume* out) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return false;
  out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->mountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  return true;
}

int boundaryAt(int dirFd, const char* name, const Volume& parent, struct stat* st, Boundary* out, uid_t self) {
  struct statx sx {};
  // A mount point is crossed by the lookup even without following links: what is seen is the
  // mounted root, which says so.
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return -1;
  toStat(sx, st);
  *out = Boundary::kNone;
  if (S_ISLNK(st->st_mode)) return 0;  // never followed; the link itself is the entry
  // The first match wins: a mount point owned by another user is kMount, and another user's socket
  // is kSpecial.
  if (onOtherVolume(sx, parent)) {
    *out = Boundary::kMount;
  } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    *out = Boundary::kSpecial;
  } else if (st->st_uid != self) {
    *out = Boundary::kOtherUser;
  }
  return 0;
}

std::string_view boundaryText(Boundary b) {
  switch (b) {
    case Boundary::kMount: return "是挂载点（另一个卷或位置），已跳过";
    case Boundary::kOtherUser: return "属于其他用户，已跳过";
    case Boundary::kSpecial: return "不是普通文件或文件夹，已跳过";
    case Boundary::kNone: break;
  }
  return "";
}

std::string_view BeyondText(const Info& info) {
  if (info.mount) return boundaryText(Boundary::kMount);
  if (info.type == Type::kOther) return boundaryText(Boundary::kSpecial);
  if (info.foreign) return boundaryText(Boundary::kOtherUser);
  return {};
}

// kSpecial sets neither mark; BeyondText recognises it by the entry's type.
void markBoundary(Info& info, Boundary b) {
  info.mount = b == Boundary::kMount;
  info.foreign = b == Boundary::kOtherUser;
}

FolderChain::~FolderChain() {
  for (size_t i = lowHeld_; i < levels_.size(); ++i) ::close(levels_[i].fd);
}

// A failed fstat counts as a different folder, so doubt leads to refusal.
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
  // Judged on the opened descriptor rather than the name, so a swap before the open cannot slip
  // past.
  if (stay_) {
    Volume parent, here;
    if (!volumeOf(Top(), &parent) || !volumeOf(fd, &here)) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    struct statx sx {};
    bool root = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && mountRoot(sx);
    if (root || here.dev != parent.dev || (parent.mountId && here.mountId && here.mountId != parent.mountId)) {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
  }
  levels_.push_back({host, st.st_dev, st.st_ino, fd});
  // With kHeld at 16, the 17th level gives 17 - 0 > 16: level 0 is closed and lowHeld_ becomes 1.
  // A push adds one level, so one close is enough.
  if (levels_.size() - lowHeld_ > kHeld) {
    ::close(levels_[lowHeld_].fd);
    levels_[lowHeld_++].fd = -1;
  }
  return fd;
}

// Needs at least one level on the chain.
int FolderChain::Pop() {
  int parent = levels_.size() < 2 ? base_ : levels_[levels_.size() - 2].fd;
  // Has to come before the child is closed, since reopen starts from the child's "..".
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
  // Levels above this one stay closed until a later Pop needs them.
  lowHeld_ = i;
  return fd;
}

}  // namespace veltrane::platform::fs

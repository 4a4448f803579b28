// Share modes across processes.
//
// Windows refuses to delete or rename a file that another process opened without delete sharing, so
// a second copy of the program (the scheduled clean) cannot remove the running copy's log. Here
// HoldOpen also takes a shared open-file-description lock on the file, which every process can
// see; removal and rename ask for a conflicting lock and treat a refusal as "in use". /proc/locks
// names the locked inodes, so only those files are asked.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "base/text.h"

namespace veltrane::platform::fs {

bool HeldFiles::Maybe(uint64_t ino) const {
  return probeAll || std::binary_search(inodes.begin(), inodes.end(), ino);
}

HeldFiles heldFiles() {
  HeldFiles h;
  auto body = file::Read("/proc/locks");
  if (!body) {
    h.probeAll = true;
    return h;
  }
  // "1: OFDLCK ADVISORY READ -1 fd:00:1234 0 EOF": the field "major:minor:inode".
  for (std::string_view line : text::Split(*body, "\n")) {
    for (std::string_view f : text::Fields(line)) {
      size_t a = f.find(':');
      size_t b = a == std::string_view::npos ? a : f.find(':', a + 1);
      if (a == 0 || b == std::string_view::npos || b + 1 >= f.size()) continue;
      uint64_t ino = 0;
      auto r = std::from_chars(f.data() + b + 1, f.data() + f.size(), ino);
      if (r.ec == std::errc() && r.ptr == f.data() + f.size()) h.inodes.push_back(ino);
      break;
    }
  }
  std::sort(h.inodes.begin(), h.inodes.end());
  return h;
}

// Whether an open file other than this probe holds a lock on the regular file name (relative to
// dirFd): a write lock cannot be had then.
bool heldByAnyAt(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The descriptor stays open for the life of the process, as the file does.
void holdAcrossProcesses(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return;
  int fd = ::open(t->host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct flock l{};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) ::close(fd);
}

}  // namespace veltrane::platform::fs

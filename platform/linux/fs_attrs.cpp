// Times and modes of an entry, set without passing through a link.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>


namespace veltrane::platform::fs {

// Both setters go the same way: locate turns the given path into a host path, writeFault may
// refuse it, and only then does a system call touch the entry. A failure at any step ends the call
// with an error Status.
Status Chtimes(std::string_view path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) {
  auto t = locate("chtimes", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("chtimes", path, t->m.win)) return Fail(*e);
  auto ts = [](std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    struct timespec s;
    s.tv_sec = static_cast<time_t>(ns / 1000000000);
    s.tv_nsec = static_cast<long>(ns % 1000000000);
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
    // utimensat rejects; a second is borrowed. For -1.5 s, -1 and -500000000 become -2 and
    // 500000000.
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1000000000;
      s.tv_sec -= 1;
    }
    return s;
  };
  struct timespec times[2] = {ts(atime), ts(mtime)};
  if (::utimensat(AT_FDCWD, t->host.c_str(), times, 0) != 0) return Fail(osError("chtimes", path, errno, t->host));
  return Ok();
}

Status Chmod(std::string_view path, int mode) {
  auto t = locate("chmod", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("chmod", path, t->m.win)) return Fail(*e);
  // Opened without following a link, so the mode lands on the entry that was named.
  int fd = ::open(t->host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("chmod", path, errno, t->host));
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    return Fail(osError("chmod", path, ELOOP, t->host));
  }
  // fchmod refuses an O_PATH descriptor, so the mode is set through its /proc entry, which leads
  // to the object already open even if the name is replaced meanwhile.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  rc = rc == 0 ? ::chmod(proc.c_str(), static_cast<mode_t>(mode)) : rc;
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(osError("chmod", path, e, t->host));
  return Ok();
}

}  // namespace veltrane::platform::fs

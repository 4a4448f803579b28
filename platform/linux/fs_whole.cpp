// Whole files: read, write, append and atomic replace.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/file.h"

namespace veltrane::platform::fs {

namespace {

Status writeTo(std::string_view path, const Target& t, std::string_view data, int flags, int mode) {
  int fd = ::open(t.host.c_str(), flags | O_WRONLY | O_CLOEXEC, file::ModeFor(t.host, mode));
  if (fd < 0) {
    // ELOOP: a link at the last element; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", path, errno, t.host));
  }
  file::SettleMode(fd, t.host, mode);
  struct stat st;
  off_t start = (flags & O_APPEND) && ::fstat(fd, &st) == 0 ? st.st_size : -1;
  bool ok = file::WriteAll(fd, data);
  int err = errno;
  // An append lands whole or not at all: a partial line would swallow the next one.
  if (!ok && start >= 0) (void)::ftruncate(fd, start);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Fail(osError("write", path, err, t.host));
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, size_t maxBytes) {
  auto f = OpenRead(path);
  if (!f) return Fail(f.error());
  std::string out;
  if (auto sz = f->Size(); sz && *sz > 0) out.reserve(std::min(static_cast<size_t>(*sz), maxBytes));
  char buf[65536];
  while (out.size() < maxBytes) {
    auto n = f->Read(buf, std::min(sizeof buf, maxBytes - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  return writeTo(path, *t, data, O_CREAT | O_TRUNC, mode);
}

Status AppendFile(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  return writeTo(path, *t, data, O_CREAT | O_APPEND | O_NOFOLLOW, mode);
}

Status WriteFileAtomic(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  if (t->IsRoot()) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  mode = file::ModeFor(t->host, mode);
  // A temp name of this write alone, beside the file: two writers of one file never meet in a
  // temp, and a temp that exists belongs to someone else (a live writer or a crash) and stays.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = fmt::format("{}.{}-{}.tmp", t->host, ::getpid(), seq.fetch_add(1, std::memory_order_relaxed));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  bool ok = file::WriteAll(fd, data) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), t->host.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());  // our own temp
    return Fail(osError("write", path, err, t->host));
  }
  // The rename itself must survive a crash too.
  int dfd = ::open(parentOf(t->host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(osError("sync", path, errno, t->host));
  bool synced = ::fsync(dfd) == 0;
  err = errno;
  ::close(dfd);
  if (!synced) return Fail(osError("sync", path, err, t->host));
  return Ok();
}

}  // namespace veltrane::platform::fs

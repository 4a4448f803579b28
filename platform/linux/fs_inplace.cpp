// Files written in place at offsets.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/winpath.h"

namespace veltrane::platform::fs {

// Gives a file descriptor a single owner and writes an existing file at chosen offsets.
// OpenInPlace resolves the path, consults the fault table and opens without creating or
// truncating; the WritableFile it returns can write, sync and report its size until Close or the
// destructor releases it. Moving leaves -1 behind, which later calls treat as closed.
OpenedFile::OpenedFile(OpenedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() { (void)Close(); }

Status OpenedFile::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  // Linux has released the descriptor even when close reports EINTR, so that counts as success; a
  // retry could close a number another thread was just given.
  if (rc != 0 && errno != EINTR) return Fail(osError("close", path_, errno, ""));
  return Ok();
}

Status WritableFile::WriteAt(const char* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return Fail(pathError("write", path_, "句柄无效。", Errc::kInvalid));
  if (offset < 0) return Fail(pathError("write", path_, "参数错误。", Errc::kInvalid));
  size_t done = 0;
  while (done < n) {
    // A short write continues where it stopped: if 4 of 10 bytes at offset 100 are written, the
    // next call writes 6 at 104.
    ssize_t w = ::pwrite(fd_, buf + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path_, errno, ""));
    }
    done += static_cast<size_t>(w);
  }
  return Ok();
}

Status WritableFile::Sync() {
  if (fd_ < 0) return Fail(pathError("sync", path_, "句柄无效。", Errc::kInvalid));
  if (::fsync(fd_) != 0) return Fail(osError("sync", path_, errno, ""));
  return Ok();
}

Result<int64_t> WritableFile::Size() const {
  auto info = Identity();
  if (!info) return Fail(info.error());
  return info->size;
}

Result<Info> WritableFile::Identity() const {
  if (fd_ < 0) return Fail(pathError("stat", path_, "句柄无效。", Errc::kInvalid));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat", path_, errno, ""));
  // The name comes from the path given at opening, so its letter case may differ from the folder
  // entry's.
  return infoOf(winpath::Base(path_), st);
}

Result<WritableFile> OpenInPlace(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  // O_NONBLOCK and O_NOCTTY: a fifo or terminal put in a file's place must not hang or take over
  // the process; the caller checks the type of what it got.
  int fd = ::open(t->host.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  WritableFile f;
  f.fd_ = fd;
  f.path_ = std::string(path);
  return f;
}

}  // namespace veltrane::platform::fs

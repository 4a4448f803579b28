// Files opened for reading, regular files only where asked.

#include "platform/linux/fs_internal.h"
#include "platform/linux/fs_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>


namespace veltrane::platform::fs {

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Reads until n bytes or the end of the file; fewer bytes only at the end.
template <class Op>
Result<size_t> readFull(const std::string& path, char* buf, size_t n, Op op) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = op(buf + got, n - got, got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("read", path, errno, ""));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(pathError("read", path_, "句柄无效。", Errc::kInvalid));
  return readFull(path_, buf, n, [&](char* p, size_t len, size_t) { return ::read(fd_, p, len); });
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return Fail(pathError("read", path_, "句柄无效。", Errc::kInvalid));
  if (offset < 0) return Fail(pathError("read", path_, "参数错误。", Errc::kInvalid));
  return readFull(path_, buf, n, [&](char* p, size_t len, size_t done) {
    return ::pread(fd_, p, len, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return Fail(pathError("stat", path_, "句柄无效。", Errc::kInvalid));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat", path_, errno, ""));
  return static_cast<int64_t>(st.st_size);
}

Result<File> OpenRead(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", path, t->m.win)) return Fail(*e);
  int fd = ::open(t->host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  }
  File f;
  f.fd_ = fd;
  f.path_ = std::string(path);
  return f;
}

// Opens the host file of path with flags (O_NOFOLLOW and O_NONBLOCK among them), keeping it only
// when it is a regular file; the descriptor is blocking again on return.
Result<int> openRegular(std::string_view path, const std::string& host, int flags, int mode) {
  int fd = ::open(host.c_str(), flags, mode);
  if (fd < 0) {
    // ELOOP: a link at the last element; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", path, errno, host));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<File> OpenRegularNoFollow(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", path, t->m.win)) return Fail(*e);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  auto fd = openRegular(path, t->host, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return Fail(fd.error());
  File f;
  f.fd_ = *fd;
  f.path_ = std::string(path);
  return f;
}

}  // namespace veltrane::platform::fs

namespace veltrane::platform::fs {

File AdoptFile(int fd, std::string winPath) {
  File f;
  f.fd_ = fd;
  f.path_ = std::move(winPath);
  return f;
}

}  // namespace veltrane::platform::fs

// A new file written in pieces.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"

namespace veltrane::platform::fs {

Status OutFile::Write(const char* buf, size_t n) {
  if (fd_ < 0) return Fail(pathError("write", path_, "句柄无效。", Errc::kInvalid));
  if (!file::WriteAll(fd_, std::string_view(buf, n))) return Fail(osError("write", path_, errno, ""));
  return Ok();
}

Result<OutFile> OpenWrite(std::string_view path, bool append, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  // O_NONBLOCK: a FIFO planted at the path would otherwise hold the open until a reader comes.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  auto fd = openRegular(path, t->host, flags, file::ModeFor(t->host, mode));
  if (!fd) return Fail(fd.error());
  file::SettleMode(*fd, t->host, mode);
  OutFile f;
  f.fd_ = *fd;
  f.path_ = std::string(path);
  return f;
}

}  // namespace veltrane::platform::fs

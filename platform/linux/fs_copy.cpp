// Copying a file.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/file.h"

namespace veltrane::platform::fs {

Status CopyFile(std::string_view src, std::string_view dst, NewName name) {
  auto ts = locate("open", src);
  if (!ts) return Fail(ts.error());
  if (auto e = readFault("open", src, ts->m.win)) return Fail(*e);
  auto td = locate("open", dst, name);
  if (!td) return Fail(td.error());
  if (auto e = writeFault("open", dst, td->m.win)) return Fail(*e);
  if (td->IsRoot()) return Fail(pathError("open", dst, kAccessDeniedText, Errc::kAccessDenied));
  int in = ::open(ts->host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    if (errno == ELOOP) return Fail(pathError("open", src, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", src, errno, ts->host));
  }
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(pathError("open", src, kAccessDeniedText, Errc::kAccessDenied));
  }
  int out = ::open(td->host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(osError("open", dst, e, td->host));
  }
  std::optional<Error> failed;
  // The kernel copies without a trip through this process where the file systems allow it.
  bool copied = false;
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not served here, or the file shrank: the plain loop goes on from here
    left -= n;
    copied = left == 0;
  }
  std::vector<char> buf(copied ? 0 : static_cast<size_t>(std::clamp<off_t>(st.st_size, 4096, 1 << 20)));
  for (; !copied;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = osError("read", src, errno, ts->host);
      break;
    }
    if (n == 0) break;
    if (!file::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failed = osError("write", dst, errno, td->host);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = osError("write", dst, errno, td->host);
  if (failed) {
    ::unlink(td->host.c_str());  // ours: O_EXCL made it
    return Fail(*failed);
  }
  return Ok();
}

}  // namespace veltrane::platform::fs

/*
 * Reads and sets a file's mode bits, owner and timestamps on Linux, starting from a Windows path
 * that Resolve turns into a host path. GetAttrs takes all its values from one lstat, so a link
 * reports its own attributes and not its target's. SetAttrs works in a fixed order, owner, mode,
 * then times, and returns at the first failure it reports, leaving the earlier steps applied.
 */
#include "platform/fileattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/fs.h"

namespace veltrane::platform::fs {

namespace {

// Takes errno as an argument because later calls, the close on an error path among them, may
// change it before the message is built.
Error attrError(std::string_view op, std::string_view path, int err) {
  Errc code = err == ENOENT || err == ENOTDIR ? Errc::kNotFound
              : err == EACCES || err == EPERM  ? Errc::kAccessDenied
                                               : Errc::kOther;
  std::string text = code == Errc::kNotFound       ? "系统找不到指定的文件。"
                     : code == Errc::kAccessDenied ? "拒绝访问。"
                                                   : fmt::format("系统错误（{}）。", std::strerror(err));
  return Error(fmt::format("{} {}: {}", op, path, text), code);
}

// The seconds are widened before the multiplication so the product is 64-bit: 2 s and 5 ns give
// 2000000005.
int64_t fromSpec(const struct timespec& s) { return static_cast<int64_t>(s.tv_sec) * 1000000000 + s.tv_nsec; }

}  // namespace

Result<Attrs> GetAttrs(std::string_view path) {
  auto host = Resolve(path);
  if (!host) return Fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return Fail(attrError("lstat", path, errno));
  return Attrs{.mode = static_cast<uint32_t>(st.st_mode & 07777),
               .uid = st.st_uid,
               .gid = st.st_gid,
               .mtimeNs = fromSpec(st.st_mtim),
               .atimeNs = fromSpec(st.st_atim)};
}

Status SetAttrs(std::string_view path, const Attrs& a) {
  auto host = Resolve(path);
  if (!host) return Fail(host.error());
  // One descriptor for owner and mode, so both land on the entry that was named.
  int fd = ::open(host->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(attrError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    int e = S_ISLNK(st.st_mode) ? ELOOP : errno;
    ::close(fd);
    return Fail(attrError("chmod", path, e));
  }
  // fchmod refuses an O_PATH descriptor, so the mode goes through its /proc entry, which leads to
  // the opened inode even if the path is renamed meanwhile.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The owner first: chown clears set-id bits, which the mode then puts back.
  if (st.st_uid != a.uid || st.st_gid != a.gid) (void)::fchownat(fd, "", a.uid, a.gid, AT_EMPTY_PATH);
  if (::chmod(proc.c_str(), static_cast<mode_t>(a.mode & 07777)) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(attrError("chmod", path, e));
  }
  ::close(fd);
  auto at = [](int64_t ns) { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); };
  return Chtimes(path, at(a.atimeNs), at(a.mtimeNs));
}

}  // namespace veltrane::platform::fs

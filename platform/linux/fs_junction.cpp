// Junctions and copied links.

#include "platform/linux/fs_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "base/winpath.h"

namespace veltrane::platform::fs {

// Makes, removes and copies folder links, a junction being a host symlink to an existing folder.
// Each function maps its Windows paths with locate and asks writeFault about the entry it will
// change before touching the disk. Host errors are reported under the path the caller gave, not
// the host path.
Status MakeJunction(std::string_view path, std::string_view target) {
  if (!winpath::IsAbs(target)) return Fail(pathError("mklink", target, "参数错误。", Errc::kInvalid));
  auto tt = locate("mklink", target);
  if (!tt) return Fail(tt.error());
  if (!isDirAt(tt->host)) return Fail(pathError("mklink", target, kPathNotFound, Errc::kNotFound));
  auto t = locate("mklink", path);
  if (!t) return Fail(t.error());
  if (t->IsRoot()) return Fail(pathError("mklink", path, kAccessDeniedText, Errc::kAccessDenied));
  if (auto e = writeFault("mklink", path, t->m.win)) return Fail(*e);
  // The target's real folder, so the link keeps leading there whatever the path to it held.
  char* real = ::realpath(tt->host.c_str(), nullptr);
  if (!real) return Fail(osError("mklink", target, errno, tt->host));
  std::string dest(real);
  ::free(real);
  // symlink never replaces, so anything already at path, even a dangling link, fails here with
  // EEXIST.
  if (::symlink(dest.c_str(), t->host.c_str()) != 0) return Fail(osError("mklink", path, errno, t->host));
  return Ok();
}

// Takes a link or an empty folder; the folder a link leads to is left alone.
Status RemoveJunction(std::string_view path) {
  auto t = locate("rmdir", path);
  if (!t) return Fail(t.error());
  if (t->IsRoot()) return Fail(pathError("rmdir", path, kAccessDeniedText, Errc::kAccessDenied));
  if (auto e = writeFault("rmdir", path, t->m.win)) return Fail(*e);
  // lstat judges the link itself. With stat, a link to a folder would pass for a folder, and rmdir
  // refuses links.
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("rmdir", path, errno, t->host));
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(t->host.c_str()) != 0) return Fail(osError("rmdir", path, errno, t->host));
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(pathError("rmdir", path, kDirNameInvalid, Errc::kInvalid));
  if (::rmdir(t->host.c_str()) != 0) {
    // A folder with entries may give EEXIST or ENOTEMPTY depending on the file system; both are
    // reported as ENOTEMPTY.
    return Fail(osError("rmdir", path, errno == EEXIST ? ENOTEMPTY : errno, t->host));
  }
  return Ok();
}

// Copies the link's text unchanged without checking its target, so dangling links copy too, and a
// relative text such as ../a is then read from dst's folder.
Status CopyLink(std::string_view src, std::string_view dst) {
  auto ts = locate("readlink", src);
  if (!ts) return Fail(ts.error());
  auto td = locate("symlink", dst);
  if (!td) return Fail(td.error());
  if (auto e = writeFault("symlink", dst, td->m.win)) return Fail(*e);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(ts->host.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(osError("readlink", src, errno, ts->host));
  // readlink adds no terminator; its count is the length of the text.
  buf.resize(static_cast<size_t>(n));
  if (::symlink(buf.c_str(), td->host.c_str()) != 0) return Fail(osError("symlink", dst, errno, td->host));
  return Ok();
}

}  // namespace veltrane::platform::fs

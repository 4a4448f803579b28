// Creating folders.

#include "platform/linux/fs_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"


namespace veltrane::platform::fs {

// Creates a folder and its missing parents, walking down from the mapped root one host element at
// a time. A folder already at path is success, anything else there is an error. Folders made
// before a later step fails are left in place.
Status MkdirAll(std::string_view path, int mode) {
  auto t = locate("mkdir", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::stat(t->host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", path, kExistsText, Errc::kExists));
  }
  // Tested after the existence check, so an existing folder on a read-only mapping still succeeds.
  if (t->m.readOnly) return Fail(pathError("mkdir", path, kAccessDeniedText, Errc::kAccessDenied));
  // Creating inside a refused folder fails; an "in use" folder still takes new entries.
  if (auto e = readFault("mkdir", path, t->m.win)) return Fail(*e);
  if (!isDirAt(t->m.root)) return Fail(pathError("mkdir", path, kPathNotFound, Errc::kNotFound));
  std::string cur = t->m.root;
  // The min keeps substr from throwing if host is shorter than root.
  std::string_view rest = std::string_view(t->host).substr(std::min(t->host.size(), t->m.root.size()));
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    // Skips empty elements: root /r and host /r/a/b leave /a/b, where i=0 finds nothing, i=1 gives
    // a and i=3 gives b.
    if (j > i) {
      cur = joinHost(cur, rest.substr(i, j - i));
      if (::mkdir(cur.c_str(), static_cast<mode_t>(file::ModeFor(cur, mode))) == 0) {
        file::SettleFolderMode(cur, mode);
      } else {
        // EEXIST is normal for parents already there or made meanwhile by another process.
        if (errno != EEXIST) return Fail(osError("mkdir", path, errno, cur));
        if (!isDirAt(cur)) return Fail(pathError("mkdir", path, kExistsText, Errc::kExists));
      }
    }
    i = j + 1;
  }
  return Ok();
}

}  // namespace veltrane::platform::fs

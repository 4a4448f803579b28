// Removal, folders emptied through their descriptors.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/linux/hostname_map.h"
#include "platform/linux/fs_at.h"

namespace veltrane::platform::fs {

namespace {

struct RemoveState {
  const RemoveOptions& opt;
  bool checkFaults = false;
  HeldFiles held;
  std::optional<Error> first;
  void fail(const std::string& win, Error e) {
    if (opt.failed) opt.failed(win, e);
    if (!first) first = std::move(e);
  }
};

// The entries of the open folder fd as unlinkat sees them, the hidden root names included, sorted
// by Windows name bytes.
std::vector<Entry> rawEntries(DIR* d, bool wantInfo) {
  std::vector<Entry> kids;
  int fd = ::dirfd(d);
  while (dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    Info i;
    struct stat st;
    if ((wantInfo || de->d_type == DT_UNKNOWN) && ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      i = infoOf(detail::WindowsName(n), st);
    } else {
      i.name = detail::WindowsName(n);
      i.type = de->d_type == DT_DIR ? Type::kDir : de->d_type == DT_LNK ? Type::kLink : Type::kFile;
      i.fileIndex = de->d_ino;
    }
    kids.push_back(entryOf(n, std::move(i)));
  }
  sortByName(kids);
  return kids;
}

// Removes the entry host (info: its Windows name and kind) inside the folder parentFd and
// everything below it (only what is below when keepSelf); win is its Windows path. Returns whether
// anything was left behind.
bool removeEntry(int parentFd, const std::string& host, const Info& info, const std::string& win, RemoveState& rs,
                 bool keepSelf = false) {
  if (rs.checkFaults) {
    if (auto f = faultAt(win)) {
      rs.fail(win, faultError("remove", win, *f));
      return true;
    }
  }
  bool isDir = info.IsDir();
  bool left = false;
  if (isDir) {
    int fd = ::openat(parentFd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return false;
      if (errno != ENOTDIR && errno != ELOOP) {
        rs.fail(win, osError("open", win, errno, ""));
        return true;
      }
      isDir = false;  // replaced by a file or link meanwhile: that goes, its target is never entered
    } else if (DIR* d = ::fdopendir(fd)) {
      bool wantInfo = rs.opt.filter || rs.opt.removed;
      for (const Entry& kid : rawEntries(d, wantInfo)) {
        std::string kidWin = joinWin(win, kid.info.name);
        if (rs.opt.filter && !rs.opt.filter(kidWin, kid.info)) {
          left = true;
          continue;
        }
        left = removeEntry(fd, kid.host(), kid.info, kidWin, rs) || left;
      }
      ::closedir(d);
    } else {
      rs.fail(win, osError("open", win, errno, ""));
      ::close(fd);
      return true;
    }
  }
  if (keepSelf) return left;
  if (!isDir && rs.held.Maybe(info.fileIndex) && heldByAnyAt(parentFd, host.c_str())) {
    rs.fail(win, faultError("remove", win, Fault::kInUse));
    return true;
  }
  if (::unlinkat(parentFd, host.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return left;
    if (left && (errno == ENOTEMPTY || errno == EEXIST)) return true;  // its failure is reported
    rs.fail(win, osError("remove", win, errno == EEXIST ? ENOTEMPTY : errno, ""));
    return true;
  }
  if (!isDir && rs.opt.removed) rs.opt.removed(win, info);
  return false;
}

}  // namespace

Status Remove(std::string_view path) {
  auto t = locate("remove", path);
  if (!t) return Fail(t.error());
  if (t->IsRoot()) return Fail(pathError("remove", path, kAccessDeniedText, Errc::kAccessDenied));
  if (auto e = writeFault("remove", path, t->m.win)) return Fail(*e);
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("remove", path, errno, t->host));
  if (S_ISREG(st.st_mode) && heldByAnyAt(AT_FDCWD, t->host.c_str())) {
    return Fail(faultError("remove", path, Fault::kInUse));
  }
  int r = S_ISDIR(st.st_mode) ? ::rmdir(t->host.c_str()) : ::unlink(t->host.c_str());
  if (r != 0) return Fail(osError("remove", path, errno == EEXIST ? ENOTEMPTY : errno, t->host));
  return Ok();
}

Status RemoveAll(std::string_view path, const RemoveOptions& opt) {
  auto t = locate("remove", path);
  if (!t) return Fail(t.error());
  // Windows cannot remove a root; here a root may be a whole host tree, so nothing of it goes.
  if (t->IsRoot() || t->m.readOnly) return Fail(pathError("remove", path, kAccessDeniedText, Errc::kAccessDenied));
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(osError("remove", path, errno, t->host));
  }
  if (!S_ISDIR(st.st_mode) && opt.keepRoot) return Ok();
  int pfd = ::open(parentOf(t->host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return Fail(osError("remove", path, errno, t->host));
  // t->m.win is the form the fault table knows.
  Status r = RemoveAllAt(pfd, t->host.substr(t->host.rfind('/') + 1), t->m.win, opt);
  ::close(pfd);
  return r;
}

Status RemoveAllAt(int parentFd, const std::string& name, const std::string& win, const RemoveOptions& opt) {
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(osError("remove", win, errno, ""));
  }
  if (!S_ISDIR(st.st_mode) && opt.keepRoot) return Ok();
  RemoveState rs{opt};
  rs.checkFaults = faults().any.load(std::memory_order_acquire);
  rs.held = heldFiles();
  removeEntry(parentFd, name, infoOf(detail::WindowsName(name), st), win, rs, opt.keepRoot);
  if (rs.first) return Fail(*rs.first);
  return Ok();
}

}  // namespace veltrane::platform::fs

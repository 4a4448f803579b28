// Removal, folders emptied through their descriptors.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/linux/hostname_map.h"
#include "platform/linux/fs_at.h"
#include "platform/linux/fs_chain.h"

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
// by Windows name bytes, each marked when it lies beyond the folder (Info::mount, Info::foreign).
std::vector<Entry> rawEntries(DIR* d) {
  std::vector<Entry> kids;
  int fd = ::dirfd(d);
  Volume here;
  (void)volumeOf(fd, &here);
  const uid_t me = ::geteuid();
  while (dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    struct stat st;
    Boundary b;
    if (boundaryAt(fd, de->d_name, here, &st, &b, me) != 0) continue;  // gone meanwhile
    Info i = infoOf(detail::WindowsName(n), st);
    markBoundary(i, b);
    kids.push_back(entryOf(n, std::move(i)));
  }
  sortByName(kids);
  return kids;
}

// A folder being emptied. Its entries' paths are the path buffer up to prefixLen and their names,
// as long as a Windows path can name them; deeper ones are shown by the deepest folder that has one.
struct Level {
  std::string host;
  Info info;
  std::vector<Entry> entries;
  size_t next = 0;
  size_t pathLen = 0, prefixLen = 0;
  size_t units = 0;    // of its Windows path; past kMaxPathUnits it has none
  bool left = false;   // something in it stayed
};

struct Remover {
  RemoveState& rs;
  FolderChain chain;
  std::vector<Level> stack;
  // The path buffer, never cut below the innermost folder's prefix; its first `shown` bytes name the
  // entry at hand (or the deepest folder above it that has a name).
  std::string path;
  size_t shown = 0;
  bool failedPastEdge = false;  // one failure is reported for all that has no path

  bool named(size_t units) const { return units <= kMaxPathUnits; }
  std::string at() const { return path.substr(0, shown); }

  // A failure at the entry at hand, or once for everything deeper than a path can name.
  void fail(size_t units, std::string_view op, int err) {
    if (!named(units) && std::exchange(failedPastEdge, true)) return;
    rs.fail(at(), osError(op, at(), err, ""));
  }
  void fail(size_t units, Error e) {
    if (!named(units) && std::exchange(failedPastEdge, true)) return;
    rs.fail(at(), std::move(e));
  }
  void skip(size_t units, const Info& info, std::string_view why) {
    if (named(units) && rs.opt.skipped) rs.opt.skipped(at(), info, why);
  }

  // Opens the folder host inside the innermost one and lists it onto the stack. path holds its
  // path when it has one. 0, or the errno of the open.
  int enter(const std::string& host, const Info& info, size_t units) {
    int fd = chain.Push(host);
    if (fd < 0) return errno;
    DIR* d = listingOf(fd);
    if (!d) {
      int err = errno;
      (void)chain.Pop();
      return err;
    }
    Level l{host, info};
    l.entries = rawEntries(d);
    ::closedir(d);
    l.pathLen = shown;
    if (named(units)) {
      path.resize(shown);
      if (path.back() != '\\') path += '\\';
      l.prefixLen = path.size();
    } else {
      l.prefixLen = shown;
    }
    l.units = units;
    stack.push_back(std::move(l));
    return 0;
  }

  // Removes a file, link or other non-folder host in the innermost folder; false when it stayed.
  bool unlinkOne(const std::string& host, const Info& info, size_t units) {
    int parent = chain.Top();
    if (rs.held.Maybe(info.fileIndex) && heldByAnyAt(parent, host.c_str())) {
      fail(units, faultError("remove", at(), Fault::kInUse));
      return false;
    }
    if (::unlinkat(parent, host.c_str(), 0) != 0) {
      if (errno == ENOENT) return true;
      fail(units, "remove", errno);
      return false;
    }
    if (named(units) && rs.opt.removed) rs.opt.removed(path, info);  // shown is all of it
    return true;
  }

  // Takes the next entry of the innermost folder: removed, entered, or kept.
  void step() {
    Level& l = stack.back();
    const Entry& kid = l.entries[l.next++];
    size_t units = l.units + 1 + utf16Units(kid.info.name);
    if (named(units)) {
      path.resize(l.prefixLen);
      path += kid.info.name;
      shown = path.size();
      if (rs.opt.filter && !rs.opt.filter(path, kid.info)) {
        l.left = true;
        return;
      }
      if (rs.checkFaults) {
        if (auto f = faultAt(path)) {
          fail(units, faultError("remove", path, *f));
          l.left = true;
          return;
        }
      }
    } else {
      shown = l.pathLen;
    }
    if (std::string_view why = BeyondText(kid.info); !why.empty()) {
      l.left = true;  // passed over, not a failure
      skip(units, kid.info, why);
      return;
    }
    if (kid.info.IsDir()) {
      int err = enter(kid.host(), kid.info, units);
      if (err == 0 || err == ENOENT) return;
      if (err == EXDEV) {  // became a mount point after it was listed
        stack.back().left = true;
        skip(units, kid.info, boundaryText(Boundary::kMount));
        return;
      }
      if (err != ENOTDIR && err != ELOOP) {
        fail(units, "open", err);
        stack.back().left = true;
        return;
      }
      // Replaced by a file or link meanwhile: that goes, its target is never entered.
    }
    if (!unlinkOne(kid.host(), kid.info, units)) stack.back().left = true;
  }

  // The innermost folder is done: closed, and removed from its folder unless it is the kept root.
  // False when the folder holding it can no longer be had.
  bool leave(bool keepSelf) {
    Level l = std::move(stack.back());
    stack.pop_back();
    int parent = chain.Pop();
    shown = l.pathLen;
    if (parent < 0) {
      fail(l.units, pathError("remove", at(), kPathNotFound, Errc::kNotFound));  // moved away meanwhile
      return false;
    }
    if ((stack.empty() && keepSelf) || (!stack.empty() && rs.opt.keepFolders)) return true;
    bool stayed = false;
    if (::unlinkat(parent, l.host.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      stayed = true;
      // A folder left because something in it stayed has had its failure reported.
      if (!l.left || (errno != ENOTEMPTY && errno != EEXIST)) {
        fail(l.units, "remove", errno == EEXIST ? ENOTEMPTY : errno);
      }
    }
    if (stayed && !stack.empty()) stack.back().left = true;
    return true;
  }
};

// Removes the entry host (info: its Windows name and kind) inside the folder parentFd and
// everything below it (only what is below when keepSelf); win is its Windows path. Depth first
// with an explicit stack, so any depth costs no call stack and a bounded number of descriptors.
void removeTree(int parentFd, const std::string& host, const Info& info, const std::string& win, RemoveState& rs,
                bool keepSelf) {
  if (rs.checkFaults) {
    if (auto f = faultAt(win)) {
      rs.fail(win, faultError("remove", win, *f));
      return;
    }
  }
  Remover r{rs, FolderChain(parentFd)};
  r.path = win;
  r.shown = win.size();
  size_t units = utf16Units(win);
  if (info.IsDir()) {
    int err = r.enter(host, info, units);
    r.chain.StayOnVolume();  // the folder given may be a mount of its own; nothing below it may
    if (err == ENOENT) return;
    if (err != 0 && err != ENOTDIR && err != ELOOP) {
      rs.fail(win, osError("open", win, err, ""));
      return;
    }
    if (err == 0) {
      while (!r.stack.empty()) {
        if (r.stack.back().next < r.stack.back().entries.size()) {
          r.step();
        } else if (!r.leave(keepSelf)) {
          return;
        }
      }
      return;
    }
  }
  if (keepSelf) return;
  if (info.type == Type::kOther) {  // some program's endpoint: it stays, and the caller learns so
    if (rs.opt.skipped) rs.opt.skipped(win, info, boundaryText(Boundary::kSpecial));
    rs.fail(win, pathError("remove", win, boundaryText(Boundary::kSpecial), Errc::kAccessDenied));
    return;
  }
  (void)r.unlinkOne(host, info, units);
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
  // Unjudged, a mount point given is what it is on Windows, a mounted-volume folder: never emptied
  // through (only a judge's answer may take a mount as the folder itself).
  Volume parent;
  Boundary b = Boundary::kNone;
  std::string name = t->host.substr(t->host.rfind('/') + 1);
  if (volumeOf(pfd, &parent) && boundaryAt(pfd, name.c_str(), parent, &st, &b) == 0 && b == Boundary::kMount) {
    ::close(pfd);
    return Fail(pathError("remove", path, boundaryText(b), Errc::kAccessDenied));
  }
  // t->m.win is the form the fault table knows.
  Status r = RemoveAllAt(pfd, name, t->m.win, opt);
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
  Info info = infoOf(detail::WindowsName(name), st);
  // The object given is what was judged, a mount of its own included; its owner still counts.
  info.foreign = !S_ISLNK(st.st_mode) && st.st_uid != ::geteuid();
  if (info.foreign) {  // nothing of it goes, and the caller that asked for it learns so
    if (opt.skipped) opt.skipped(win, info, boundaryText(Boundary::kOtherUser));
    return Fail(pathError("remove", win, boundaryText(Boundary::kOtherUser), Errc::kAccessDenied));
  }
  removeTree(parentFd, name, info, win, rs, opt.keepRoot);
  if (rs.first) return Fail(*rs.first);
  return Ok();
}

}  // namespace veltrane::platform::fs

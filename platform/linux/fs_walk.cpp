// Walking a tree without following links or entering kernel views.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/winpath.h"

namespace veltrane::platform::fs {

namespace {

// Kernel and process views (proc, sysfs, cgroups, debug and security views...), wherever they are
// mounted: walking them reads no files and can block or loop, so walkers never enter them.
bool pseudoFileSystem(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x1cd1:      // devpts
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0xf97cff8c:  // selinuxfs
    case 0x6165676c:  // pstore
    case 0xcafe4a11:  // bpf
    case 0x62656570:  // configfs
    case 0x42494e4d:  // binfmt_misc
    case 0x65735543:  // fusectl
    case 0xde5e81e4:  // efivarfs
    case 0x19800202:  // mqueue
      return true;
    default:
      return false;
  }
}

struct Walker {
  const std::function<WalkAction(const std::string&, const Info&)>& fn;
  const std::function<void(const std::string&, const Error&)>& onError;
  bool checkFaults = false;
  bool stop = false;
  // The root as the callback sees it (maybe relative) and as the fault table knows it.
  std::string shownRoot, absRoot;

  std::optional<Fault> fault(const std::string& shown) const {
    if (shownRoot == ".") return faultAt(joinWin(absRoot, shown));
    return faultAt(absRoot + shown.substr(std::min(shown.size(), shownRoot.size())));
  }

  void report(const std::string& path, const Error& e) {
    if (onError) onError(path, e);
  }

  // Walks the open folder fd (taken over); win is its Windows path as the callback sees it.
  void dir(int fd, const std::string& win, bool hideRoot) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      report(win, osError("open", win, errno, ""));
      ::close(fd);
      return;
    }
    std::vector<Entry> entries = readEntries(d, hideRoot);
    for (const Entry& entry : entries) {
      const Info& e = entry.info;
      if (stop) break;
      std::string child = joinWin(win, e.name);
      WalkAction act = fn(child, e);
      if (act == WalkAction::kStop) {
        stop = true;
        break;
      }
      if (!e.IsDir() || act == WalkAction::kSkip) continue;
      if (checkFaults) {
        if (auto f = fault(child); f == Fault::kAccessDenied) {
          report(child, faultError("open", child, *f));
          continue;
        }
      }
      int cfd = ::openat(::dirfd(d), entry.host().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        if (errno != ENOENT) report(child, osError("open", child, errno, ""));
        continue;
      }
      if (pseudoFileSystem(cfd)) {
        ::close(cfd);
        continue;
      }
      dir(cfd, child, false);
    }
    ::closedir(d);
  }
};

}  // namespace

Status Walk(std::string_view root, const std::function<WalkAction(const std::string& path, const Info& info)>& fn,
            const std::function<void(const std::string& path, const Error& err)>& onError) {
  auto t = locate("lstat", root);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("lstat", root, errno, t->host));
  Info info = infoOf(nameOf(*t), st);
  std::string rootPath(root);
  WalkAction act = fn(rootPath, info);
  if (act != WalkAction::kContinue || !info.IsDir()) return Ok();
  Walker w{fn, onError};
  w.checkFaults = faults().any.load(std::memory_order_acquire);
  if (w.checkFaults) {
    if (auto f = faultAt(t->m.win); f == Fault::kAccessDenied) {
      w.report(rootPath, faultError("open", rootPath, *f));
      return Ok();
    }
  }
  int fd = ::open(t->host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    w.report(rootPath, osError("open", rootPath, errno, t->host));
    return Ok();
  }
  if (pseudoFileSystem(fd)) {
    ::close(fd);
    return Ok();
  }
  // Children carry the cleaned root, as filepath.Join would give them.
  w.shownRoot = winpath::Clean(root);
  w.absRoot = t->m.win;
  w.dir(fd, w.shownRoot, t->m.hostProfile && t->IsRoot());
  return Ok();
}

}  // namespace veltrane::platform::fs

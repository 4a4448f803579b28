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
#include <utility>

#include "base/winerr.h"
#include "base/winpath.h"
#include "platform/linux/fs_chain.h"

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

// Depth first with an explicit stack: any depth costs no call stack and at most
// FolderChain::kHeld descriptors. One path buffer serves every entry, each level keeping its length;
// it is never cut below the innermost folder's prefix, which the next entry starts from.
struct Walker {
  const std::function<WalkAction(const std::string&, const Info&)>& fn;
  const std::function<void(const std::string&, const Error&)>& onError;
  bool checkFaults = false;
  // The root as the callback sees it (maybe relative) and as the fault table knows it.
  std::string shownRoot, absRoot;

  struct Level {
    std::vector<Entry> entries;
    size_t next = 0;
    size_t pathLen = 0;    // the folder's path
    size_t prefixLen = 0;  // what its entries' paths start with
    size_t units = 0;      // UTF-16 units of its absolute path
    bool tooDeep = false;  // already reported
  };

  std::optional<Fault> fault(const std::string& shown) const {
    if (shownRoot == ".") return faultAt(joinWin(absRoot, shown));
    return faultAt(absRoot + shown.substr(std::min(shown.size(), shownRoot.size())));
  }

  void report(const std::string& path, const Error& e) {
    if (onError) onError(path, e);
  }

  // Lists the open folder fd onto the stack; path holds its path.
  bool enter(std::vector<Level>& stack, int fd, std::string& path, size_t units, bool hideRoot) {
    DIR* d = listingOf(fd);
    if (!d) {
      report(path, osError("open", path, errno, ""));
      return false;
    }
    Level l;
    l.entries = readEntries(d, hideRoot);
    ::closedir(d);
    l.pathLen = path.size();
    // As joinWin: "." adds nothing and a root already ends in its separator.
    if (path == ".") path.clear();
    else if (path.empty() || path.back() != '\\') path += '\\';
    l.prefixLen = path.size();
    l.units = units;
    stack.push_back(std::move(l));
    return true;
  }

  void walk(int rootFd, std::string path, bool hideRoot) {
    FolderChain chain(rootFd);
    std::vector<Level> stack;
    if (!enter(stack, rootFd, path, utf16Units(absRoot), hideRoot)) return;
    while (!stack.empty()) {
      Level& l = stack.back();
      if (l.next == l.entries.size()) {
        stack.pop_back();
        if (stack.empty()) break;
        if (chain.Pop() < 0) {
          std::string shown = path.substr(0, stack.back().pathLen);
          report(shown, pathError("open", shown, kPathNotFound, Errc::kNotFound));  // moved during the walk
          return;
        }
        continue;
      }
      const Entry& entry = l.entries[l.next++];
      const Info& e = entry.info;
      size_t units = l.units + 1 + utf16Units(e.name);
      if (units > kMaxPathUnits) {
        // No Windows path names it: the folder is reported once, its deeper entries left alone.
        if (!std::exchange(l.tooDeep, true)) {
          std::string shown = path.substr(0, l.pathLen);
          report(shown, pathError("open", shown, winerr::kFilenameTooLong, Errc::kInvalid));
        }
        continue;
      }
      path.resize(l.prefixLen);
      path += e.name;
      WalkAction act = fn(path, e);
      if (act == WalkAction::kStop) return;
      if (!e.IsDir() || act == WalkAction::kSkip) continue;
      if (checkFaults) {
        if (auto f = fault(path); f == Fault::kAccessDenied) {
          report(path, faultError("open", path, *f));
          continue;
        }
      }
      int cfd = chain.Push(entry.host());
      if (cfd < 0) {
        if (errno != ENOENT) report(path, osError("open", path, errno, ""));
        continue;
      }
      if (pseudoFileSystem(cfd) || !enter(stack, cfd, path, units, false)) {
        if (chain.Pop() < 0) return;
      }
    }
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
  w.walk(fd, w.shownRoot, t->m.hostProfile && t->IsRoot());
  ::close(fd);
  return Ok();
}

}  // namespace veltrane::platform::fs

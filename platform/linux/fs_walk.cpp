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
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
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

// Whether the open folder fd is the one the listing saw (its identity there): a folder renamed
// into its place or a mount put over it since is another, and is not entered.
bool listedAs(int fd, uint64_t volume, uint64_t fileIndex) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == volume && static_cast<uint64_t>(st.st_ino) == fileIndex;
}

// The fault set for an entry below the root, shown and absRoot being the root as the callback
// sees it and as the fault table knows it.
std::optional<Fault> faultBelow(const std::string& shownRoot, const std::string& absRoot, const std::string& shown) {
  if (shownRoot == ".") return faultAt(joinWin(absRoot, shown));
  return faultAt(absRoot + shown.substr(std::min(shown.size(), shownRoot.size())));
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

  std::optional<Fault> fault(const std::string& shown) const { return faultBelow(shownRoot, absRoot, shown); }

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

  void walk(int rootFd, std::string path, size_t units, bool hideRoot) {
    FolderChain chain(rootFd);
    std::vector<Level> stack;
    if (!enter(stack, rootFd, path, units, hideRoot)) return;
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
      if (!listedAs(cfd, e.volume, e.fileIndex) || pseudoFileSystem(cfd) || !enter(stack, cfd, path, units, false)) {
        if (chain.Pop() < 0) return;
      }
    }
  }
};

// The root examined and given to fn: its open descriptor, or -1 when nothing below it is walked
// (st says why when the root itself cannot be examined).
int openRoot(std::string_view root, const std::function<WalkAction(const std::string&, const Info&)>& fn,
             const std::function<void(const std::string&, const Error&)>& report, Target& t, Status& st) {
  auto located = locate("lstat", root);
  if (!located) {
    st = Fail(located.error());
    return -1;
  }
  t = std::move(*located);
  struct stat sb;
  if (::lstat(t.host.c_str(), &sb) != 0) {
    st = Fail(osError("lstat", root, errno, t.host));
    return -1;
  }
  Info info = infoOf(nameOf(t), sb);
  std::string rootPath(root);
  WalkAction act = fn(rootPath, info);
  if (act != WalkAction::kContinue || !info.IsDir()) return -1;
  if (faults().any.load(std::memory_order_acquire)) {
    if (auto f = faultAt(t.m.win); f == Fault::kAccessDenied) {
      report(rootPath, faultError("open", rootPath, *f));
      return -1;
    }
  }
  int fd = ::open(t.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    report(rootPath, osError("open", rootPath, errno, t.host));
    return -1;
  }
  if (pseudoFileSystem(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One folder a task on a bounded pool of threads. A task holds its parent's descriptor (shared by
// its siblings) and opens the folder by name from it, without following links, taking it only when
// it is the folder the listing saw; so no path is resolved again below a root. A root is a task of
// its own, examined and opened by the worker that takes it, so many roots hold no descriptors while
// they wait. Past kParallelHeld open parents a task walks its subtree itself with the bounded chain,
// so descriptors stay bounded whatever the shape of the tree.
struct ParallelWalker {
  static constexpr int kParallelHeld = 128;
  using Fn = std::function<WalkAction(int worker, const std::string& path, const Info& info)>;

  const Fn& fn;
  const std::function<void(const std::string&, const Error&)>& onError;
  bool checkFaults = false;

  // A root as given, as the callback sees its entries (maybe relative) and as the fault table
  // knows it; written by the one task that opens it, before any task below it exists.
  struct Root {
    std::string given, shown, abs;
    Status st = Ok();
  };
  std::vector<Root> roots;

  struct Held {
    int fd;
    std::atomic<int>& count;
    Held(int f, std::atomic<int>& c) : fd(f), count(c) { count.fetch_add(1, std::memory_order_relaxed); }
    ~Held() {
      ::close(fd);
      count.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  struct Task {
    Root* root = nullptr;
    std::shared_ptr<Held> parent;  // none for the root itself
    std::string host, path;
    size_t units = 0;
    uint64_t dev = 0, ino = 0;
  };

  // Before the tasks: tasks a stop leaves queued close their parents, counted here, as they go.
  std::atomic<int> held{0};
  Mutex mu;
  std::condition_variable cv;
  std::vector<Task> tasks GUARDED_BY(mu);  // taken from the back: depth first, which keeps few parents open
  int busy GUARDED_BY(mu) = 0;
  std::atomic<bool> stopped{false};
  Mutex errMu;  // onError is called by one thread at a time
  // The first exception a call threw, on whichever thread: it ends the walk and reaches the caller.
  Mutex failMu;
  std::exception_ptr failure GUARDED_BY(failMu);

  void report(const std::string& path, const Error& e) {
    if (!onError) return;
    MutexLock lk(errMu);
    onError(path, e);
  }

  void fail(std::exception_ptr e) {
    {
      MutexLock lk(failMu);
      if (!failure) failure = std::move(e);
    }
    stop();
  }

  WalkAction call(int worker, const std::string& path, const Info& info) {
    if (stopped.load(std::memory_order_relaxed)) return WalkAction::kStop;
    WalkAction act = fn(worker, path, info);
    if (act == WalkAction::kStop) stop();
    return act;
  }

  void stop() {
    MutexLock lk(mu);
    stopped = true;
    cv.notify_all();
  }

  // The open folder fd (now this walker's) at path below root: its entries to fn, its folders as tasks.
  void folder(int worker, Root& root, int fd, std::string path, size_t units, bool hideRoot) {
    if (pseudoFileSystem(fd)) {
      ::close(fd);
      return;
    }
    bool tooMany = held.load(std::memory_order_relaxed) >= kParallelHeld;
    auto self = std::make_shared<Held>(fd, held);  // closed however this ends
    if (tooMany) {
      std::function<WalkAction(const std::string&, const Info&)> each = [&](const std::string& p, const Info& i) {
        return call(worker, p, i);
      };
      std::function<void(const std::string&, const Error&)> err = [&](const std::string& p, const Error& e) { report(p, e); };
      Walker w{each, err, checkFaults, root.shown, root.abs};
      w.walk(fd, std::move(path), units, hideRoot);
      return;
    }
    DIR* d = listingOf(fd);
    if (!d) {
      report(path, osError("open", path, errno, ""));
      return;
    }
    std::vector<Entry> entries = readEntries(d, hideRoot);
    ::closedir(d);
    // As joinWin: "." adds nothing and a root already ends in its separator.
    std::string prefix = path == "." ? std::string() : path;
    if (path.empty() || (path != "." && path.back() != '\\')) prefix += '\\';
    bool tooDeep = false;
    std::vector<Task> found;
    for (const Entry& entry : entries) {
      const Info& e = entry.info;
      size_t u = units + 1 + utf16Units(e.name);
      if (u > kMaxPathUnits) {
        if (!std::exchange(tooDeep, true)) report(path, pathError("open", path, winerr::kFilenameTooLong, Errc::kInvalid));
        continue;
      }
      std::string p = prefix + e.name;
      WalkAction act = call(worker, p, e);
      if (act == WalkAction::kStop) return;
      if (!e.IsDir() || act == WalkAction::kSkip) continue;
      if (checkFaults) {
        if (auto f = faultBelow(root.shown, root.abs, p); f == Fault::kAccessDenied) {
          report(p, faultError("open", p, *f));
          continue;
        }
      }
      found.push_back({&root, self, entry.host(), std::move(p), u, e.volume, e.fileIndex});
    }
    if (found.empty()) return;
    MutexLock lk(mu);
    for (auto it = found.rbegin(); it != found.rend(); ++it) tasks.push_back(std::move(*it));
    cv.notify_all();
  }

  void openRootTask(int worker, Root& root) {
    Target t;
    int fd = openRoot(
        root.given, [&](const std::string& p, const Info& i) { return call(worker, p, i); },
        [&](const std::string& p, const Error& e) { report(p, e); }, t, root.st);
    if (fd < 0) return;
    // Children carry the cleaned root, as filepath.Join would give them.
    root.shown = winpath::Clean(root.given);
    root.abs = t.m.win;
    folder(worker, root, fd, root.shown, utf16Units(root.abs), t.m.hostProfile && t.IsRoot());
  }

  void open(int worker, Task t) {
    if (!t.parent) return openRootTask(worker, *t.root);
    int fd = ::openat(t.parent->fd, t.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) report(t.path, osError("open", t.path, errno, ""));
      return;
    }
    t.parent.reset();
    if (!listedAs(fd, t.dev, t.ino)) {
      ::close(fd);
      return;
    }
    folder(worker, *t.root, fd, std::move(t.path), t.units, false);
  }

  void work(int worker) {
    MutexLock lk(mu);
    while (true) {
      cv.wait(lk.Native(), [&]() REQUIRES(mu) { return stopped || !tasks.empty() || busy == 0; });
      if (stopped || tasks.empty()) break;
      Task t = std::move(tasks.back());
      tasks.pop_back();
      ++busy;
      lk.Unlock();
      open(worker, std::move(t));
      lk.Lock();
      if (--busy == 0 && tasks.empty()) cv.notify_all();
    }
    cv.notify_all();
  }
};

}  // namespace

Status Walk(std::string_view root, const std::function<WalkAction(const std::string& path, const Info& info)>& fn,
            const std::function<void(const std::string& path, const Error& err)>& onError) {
  Walker w{fn, onError};
  Target t;
  Status st = Ok();
  int fd = openRoot(root, fn, [&](const std::string& p, const Error& e) { w.report(p, e); }, t, st);
  if (fd < 0) return st;
  w.checkFaults = faults().any.load(std::memory_order_acquire);
  // Children carry the cleaned root, as filepath.Join would give them.
  w.shownRoot = winpath::Clean(root);
  w.absRoot = t.m.win;
  w.walk(fd, w.shownRoot, utf16Units(w.absRoot), t.m.hostProfile && t.IsRoot());
  ::close(fd);
  return Ok();
}

Status WalkParallel(const std::vector<std::string>& roots, int threads,
                    const std::function<WalkAction(int worker, const std::string& path, const Info& info)>& fn,
                    const std::function<void(const std::string& path, const Error& err)>& onError) {
  ParallelWalker w{fn, onError};
  w.checkFaults = faults().any.load(std::memory_order_acquire);
  w.roots.reserve(roots.size());  // tasks point into it
  for (const std::string& r : roots) w.roots.push_back({r});
  {
    MutexLock lk(w.mu);  // no thread runs yet
    // The first root is taken first, as the one-thread walks would take them.
    for (auto it = w.roots.rbegin(); it != w.roots.rend(); ++it) w.tasks.push_back({&*it});
  }
  auto work = [&](int i) {
    try {
      w.work(i);
    } catch (...) {
      w.fail(std::current_exception());
    }
  };
  threads = std::max(threads, 1);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  for (int i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(work, i);
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process or user limit): the walk goes on with these
    }
  }
  work(0);
  for (auto& th : pool) th.join();
  {
    MutexLock lk(w.failMu);  // the threads are gone
    if (w.failure) std::rethrow_exception(w.failure);
  }
  for (const auto& r : w.roots) {
    if (!r.st) return r.st;
  }
  return Ok();
}

}  // namespace veltrane::platform::fs

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "base/winerr.h"
#include "base/winpath.h"
#include "platform/holders.h"
#include "platform/linux/fs_at.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/mapping.h"
#include "platform/machine.h"

namespace veltrane::platform::fs {

namespace {

using detail::Mapped;

// The Windows sentences of the errors a file operation can meet.
constexpr std::string_view kFileNotFound = winerr::kFileNotFound;
constexpr std::string_view kPathNotFound = winerr::kPathNotFound;
constexpr std::string_view kExistsText = winerr::kFileExists;
constexpr std::string_view kAccessDeniedText = winerr::kAccessDenied;
constexpr std::string_view kInUseText = winerr::kSharingViolation;
constexpr std::string_view kCrossDeviceText = winerr::kNotSameDevice;
constexpr std::string_view kNotEmptyText = winerr::kDirNotEmpty;
constexpr std::string_view kDirNameInvalid = winerr::kDirNameInvalid;

std::atomic<uint64_t> gResolveCount{0};

// Go's *PathError: "<op> <path>: <text>".
Error pathError(std::string_view op, std::string_view path, std::string_view text, Errc code) {
  return Error(fmt::format("{} {}: {}", op, path, text), code);
}

bool isDirAt(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& host) {
  size_t i = host.rfind('/');
  if (i == std::string::npos || i == 0) return "/";
  return host.substr(0, i);
}

struct WinError {
  std::string text;
  Errc code;
};

// errno as Windows reports the same failure. host tells a missing file from a missing folder.
WinError winError(int err, const std::string& host) {
  switch (err) {
    case ENOENT:
      if (!host.empty() && isDirAt(parentOf(host))) return {std::string(kFileNotFound), Errc::kNotFound};
      return {std::string(kPathNotFound), Errc::kNotFound};
    case ENOTDIR:
      return {std::string(kPathNotFound), Errc::kNotFound};
    case EEXIST:
      return {std::string(kExistsText), Errc::kExists};
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // Windows refuses to open a folder as a file
      return {std::string(kAccessDeniedText), Errc::kAccessDenied};
    case EBUSY:
    case ETXTBSY:
      return {std::string(kInUseText), Errc::kInUse};
    case EXDEV:
      return {std::string(kCrossDeviceText), Errc::kCrossDevice};
    case ENOTEMPTY:
      return {std::string(kNotEmptyText), Errc::kNotEmpty};
    case ENOSPC:
    case EDQUOT:
      return {"磁盘空间不足。", Errc::kOther};
    case ENAMETOOLONG:
      return {"文件名或扩展名太长。", Errc::kInvalid};
    case EINVAL:
      return {"参数错误。", Errc::kInvalid};
    case ELOOP:
      return {"无法解析文件名。", Errc::kOther};
    case EMFILE:
    case ENFILE:
      return {"系统无法打开文件。", Errc::kOther};
    case EIO:
      return {"由于 I/O 设备错误，无法运行此项请求。", Errc::kOther};
    default:
      return {fmt::format("系统错误（{}）。", std::strerror(err)), Errc::kOther};
  }
}

Error osError(std::string_view op, std::string_view path, int err, const std::string& host) {
  WinError w = winError(err, host);
  return pathError(op, path, w.text, w.code);
}

// ---- fault table ---------------------------------------------------------------------------------

struct Faults {
  std::mutex mu;
  std::vector<std::pair<std::string, Fault>> rows;  // cleaned Windows paths
  size_t held = 0;  // the first rows: files this process holds open, which no FaultScope takes back
  std::atomic<bool> any{false};
};

Faults& faults() {
  static Faults* f = new Faults;
  return *f;
}

// The fault covering win (the path itself or a folder above it).
std::optional<Fault> faultAt(const std::string& win) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(f.mu);
  std::optional<Fault> hit;
  for (const auto& [row, fault] : f.rows) {
    if (winpath::IsUnder(win, row) && (!hit || fault == Fault::kAccessDenied)) hit = fault;
  }
  return hit;
}

// A fault on something inside win: a folder holding an open file cannot be renamed.
std::optional<Fault> faultBelow(const std::string& win) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(f.mu);
  for (const auto& [row, fault] : f.rows) {
    if (winpath::IsUnder(row, win)) return fault;
  }
  return std::nullopt;
}

Error faultError(std::string_view op, std::string_view path, Fault f) {
  return f == Fault::kInUse ? pathError(op, path, kInUseText, Errc::kInUse)
                            : pathError(op, path, kAccessDeniedText, Errc::kAccessDenied);
}

// Writing, removing and renaming meet both faults; reading only a refusal.
// A read-only mount takes no change at all.
bool readOnlyAt(const std::string& win) {
  auto m = detail::Map(win);
  return m && m->readOnly;
}

std::optional<Error> writeFault(std::string_view op, std::string_view path, const std::string& win) {
  if (readOnlyAt(win)) return pathError(op, path, kAccessDeniedText, Errc::kAccessDenied);
  if (auto f = faultAt(win)) return faultError(op, path, *f);
  return std::nullopt;
}

std::optional<Error> readFault(std::string_view op, std::string_view path, const std::string& win) {
  if (auto f = faultAt(win); f == Fault::kAccessDenied) return faultError(op, path, *f);
  return std::nullopt;
}

// Files held open by any process (the block near the end): which inodes may be, and whether one is.
struct HeldFiles {
  bool probeAll = false;        // the lock table could not be read: every file is asked
  std::vector<uint64_t> inodes;  // sorted
  bool Maybe(uint64_t ino) const;
};
HeldFiles heldFiles();
bool heldByAnyAt(int dirFd, const char* name);
void holdAcrossProcesses(std::string_view path);

// ---- resolution ----------------------------------------------------------------------------------

std::string joinHost(const std::string& dir, std::string_view name) {
  std::string s = dir;
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  return s;
}

std::string resolveMapped(const Mapped& m, NewName last = NewName::kCaseBlind) {
  std::string full = m.Host();
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) return full;  // the common case: the exact name exists
  std::string cur = m.root;
  size_t from = 0;
  bool lastMissing = false;
  // A new entry in a folder named exactly: only its own name needs the case-blind look.
  if (m.elems.size() > 1 && errno == ENOENT) {
    std::string parent = full.substr(0, full.rfind('/'));
    if (::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (last == NewName::kExact) return full;
      cur = std::move(parent);
      from = m.elems.size() - 1;
      lastMissing = true;
    }
  }
  for (size_t i = from; i < m.elems.size(); i++) {
    const std::string& e = m.elems[i];
    std::string next = joinHost(cur, m.hosts[i]);
    if (lastMissing) {
      errno = ENOENT;  // just looked up as the full path
    } else if (::lstat(next.c_str(), &st) == 0) {
      cur = std::move(next);
      continue;
    }
    std::optional<std::string> best;
    if (errno == ENOENT) {
      gResolveCount.fetch_add(1, std::memory_order_relaxed);
      if (DIR* d = ::opendir(cur.c_str())) {
        while (dirent* de = ::readdir(d)) {
          std::string_view name(de->d_name);
          if (name == "." || name == "..") continue;
          if (text::EqualFold(detail::WindowsName(name), e) && (!best || name < *best)) best = std::string(name);
        }
        ::closedir(d);
      }
    }
    if (!best) {  // the tail that does not exist yet stays as given
      for (size_t k = i; k < m.hosts.size(); k++) cur = joinHost(cur, m.hosts[k]);
      return cur;
    }
    cur = joinHost(cur, *best);
  }
  return cur;
}

thread_local std::optional<dev_t> tNewEntryDevice;

// An entry of a merged folder lives in the member holding it. A new one goes to the member on the
// file system asked for (a rename's source, the thread's NewEntriesBeside), else to the first.
void placeInMember(Mapped& m, std::optional<dev_t> dev = std::nullopt) {
  if (m.members.empty() || m.elems.empty()) return;
  std::vector<std::string> roots{m.root};
  roots.insert(roots.end(), m.members.begin(), m.members.end());
  struct stat st;
  for (const auto& r : roots) {
    if (::lstat(joinHost(r, m.hosts[0]).c_str(), &st) == 0) {
      m.root = r;
      return;
    }
  }
  for (const auto& r : roots) {
    DIR* d = ::opendir(r.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* de = ::readdir(d)) {
      if (text::EqualFold(detail::WindowsName(de->d_name), m.elems[0])) found = true;
    }
    ::closedir(d);
    if (found) {
      m.root = r;
      return;
    }
  }
  if (!dev) dev = tNewEntryDevice;
  if (!dev) return;
  for (const auto& r : roots) {
    if (::stat(r.c_str(), &st) == 0 && st.st_dev == *dev) {
      m.root = r;
      return;
    }
  }
}

struct Target {
  Mapped m;
  std::string host;
  bool IsRoot() const { return m.elems.empty(); }
};

Result<Target> locate(std::string_view op, std::string_view path, NewName last = NewName::kCaseBlind) {
  auto m = detail::Map(path);
  if (!m) return Fail(pathError(op, path, m.error().text(), m.error().code()));
  Target t{std::move(*m), {}};
  placeInMember(t.m);
  t.host = resolveMapped(t.m, last);
  return t;
}

// ---- info ----------------------------------------------------------------------------------------

std::chrono::system_clock::time_point timeOf(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

Info infoOf(std::string name, const struct stat& st) {
  Info i;
  if (S_ISREG(st.st_mode)) {
    i.type = Type::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    i.type = Type::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    i.type = Type::kLink;
  }
  // Windows gives folders and links no size of their own.
  i.size = (i.type == Type::kDir || i.type == Type::kLink) ? 0 : static_cast<int64_t>(st.st_size);
  i.mtime = timeOf(st.st_mtim);
  i.atime = timeOf(st.st_atim);
  i.readOnly = (st.st_mode & 0222) == 0;
  i.hidden = !name.empty() && name[0] == '.';
  i.volume = static_cast<uint64_t>(st.st_dev);
  i.fileIndex = static_cast<uint64_t>(st.st_ino);
  i.links = static_cast<uint32_t>(st.st_nlink);
  i.name = std::move(name);
  return i;
}

std::string nameOf(const Target& t) {
  if (t.IsRoot()) return winpath::Base(t.m.prefix);  // "\" for a drive root, as on Windows
  size_t i = t.host.rfind('/');
  return detail::WindowsName(std::string_view(t.host).substr(i + 1));
}

// A folder entry: its info under its Windows name, and the host name the system calls take.
struct Entry {
  Info info;
  std::string other;  // the host name when it differs from info.name (one copy of a plain name)
  const std::string& host() const { return other.empty() ? info.name : other; }
};

Entry entryOf(std::string_view host, Info info) {
  Entry e{std::move(info), {}};
  if (e.info.name != host) e.other = std::string(host);
  return e;
}

void sortByName(std::vector<Entry>& v) {
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.info.name < b.info.name; });
}

// The entries of an open folder, sorted by Windows name bytes.
std::vector<Entry> readEntries(DIR* d, bool hideRoot) {
  std::vector<Entry> out;
  int fd = ::dirfd(d);
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (hideRoot && detail::HiddenRootName(name)) continue;
    struct stat st;
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    out.push_back(entryOf(name, infoOf(detail::WindowsName(name), st)));
  }
  sortByName(out);
  return out;
}

std::string joinWin(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);  // as filepath.Join(".", name)
  std::string s = dir;
  if (s.empty() || s.back() != '\\') s += '\\';
  s += name;
  return s;
}

Status writeTo(std::string_view path, const Target& t, std::string_view data, int flags, int mode) {
  int fd = ::open(t.host.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // ELOOP: a link at the last element; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", path, errno, t.host));
  }
  struct stat st;
  off_t start = (flags & O_APPEND) && ::fstat(fd, &st) == 0 ? st.st_size : -1;
  bool ok = file::WriteAll(fd, data);
  int err = errno;
  // An append lands whole or not at all: a partial line would swallow the next one.
  if (!ok && start >= 0) (void)::ftruncate(fd, start);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Fail(osError("write", path, err, t.host));
  return Ok();
}

// ---- removal ----------------------------------------------------------------------------------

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

int renameNoReplace(const char* from, const char* to) {
  int r = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (r == 0 || (errno != EINVAL && errno != ENOSYS)) return r;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// ---- walk -------------------------------------------------------------------------------------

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

// ---- public ------------------------------------------------------------------------------------

Result<std::string> Resolve(std::string_view winPath) {
  auto m = detail::Map(winPath);
  if (!m) return Fail(m.error());
  placeInMember(*m);
  return resolveMapped(*m);
}

Result<std::string> Canonical(std::string_view winPath) {
  auto m = detail::Map(winPath);
  if (!m) return Fail(pathError("open", winPath, m.error().text(), m.error().code()));
  placeInMember(*m);
  std::string head = resolveMapped(*m), tail;
  std::string real;
  for (;;) {
    char* r = ::realpath(head.c_str(), nullptr);
    if (r) {
      real = r;
      ::free(r);
      break;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/") return Fail(osError("open", winPath, errno, head));
    size_t i = head.rfind('/');
    tail = head.substr(i) + tail;
    head = i == 0 ? "/" : head.substr(0, i);
  }
  if (real == "/") real.clear();
  real += tail;
  if (real.empty()) real = "/";
  // Back to Windows under the mount whose real folder holds it; the mounts' own folders may be
  // reached through links too.
  const Profile& p = Current();
  const Mount* best = nullptr;
  std::string bestRoot;
  for (const Mount& mt : p.mounts) {
    auto consider = [&](const std::string& host) {
      char* r = ::realpath(host.c_str(), nullptr);
      std::string root = r ? std::string(r) : host;
      ::free(r);
      bool under = root == "/" || real == root ||
                   (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
      if (under && (!best || root.size() > bestRoot.size())) {
        best = &mt;
        bestRoot = std::move(root);
      }
    };
    consider(mt.host);
    for (const auto& h : mt.members) consider(h);
  }
  auto noWindowsPath = [&] { return Fail(pathError("open", winPath, kPathNotFound, Errc::kNotFound)); };
  if (!best) return noWindowsPath();
  std::string rest = real.substr(std::min(real.size(), bestRoot == "/" ? size_t{1} : bestRoot.size() + 1));
  std::vector<std::string> elems;
  for (size_t i = 0; i < rest.size();) {
    size_t j = std::min(rest.find('/', i), rest.size());
    std::string e = detail::WindowsName(std::string_view(rest).substr(i, j - i));
    if (elems.empty() && p.hostProfile && bestRoot == "/" && detail::HiddenRootName(e)) return noWindowsPath();
    elems.push_back(std::move(e));
    i = j + 1;
  }
  std::string out = best->prefix;
  for (const std::string& e : elems) out = joinWin(out, e);
  return winpath::Clean(out);
}

Result<Info> Stat(std::string_view path) {
  auto t = locate("stat", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::stat(t->host.c_str(), &st) != 0) return Fail(osError("stat", path, errno, t->host));
  return infoOf(nameOf(*t), st);
}

Result<Info> Lstat(std::string_view path) {
  auto t = locate("lstat", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("lstat", path, errno, t->host));
  return infoOf(nameOf(*t), st);
}

bool Exists(std::string_view path) { return Lstat(path).has_value(); }

bool IsDir(std::string_view path) {
  auto i = Stat(path);
  return i && i->IsDir();
}

namespace {

Result<std::vector<Info>> listHost(std::string_view dir, const std::string& host, bool hideRoot) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR && ::access(host.c_str(), F_OK) == 0) {
      return Fail(pathError("readdir", dir, kDirNameInvalid, Errc::kInvalid));
    }
    return Fail(osError("open", dir, errno, host));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(osError("readdir", dir, err, host));
  }
  std::vector<Info> out;
  for (Entry& e : readEntries(d, hideRoot)) out.push_back(std::move(e.info));
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::vector<Info>> List(std::string_view dir) {
  auto t = locate("open", dir);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", dir, t->m.win)) return Fail(*e);
  auto out = listHost(dir, t->host, t->m.hostProfile && t->IsRoot());
  if (!t->IsRoot() || t->m.members.empty()) return out;
  // A merged folder: the members' entries too, a name already listed kept from the first holder.
  bool any = out.has_value();
  std::vector<Info> all = out.value_or(std::vector<Info>{});
  for (const auto& member : t->m.members) {
    auto more = listHost(dir, member, false);
    if (!more) continue;
    any = true;
    for (auto& e : *more) {
      if (std::none_of(all.begin(), all.end(), [&](const Info& i) { return text::EqualFold(i.name, e.name); })) {
        all.push_back(std::move(e));
      }
    }
  }
  if (!any) return out;
  std::sort(all.begin(), all.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
  return all;
}

Result<std::string> ReadFile(std::string_view path, size_t maxBytes) {
  auto f = OpenRead(path);
  if (!f) return Fail(f.error());
  std::string out;
  if (auto sz = f->Size(); sz && *sz > 0) out.reserve(std::min(static_cast<size_t>(*sz), maxBytes));
  char buf[65536];
  while (out.size() < maxBytes) {
    auto n = f->Read(buf, std::min(sizeof buf, maxBytes - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  return writeTo(path, *t, data, O_CREAT | O_TRUNC, mode);
}

Status AppendFile(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  return writeTo(path, *t, data, O_CREAT | O_APPEND | O_NOFOLLOW, mode);
}

Status WriteFileAtomic(std::string_view path, std::string_view data, int mode) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  if (t->IsRoot()) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  // A temp name of this write alone, beside the file: two writers of one file never meet in a
  // temp, and a temp that exists belongs to someone else (a live writer or a crash) and stays.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = fmt::format("{}.{}-{}.tmp", t->host, ::getpid(), seq.fetch_add(1, std::memory_order_relaxed));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  bool ok = file::WriteAll(fd, data) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), t->host.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());  // our own temp
    return Fail(osError("write", path, err, t->host));
  }
  // The rename itself must survive a crash too.
  int dfd = ::open(parentOf(t->host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(osError("sync", path, errno, t->host));
  bool synced = ::fsync(dfd) == 0;
  err = errno;
  ::close(dfd);
  if (!synced) return Fail(osError("sync", path, err, t->host));
  return Ok();
}

Status MkdirAll(std::string_view path, int mode) {
  auto t = locate("mkdir", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::stat(t->host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", path, kExistsText, Errc::kExists));
  }
  if (t->m.readOnly) return Fail(pathError("mkdir", path, kAccessDeniedText, Errc::kAccessDenied));
  // Creating inside a refused folder fails; an "in use" folder still takes new entries.
  if (auto e = readFault("mkdir", path, t->m.win)) return Fail(*e);
  if (!isDirAt(t->m.root)) return Fail(pathError("mkdir", path, kPathNotFound, Errc::kNotFound));
  std::string cur = t->m.root;
  std::string_view rest = std::string_view(t->host).substr(std::min(t->host.size(), t->m.root.size()));
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) {
      cur = joinHost(cur, rest.substr(i, j - i));
      if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno != EEXIST) return Fail(osError("mkdir", path, errno, cur));
        if (!isDirAt(cur)) return Fail(pathError("mkdir", path, kExistsText, Errc::kExists));
      }
    }
    i = j + 1;
  }
  return Ok();
}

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

Status Rename(std::string_view from, std::string_view to, bool replace) {
  auto err = [&](std::string_view text, Errc c) {
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, text), c));
  };
  auto osErr = [&](int e, const std::string& host) {
    WinError w = winError(e, host);
    return err(w.text, w.code);
  };
  auto faultErr = [&](Fault f) {
    return f == Fault::kInUse ? err(kInUseText, Errc::kInUse) : err(kAccessDeniedText, Errc::kAccessDenied);
  };
  auto mf = detail::Map(from);
  if (!mf) return err(mf.error().text(), mf.error().code());
  auto mt = detail::Map(to);
  if (!mt) return err(mt.error().text(), mt.error().code());
  if (mf->readOnly || mt->readOnly) return err(kAccessDeniedText, Errc::kAccessDenied);
  // Drive letters (and folders with a mount of their own) are volumes, even when one host file
  // system holds both.
  if (!text::EqualFold(winpath::VolumeName(mf->win), winpath::VolumeName(mt->win)) ||
      (!winpath::EqualFold(mf->prefix, mt->prefix) && !mf->ofItsDrive && !mt->ofItsDrive)) {
    return err(kCrossDeviceText, Errc::kCrossDevice);
  }
  if (mf->elems.empty() || mt->elems.empty()) return err(kAccessDeniedText, Errc::kAccessDenied);
  // The source, anything held inside it, and the target.
  if (auto f = faultAt(mf->win)) return faultErr(*f);
  if (auto f = faultBelow(mf->win)) return faultErr(*f);
  if (auto f = faultAt(mt->win)) return faultErr(*f);
  placeInMember(*mf);
  std::string hf = resolveMapped(*mf);
  struct stat sf;
  if (::lstat(hf.c_str(), &sf) != 0) return osErr(errno, hf);
  if (S_ISREG(sf.st_mode) && heldByAnyAt(AT_FDCWD, hf.c_str())) return faultErr(Fault::kInUse);
  // Windows refuses to rename a folder while any process holds something inside it.
  if (S_ISDIR(sf.st_mode)) {
    if (auto h = HoldersOf(from); h && !h->empty()) {
      return err(fmt::format("{}（{}）", kInUseText, HolderNames(*h)), Errc::kInUse);
    }
  }
  placeInMember(*mt, sf.st_dev);  // into a merged folder: the member on the source's file system
  std::string ht = resolveMapped(*mt);
  if (hf == ht) {
    // The same entry under another spelling: a change of case only, which Windows allows.
    std::string literal = joinHost(parentOf(ht), mt->hosts.back());
    if (literal == hf) return Ok();
    ht = literal;
  } else if (replace) {
    struct stat stt;
    // Windows never replaces a folder.
    if (::lstat(ht.c_str(), &stt) == 0 && S_ISDIR(stt.st_mode)) return err(kAccessDeniedText, Errc::kAccessDenied);
  }
  int r = replace ? ::rename(hf.c_str(), ht.c_str()) : renameNoReplace(hf.c_str(), ht.c_str());
  if (r != 0) {
    int e = errno;
    if (e == ENOENT) return err(kPathNotFound, Errc::kNotFound);  // the source exists: the target's folder is missing
    if (e == ENOTEMPTY || e == EISDIR || e == ENOTDIR) return err(kAccessDeniedText, Errc::kAccessDenied);
    return osErr(e, ht);
  }
  return Ok();
}

Status Chtimes(std::string_view path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) {
  auto t = locate("chtimes", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("chtimes", path, t->m.win)) return Fail(*e);
  auto ts = [](std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    struct timespec s;
    s.tv_sec = static_cast<time_t>(ns / 1000000000);
    s.tv_nsec = static_cast<long>(ns % 1000000000);
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1000000000;
      s.tv_sec -= 1;
    }
    return s;
  };
  struct timespec times[2] = {ts(atime), ts(mtime)};
  if (::utimensat(AT_FDCWD, t->host.c_str(), times, 0) != 0) return Fail(osError("chtimes", path, errno, t->host));
  return Ok();
}

Status Chmod(std::string_view path, int mode) {
  auto t = locate("chmod", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("chmod", path, t->m.win)) return Fail(*e);
  // Opened without following a link, so the mode lands on the entry that was named.
  int fd = ::open(t->host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("chmod", path, errno, t->host));
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    return Fail(osError("chmod", path, ELOOP, t->host));
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  rc = rc == 0 ? ::chmod(proc.c_str(), static_cast<mode_t>(mode)) : rc;
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(osError("chmod", path, e, t->host));
  return Ok();
}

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

// ---- File ----------------------------------------------------------------------------------------

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
// Reads until n bytes or the end of the file; fewer bytes only at the end.
template <class Op>
Result<size_t> readFull(const std::string& path, char* buf, size_t n, Op op) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = op(buf + got, n - got, got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("read", path, errno, ""));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}
}  // namespace

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(pathError("read", path_, "句柄无效。", Errc::kInvalid));
  return readFull(path_, buf, n, [&](char* p, size_t len, size_t) { return ::read(fd_, p, len); });
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return Fail(pathError("read", path_, "句柄无效。", Errc::kInvalid));
  if (offset < 0) return Fail(pathError("read", path_, "参数错误。", Errc::kInvalid));
  return readFull(path_, buf, n, [&](char* p, size_t len, size_t done) {
    return ::pread(fd_, p, len, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return Fail(pathError("stat", path_, "句柄无效。", Errc::kInvalid));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat", path_, errno, ""));
  return static_cast<int64_t>(st.st_size);
}

Result<File> OpenRead(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", path, t->m.win)) return Fail(*e);
  int fd = ::open(t->host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  }
  File f;
  f.fd_ = fd;
  f.path_ = std::string(path);
  return f;
}

// ---- copy ----------------------------------------------------------------------------------------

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

// ---- junctions ------------------------------------------------------------------------------------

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
  if (::symlink(dest.c_str(), t->host.c_str()) != 0) return Fail(osError("mklink", path, errno, t->host));
  return Ok();
}

Status RemoveJunction(std::string_view path) {
  auto t = locate("rmdir", path);
  if (!t) return Fail(t.error());
  if (t->IsRoot()) return Fail(pathError("rmdir", path, kAccessDeniedText, Errc::kAccessDenied));
  if (auto e = writeFault("rmdir", path, t->m.win)) return Fail(*e);
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("rmdir", path, errno, t->host));
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(t->host.c_str()) != 0) return Fail(osError("rmdir", path, errno, t->host));
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(pathError("rmdir", path, kDirNameInvalid, Errc::kInvalid));
  if (::rmdir(t->host.c_str()) != 0) {
    return Fail(osError("rmdir", path, errno == EEXIST ? ENOTEMPTY : errno, t->host));
  }
  return Ok();
}

Status CopyLink(std::string_view src, std::string_view dst) {
  auto ts = locate("readlink", src);
  if (!ts) return Fail(ts.error());
  auto td = locate("symlink", dst);
  if (!td) return Fail(td.error());
  if (auto e = writeFault("symlink", dst, td->m.win)) return Fail(*e);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(ts->host.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(osError("readlink", src, errno, ts->host));
  buf.resize(static_cast<size_t>(n));
  if (::symlink(buf.c_str(), td->host.c_str()) != 0) return Fail(osError("symlink", dst, errno, td->host));
  return Ok();
}

// ---- faults and counters ---------------------------------------------------------------------------

void FaultScope::Add(std::string_view path, Fault f) {
  auto m = detail::Map(path);
  std::string win = winpath::Clean(m ? m->win : winpath::Clean(path));
  Faults& ft = faults();
  std::lock_guard lk(ft.mu);
  ft.rows.emplace_back(win, f);
  ft.any.store(true, std::memory_order_release);
  rows_.emplace_back(std::move(win), f);
}

void FaultScope::Clear() {
  if (rows_.empty()) return;
  Faults& ft = faults();
  std::lock_guard lk(ft.mu);
  for (const auto& row : rows_) {
    auto own = std::find(ft.rows.rbegin(), ft.rows.rend() - static_cast<std::ptrdiff_t>(ft.held), row);
    if (own != ft.rows.rend() - static_cast<std::ptrdiff_t>(ft.held)) ft.rows.erase(std::next(own).base());
  }
  rows_.clear();
  ft.any.store(!ft.rows.empty(), std::memory_order_release);
}

void HoldOpen(std::string_view path) {
  auto m = detail::Map(path);
  std::string win = m ? m->win : winpath::Clean(path);
  holdAcrossProcesses(path);
  Faults& ft = faults();
  std::lock_guard lk(ft.mu);
  ft.rows.emplace(ft.rows.begin() + static_cast<std::ptrdiff_t>(ft.held), winpath::Clean(win), Fault::kInUse);
  ++ft.held;
  ft.any.store(true, std::memory_order_release);
}

bool HeldOpen(std::string_view path) {
  auto m = detail::Map(path);
  std::string win = m ? m->win : winpath::Clean(path);
  Faults& ft = faults();
  std::lock_guard lk(ft.mu);
  for (size_t i = 0; i < ft.held; ++i) {
    if (winpath::EqualFold(win, ft.rows[i].first)) return true;
  }
  return false;
}

// ---- writing in place ----------------------------------------------------------------------------

OpenedFile::OpenedFile(OpenedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() { (void)Close(); }

Status OpenedFile::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return Fail(osError("close", path_, errno, ""));
  return Ok();
}

Status WritableFile::WriteAt(const char* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return Fail(pathError("write", path_, "句柄无效。", Errc::kInvalid));
  if (offset < 0) return Fail(pathError("write", path_, "参数错误。", Errc::kInvalid));
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, buf + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path_, errno, ""));
    }
    done += static_cast<size_t>(w);
  }
  return Ok();
}

Status WritableFile::Sync() {
  if (fd_ < 0) return Fail(pathError("sync", path_, "句柄无效。", Errc::kInvalid));
  if (::fsync(fd_) != 0) return Fail(osError("sync", path_, errno, ""));
  return Ok();
}

Result<int64_t> WritableFile::Size() const {
  auto info = Identity();
  if (!info) return Fail(info.error());
  return info->size;
}

Result<Info> WritableFile::Identity() const {
  if (fd_ < 0) return Fail(pathError("stat", path_, "句柄无效。", Errc::kInvalid));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat", path_, errno, ""));
  return infoOf(winpath::Base(path_), st);
}

Result<WritableFile> OpenInPlace(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = writeFault("open", path, t->m.win)) return Fail(*e);
  // O_NONBLOCK and O_NOCTTY: a fifo or terminal put in a file's place must not hang or take over
  // the process; the caller checks the type of what it got.
  int fd = ::open(t->host.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", path, errno, t->host));
  WritableFile f;
  f.fd_ = fd;
  f.path_ = std::string(path);
  return f;
}

uint64_t ResolveCount() { return gResolveCount.load(std::memory_order_relaxed); }

// ---- regular files, never through a link -------------------------------------------------------------

// Opens the host file of path with flags (O_NOFOLLOW and O_NONBLOCK among them), keeping it only
// when it is a regular file; the descriptor is blocking again on return.
static Result<int> openRegular(std::string_view path, const std::string& host, int flags, int mode) {
  int fd = ::open(host.c_str(), flags, mode);
  if (fd < 0) {
    // ELOOP: a link at the last element; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", path, errno, host));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(pathError("open", path, kAccessDeniedText, Errc::kAccessDenied));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<File> OpenRegularNoFollow(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", path, t->m.win)) return Fail(*e);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  auto fd = openRegular(path, t->host, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return Fail(fd.error());
  File f;
  f.fd_ = *fd;
  f.path_ = std::string(path);
  return f;
}

// ---- files held open across processes -------------------------------------------------------------
//
// Windows refuses to delete or rename a file that another process opened without delete sharing, so
// a second copy of the program (the scheduled clean) cannot remove the running copy's log. Here
// HoldOpen also takes a shared open-file-description lock on the file, which every process can
// see; removal and rename ask for a conflicting lock and treat a refusal as "in use". /proc/locks
// names the locked inodes, so only those files are asked.

namespace {

bool HeldFiles::Maybe(uint64_t ino) const {
  return probeAll || std::binary_search(inodes.begin(), inodes.end(), ino);
}

HeldFiles heldFiles() {
  HeldFiles h;
  auto body = file::Read("/proc/locks");
  if (!body) {
    h.probeAll = true;
    return h;
  }
  // "1: OFDLCK ADVISORY READ -1 fd:00:1234 0 EOF": the field "major:minor:inode".
  for (std::string_view line : text::Split(*body, "\n")) {
    for (std::string_view f : text::Fields(line)) {
      size_t a = f.find(':');
      size_t b = a == std::string_view::npos ? a : f.find(':', a + 1);
      if (a == 0 || b == std::string_view::npos || b + 1 >= f.size()) continue;
      uint64_t ino = 0;
      auto r = std::from_chars(f.data() + b + 1, f.data() + f.size(), ino);
      if (r.ec == std::errc() && r.ptr == f.data() + f.size()) h.inodes.push_back(ino);
      break;
    }
  }
  std::sort(h.inodes.begin(), h.inodes.end());
  return h;
}

// Whether an open file other than this probe holds a lock on the regular file name (relative to
// dirFd): a write lock cannot be had then.
bool heldByAnyAt(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The descriptor stays open for the life of the process, as the file does.
void holdAcrossProcesses(std::string_view path) {
  auto t = locate("open", path);
  if (!t) return;
  int fd = ::open(t->host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct flock l{};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) ::close(fd);
}

}  // namespace

// ---- writing a new file in pieces ---------------------------------------------------------------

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
  auto fd = openRegular(path, t->host, flags, mode);
  if (!fd) return Fail(fd.error());
  OutFile f;
  f.fd_ = *fd;
  f.path_ = std::string(path);
  return f;
}

}  // namespace veltrane::platform::fs

// ---- merged folders: where new entries go ------------------------------------------------------

namespace veltrane::platform::detail {

NewEntriesBeside::NewEntriesBeside(const std::string& hostPath) : previous_(fs::tNewEntryDevice) {
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) == 0) fs::tNewEntryDevice = st.st_dev;
}

NewEntriesBeside::~NewEntriesBeside() { fs::tNewEntryDevice = previous_; }

}  // namespace veltrane::platform::detail

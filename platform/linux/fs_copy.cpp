// Copying files and trees. One copy of a file's bytes and attributes serves every copier here.

#include "platform/linux/fs_internal.h"
#include "platform/linux/fs_chain.h"
#include "platform/linux/hostname_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/file.h"

namespace veltrane::platform::fs {

namespace {

bool pwriteAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

int copyBytes(int in, int out, const std::function<void(int64_t)>& chunk, CopyScratch* scratch) {
  constexpr off_t kPiece = 8 << 20;
  struct stat st;
  const off_t base = ::lseek(out, 0, SEEK_CUR);
  if (base < 0 || ::fstat(in, &st) != 0) return errno;
  CopyScratch own;
  CopyScratch& s = scratch ? *scratch : own;
  // The kernel copies without a trip through this process where the file systems allow it; the
  // plain loop serves between those it does not.
  bool& noKernel = s.noKernel;
  std::vector<char>& buf = s.buf;
  off_t pos = 0;
  // in's bytes [pos, end) to the same offset past base: 0, errno, or -1 when in ends first.
  auto span = [&](off_t end) -> int {
    while (pos < end) {
      size_t want = static_cast<size_t>(std::min(end - pos, kPiece));
      ssize_t n;
      if (!noKernel) {
        off_t from = pos, to = base + pos;
        n = ::copy_file_range(in, &from, out, &to, want, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          noKernel = true;
          continue;
        }
      } else {
        if (buf.empty()) buf.resize(1 << 20);
        n = ::pread(in, buf.data(), std::min(want, buf.size()), pos);
        if (n > 0 && !pwriteAll(out, buf.data(), static_cast<size_t>(n), base + pos)) return errno ? errno : EIO;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return -1;
      pos += n;
      if (chunk) chunk(n);
    }
    return 0;
  };
  // Only the data is written: a hole stays a hole, so a sparse file takes no more room than it did.
  // A hole counts as copied, so the total is the file's size either way.
  const off_t size = st.st_size;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) data = errno == ENXIO ? size : pos;  // a hole to the end; or no holes told
    data = std::min(data, size);
    off_t hole = data < size ? ::lseek(in, data, SEEK_HOLE) : size;
    if (hole <= data || hole > size) hole = size;
    if (data > pos) {
      if (chunk) chunk(data - pos);
      pos = data;
    }
    if (int e = span(hole)) return e < 0 ? 0 : e;
  }
  // A file cut short meanwhile keeps its new end; one that grew goes on to its end, as before.
  struct stat now;
  off_t end = ::fstat(in, &now) == 0 ? std::min(size, now.st_size) : size;
  if (::ftruncate(out, base + end) != 0) return errno;
  if (int e = span(std::numeric_limits<off_t>::max()); e > 0) return e;
  return ::lseek(out, base + pos, SEEK_SET) < 0 ? errno : 0;
}

namespace {

// Extended attributes (capabilities, ACLs, labels, user data) where both file systems keep them;
// one the destination cannot take is passed over, as a copy to FAT loses them on Windows.
void copyXattrs(int in, int out) {
  ssize_t n = ::flistxattr(in, nullptr, 0);
  if (n <= 0) return;
  std::string names(static_cast<size_t>(n), '\0');
  n = ::flistxattr(in, names.data(), names.size());
  if (n <= 0) return;
  names.resize(static_cast<size_t>(n));
  std::string value;
  for (size_t i = 0; i < names.size();) {
    const char* name = names.c_str() + i;
    i += std::strlen(name) + 1;
    ssize_t v = ::fgetxattr(in, name, nullptr, 0);
    if (v < 0) continue;
    value.resize(static_cast<size_t>(v));
    v = ::fgetxattr(in, name, value.data(), value.size());
    if (v >= 0) (void)::fsetxattr(out, name, value.data(), static_cast<size_t>(v), 0);
  }
}

}  // namespace

int copyAttributes(int in, int out, const struct stat& st) {
  // Another owner can be given only with the right to; then at least the group, where allowed.
  if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(out, st.st_mode & 07777) != 0) return errno;
  if (in >= 0) copyXattrs(in, out);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return errno;
  return 0;
}

Status CopyFile(std::string_view src, std::string_view dst, NewName name) {
  auto ts = locate("open", src);
  if (!ts) return Fail(ts.error());
  if (auto e = readFault("open", src, ts->m.win)) return Fail(*e);
  auto td = locate("open", dst, name);
  if (!td) return Fail(td.error());
  if (auto e = writeFault("open", dst, td->m.win)) return Fail(*e);
  if (td->IsRoot()) return Fail(pathError("open", dst, kAccessDeniedText, Errc::kAccessDenied));
  int in = ::open(ts->host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ELOOP) return Fail(pathError("open", src, kAccessDeniedText, Errc::kAccessDenied));
    return Fail(osError("open", src, errno, ts->host));
  }
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(pathError("open", src, kAccessDeniedText, Errc::kAccessDenied));
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  // Private until it is whole: the source's mode comes last.
  int out = ::open(td->host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(osError("open", dst, e, td->host));
  }
  std::optional<Error> failed;
  if (int e = copyBytes(in, out)) failed = osError("write", dst, e, td->host);
  if (!failed) {
    if (int e = copyAttributes(in, out, st)) failed = osError("chmod", dst, e, td->host);
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = osError("write", dst, errno, td->host);
  if (failed) {
    ::unlink(td->host.c_str());  // ours: O_EXCL made it
    return Fail(*failed);
  }
  return Ok();
}

namespace {

constexpr int kMaxDepth = 256;

// The one depth rule: the copy refuses a folder this deep, and the preview reports it, so a tree the
// preview passes is one the copy takes (the root folder is depth 1).
bool deeperThanCopy(int depth) { return depth > kMaxDepth; }

int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

CopiedEntry stampOf(std::string rel, const struct stat& st) {
  CopiedEntry e;
  e.rel = std::move(rel);
  e.type = S_ISDIR(st.st_mode) ? Type::kDir : S_ISREG(st.st_mode) ? Type::kFile : S_ISLNK(st.st_mode) ? Type::kLink : Type::kOther;
  e.size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  e.mtimeNs = ns(st.st_mtim);
  e.ctimeNs = ns(st.st_ctim);
  e.volume = static_cast<uint64_t>(st.st_dev);
  e.fileIndex = static_cast<uint64_t>(st.st_ino);
  e.mode = st.st_mode & 07777;
  return e;
}

std::string readLinkAt(int dirFd, const std::string& name) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<Entry> entriesOf(int dirFd) {
  int copy = ::dup(dirFd);
  if (copy < 0) return {};
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return {};
  }
  auto out = readEntries(d, false);
  ::closedir(d);
  return out;
}

// The host names in an open folder, unsorted; nothing but the names read.
std::vector<std::string> namesOf(int dirFd) {
  std::vector<std::string> out;
  int copy = ::dup(dirFd);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  ::rewinddir(d);
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// The entries of an open folder by their names alone, in readEntries' order: the copy looks at
// each entry itself when it comes to it.
std::vector<Entry> namedEntriesOf(int dirFd) {
  std::vector<Entry> out;
  for (std::string& host : namesOf(dirFd)) {
    Info info;
    info.name = detail::WindowsName(host);
    out.push_back(entryOf(host, std::move(info)));
  }
  sortByName(out);
  return out;
}

// An entry of the copy is as this copy left it: the same object, not changed since.
bool asLeft(const CopiedEntry& was, const CopiedEntry& now) {
  return was.type == now.type && was.volume == now.volume && was.fileIndex == now.fileIndex && was.size == now.size &&
         was.mtimeNs == now.mtimeNs && was.ctimeNs == now.ctimeNs && was.mode == now.mode &&
         was.linkTarget == now.linkTarget;
}

std::string joinRel(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "\\" + std::string(name);
}

// An error of copying a file's bytes that the writing side met: the destination file is named.
bool writeSide(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EROFS; }

struct TreeCopier {
  std::string winRoot;
  std::string dstRoot;  // the copy's Windows path
  const CopyTreeOptions& opt;
  TreeCopy out;
  CopyScratch scratch;
  // Each folder's entries as this copy left them (host name, its stamp from what was written), by
  // the folder's host path below the copy's root: checked once the whole tree is written.
  std::map<std::string, std::vector<std::pair<std::string, CopiedEntry>>> filled;

  Error fail(std::string_view op, const std::string& rel, int e, const std::string& hostHint = "") {
    return osError(op, joinWin(winRoot, rel), e, hostHint);
  }
  // A failure of what is written names the entry in the copy, not the one copied from.
  Error failDst(std::string_view op, const std::string& rel, int e) { return osError(op, joinWin(dstRoot, rel), e, ""); }

  // The copy does not hold an entry as it was written: someone else wrote in it meanwhile.
  Error differs(const std::string& rel) { return Error(rel, Errc::kCorrupt); }

  void tick(int64_t n) {
    out.bytes += n;
    if (opt.progress) opt.progress(out.bytes);
  }

  Status file(int sdir, int ddir, const Entry& e, const std::string& rel, const struct stat& listed, CopiedEntry* wrote) {
    std::string win = joinWin(winRoot, rel);
    if (auto f = readFault("open", win, win)) return Fail(*f);
    int in = ::openat(sdir, e.host().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return Fail(fail("open", rel, errno));
    Fd inFd(in);
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != listed.st_ino || st.st_dev != listed.st_dev) {
      return Fail(Error(fmt::format("复制时 {} 被换掉了", win), Errc::kInvalid));
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    int o = ::openat(ddir, e.host().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (o < 0) return Fail(failDst("open", rel, errno));
    Fd outFd(o);
    int64_t before = out.bytes;
    if (int err = copyBytes(in, o, [&](int64_t n) { tick(n); }, &scratch)) {
      return Fail(writeSide(err) ? failDst("write", rel, err) : fail("read", rel, err));
    }
    struct stat after;
    // Written to while it was read: the copy is of no one moment of the file.
    if (::fstat(in, &after) != 0 || ns(after.st_ctim) != ns(st.st_ctim) || after.st_size != st.st_size ||
        out.bytes - before != st.st_size) {
      return Fail(Error(fmt::format("复制时 {} 正在被改写", win), Errc::kInUse));
    }
    if (int err = copyAttributes(in, o, st)) return Fail(failDst("chmod", rel, err));
    if (::fstat(o, &after) != 0) return Fail(failDst("write", rel, errno));
    *wrote = stampOf(rel, after);
    out.entries.push_back(stampOf(rel, st));
    out.files++;
    return Ok();
  }

  Status link(int sdir, int ddir, const Entry& e, const std::string& rel, const struct stat& st, CopiedEntry* wrote) {
    std::string target = readLinkAt(sdir, e.host());
    if (target.empty()) return Fail(fail("readlink", rel, errno ? errno : EIO));
    if (::symlinkat(target.c_str(), ddir, e.host().c_str()) != 0) return Fail(failDst("symlink", rel, errno));
    (void)::fchownat(ddir, e.host().c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(ddir, e.host().c_str(), times, AT_SYMLINK_NOFOLLOW);
    struct stat mine;
    if (::fstatat(ddir, e.host().c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0) return Fail(failDst("symlink", rel, errno));
    *wrote = stampOf(rel, mine);
    wrote->linkTarget = target;
    CopiedEntry c = stampOf(rel, st);
    c.linkTarget = std::move(target);
    out.entries.push_back(std::move(c));
    out.files++;
    return Ok();
  }

  Status dir(int sdir, int ddir, const std::string& rel, const std::string& hostRel, int depth) {
    if (deeperThanCopy(depth)) return Fail(Error(fmt::format("目录层级太深，不能复制：{}", joinWin(winRoot, rel)), Errc::kInvalid));
    Volume vol;
    if (!volumeOf(sdir, &vol)) return Fail(fail("open", rel, errno));
    std::vector<std::pair<std::string, CopiedEntry>>& written = filled[hostRel];
    for (const Entry& e : namedEntriesOf(sdir)) {
      std::string r = joinRel(rel, e.info.name);
      CopiedEntry* wrote = &written.emplace_back(e.host(), CopiedEntry{}).second;
      struct stat st;
      Boundary b;
      if (boundaryAt(sdir, e.host().c_str(), vol, &st, &b) != 0) {
        return Fail(Error(fmt::format("复制时 {} 不见了", joinWin(winRoot, r)), Errc::kNotFound));
      }
      // What another volume holds is not the folder's to take: the folder cannot be copied whole.
      if (b == Boundary::kMount) return Fail(Error(fmt::format("{} 是挂载点（另一个卷或位置），不能复制", joinWin(winRoot, r)), Errc::kInvalid));
      if (S_ISREG(st.st_mode)) {
        if (auto s = file(sdir, ddir, e, r, st, wrote); !s) return s;
      } else if (S_ISLNK(st.st_mode)) {
        if (auto s = link(sdir, ddir, e, r, st, wrote); !s) return s;
      } else if (S_ISDIR(st.st_mode)) {
        int s = ::openat(sdir, e.host().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (s < 0) return Fail(fail("open", r, errno));
        Fd sFd(s);
        if (::mkdirat(ddir, e.host().c_str(), 0700) != 0) return Fail(failDst("mkdir", r, errno));
        int d = ::openat(ddir, e.host().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d < 0) return Fail(failDst("open", r, errno));
        Fd dFd(d);
        out.entries.push_back(stampOf(r, st));
        if (auto st2 = dir(s, d, r, hostRel + "/" + e.host(), depth + 1); !st2) return st2;
        // Times last: filling the folder changed them.
        if (int err = copyAttributes(s, d, st)) return Fail(failDst("chmod", r, err));
        struct stat mine;
        if (::fstat(d, &mine) != 0) return Fail(failDst("open", r, errno));
        *wrote = stampOf(r, mine);
      } else {
        return Fail(Error(fmt::format("{} 不是普通文件或目录，不能复制", joinWin(winRoot, r)), Errc::kInvalid));
      }
    }
    return Ok();
  }

  // The copy, once all of it is written, holds what this copy wrote and nothing else, each entry
  // still as it was left. Checked at the end, not as each folder is filled: a file of a folder
  // filled early can still be written while the rest is copied, and that changes the file's
  // change time, not its folder's.
  Status holdsAll(int ddir, const std::string& rel, const std::string& hostRel) {
    const auto& written = filled[hostRel];
    if (auto s = holdsWritten(ddir, rel, written); !s) return s;
    for (const auto& [host, was] : written) {
      if (was.type != Type::kDir) continue;
      Fd d(::openat(ddir, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || static_cast<uint64_t>(st.st_ino) != was.fileIndex ||
          static_cast<uint64_t>(st.st_dev) != was.volume) {
        return Fail(differs(was.rel));  // swapped since its stamp was read
      }
      if (auto s = holdsAll(d.fd, was.rel, hostRel + "/" + host); !s) return s;
    }
    return Ok();
  }

  // A folder of the copy holds what this copy wrote in it and nothing else, each entry still as
  // it was left: the same object, unchanged since (a write, a new mode or new times change its
  // change time, as adding to or removing from a folder does the folder's).
  Status holdsWritten(int ddir, const std::string& rel, const std::vector<std::pair<std::string, CopiedEntry>>& written) {
    std::vector<std::string> now = namesOf(ddir);
    if (now.size() != written.size()) {
      std::set<std::string_view> names;
      for (const auto& [host, was] : written) names.insert(host);
      for (const std::string& n : now) {
        if (!names.count(n)) return Fail(differs(joinRel(rel, detail::WindowsName(n))));  // added
      }
    }
    for (const auto& [host, was] : written) {
      struct stat st;
      if (::fstatat(ddir, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(differs(was.rel));  // gone
      CopiedEntry c = stampOf(was.rel, st);
      if (S_ISLNK(st.st_mode)) c.linkTarget = readLinkAt(ddir, host);
      if (!asLeft(was, c)) return Fail(differs(was.rel));
    }
    return Ok();
  }
};

// What a copy of the folder open as dirFd would meet, found as the copy walks it.
void preview(int dirFd, const std::string& rel, int depth, const std::string& winRoot, CopyPreview& out) {
  auto first = [&](std::string& slot, const std::string& r) {
    if (slot.empty()) slot = joinWin(winRoot, r);
  };
  if (deeperThanCopy(depth)) return first(out.tooDeep, rel);
  Volume vol;
  if (!volumeOf(dirFd, &vol)) return;
  for (const Entry& e : entriesOf(dirFd)) {
    std::string r = joinRel(rel, e.info.name);
    struct stat st;
    Boundary b;
    if (boundaryAt(dirFd, e.host().c_str(), vol, &st, &b) != 0) continue;  // gone
    if (b == Boundary::kMount) {
      first(out.mount, r);
      continue;
    }
    if (b == Boundary::kSpecial) {
      first(out.special, r);
      continue;
    }
    if (b == Boundary::kOtherUser) first(out.otherUser, r);
    if (!S_ISDIR(st.st_mode)) {
      out.files++;
      if (S_ISREG(st.st_mode)) out.bytes += st.st_size;
      continue;
    }
    int sub = ::openat(dirFd, e.host().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    Fd subFd(sub);
    preview(sub, r, depth + 1, winRoot, out);
  }
}

// Whether the open folder fd is the folder top or lies below it, by the chain of its parents.
bool within(int fd, const struct stat& top) {
  Fd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  for (int i = 0; cur.fd >= 0 && i < 4 * kMaxDepth; ++i) {
    struct stat st, up;
    if (::fstat(cur.fd, &st) != 0) return false;
    if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) return true;
    int parent = ::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || ::fstat(parent, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) {
      if (parent >= 0) ::close(parent);
      return false;  // the top of the tree
    }
    ::close(cur.fd);
    cur.fd = parent;
  }
  return false;
}

// The entries below an open folder, as a copy records them (nothing read but the names and stats).
Status snapshot(int dirFd, const std::string& rel, int depth, const std::string& winRoot, std::vector<CopiedEntry>& out) {
  if (deeperThanCopy(depth)) return Fail(Error(fmt::format("目录层级太深：{}", joinWin(winRoot, rel)), Errc::kInvalid));
  // Compared by path, so read in any order; each entry is stat'ed once.
  for (const std::string& host : namesOf(dirFd)) {
    std::string r = joinRel(rel, detail::WindowsName(host));
    struct stat st;
    if (::fstatat(dirFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone: missing below
    CopiedEntry c = stampOf(r, st);
    if (S_ISLNK(st.st_mode)) c.linkTarget = readLinkAt(dirFd, host);
    out.push_back(std::move(c));
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Fail(osError("open", joinWin(winRoot, r), errno, ""));
      Fd subFd(sub);
      if (auto s = snapshot(sub, r, depth + 1, winRoot, out); !s) return s;
    }
  }
  return Ok();
}

bool same(const CopiedEntry& was, const CopiedEntry& now, CopySide side) {
  if (was.type != now.type) return false;
  if (side == CopySide::kSource) {
    if (was.volume != now.volume || was.fileIndex != now.fileIndex) return false;
    if (was.type == Type::kDir) return true;  // what changed inside shows as its entries
    return was.size == now.size && was.mtimeNs == now.mtimeNs && was.ctimeNs == now.ctimeNs &&
           was.linkTarget == now.linkTarget;
  }
  if (was.type == Type::kLink) return was.linkTarget == now.linkTarget;
  return was.mode == now.mode && (was.type == Type::kDir || (was.size == now.size && was.mtimeNs == now.mtimeNs));
}

Result<int> openFolder(std::string_view op, std::string_view path, const Target& t) {
  int fd = ::open(t.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return Fail(pathError(op, path, kDirNameInvalid, Errc::kInvalid));
  return Fail(osError(op, path, errno, t.host));
}

}  // namespace

Result<TreeCopy> CopyTree(std::string_view src, std::string_view dst, const CopyTreeOptions& opt) {
  auto ts = locate("open", src);
  if (!ts) return Fail(ts.error());
  if (auto e = readFault("open", src, ts->m.win)) return Fail(*e);
  auto td = locate("mkdir", dst);
  if (!td) return Fail(td.error());
  if (td->IsRoot()) return Fail(pathError("mkdir", dst, kAccessDeniedText, Errc::kAccessDenied));
  if (auto e = writeFault("mkdir", dst, td->m.win)) return Fail(*e);
  auto s = openFolder("open", src, *ts);
  if (!s) return Fail(s.error());
  Fd sFd(*s);
  struct stat rootSt;
  if (::fstat(*s, &rootSt) != 0) return Fail(osError("open", src, errno, ts->host));
  std::string parent = parentOf(td->host);
  std::string name = td->host.substr(td->host.rfind('/') + 1);
  Fd pFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pFd.fd < 0) return Fail(osError("mkdir", dst, errno, parent));
  // A copy inside its own source would copy itself until the depth runs out.
  if (within(pFd.fd, rootSt)) {
    return Fail(Error(fmt::format("目标位置 {} 在要复制的目录之内，不能复制到这里", dst), Errc::kInvalid));
  }
  if (::mkdirat(pFd.fd, name.c_str(), 0700) != 0) return Fail(osError("mkdir", dst, errno, td->host));
  Fd dFd(::openat(pFd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dFd.fd < 0) return Fail(osError("open", dst, errno, td->host));
  TreeCopier c{ts->m.win, td->m.win, opt, {}};
  if (auto st = c.dir(*s, dFd.fd, "", "", 1); !st) return Fail(st.error());
  if (int err = copyAttributes(*s, dFd.fd, rootSt)) return Fail(osError("chmod", dst, err, td->host));
  // One flush for the whole tree: the caller's next step is to let the source go. Checked after
  // it, so what passes is what is on the disk.
  if (::syncfs(dFd.fd) != 0) return Fail(osError("write", dst, errno, td->host));
  if (auto st = c.holdsAll(dFd.fd, "", ""); !st) return Fail(st.error());
  return std::move(c.out);
}

Result<CopyPreview> PreviewCopyTree(std::string_view src) {
  auto t = locate("open", src);
  if (!t) return Fail(t.error());
  auto fd = openFolder("open", src, *t);
  if (!fd) return Fail(fd.error());
  Fd dirFd(*fd);
  CopyPreview out;
  struct stat st;
  if (::fstat(*fd, &st) == 0 && st.st_uid != ::geteuid()) out.otherUser = t->m.win;
  preview(*fd, "", 1, t->m.win, out);
  return out;
}

Result<std::string> FirstDifference(std::string_view dir, const TreeCopy& copy, CopySide side) {
  auto t = locate("open", dir);
  if (!t) return Fail(t.error());
  auto fd = openFolder("open", dir, *t);
  if (!fd) return Fail(fd.error());
  Fd dirFd(*fd);
  std::vector<CopiedEntry> now;
  if (auto st = snapshot(*fd, "", 1, t->m.win, now); !st) return Fail(st.error());
  std::map<std::string_view, const CopiedEntry*> byRel;
  for (const CopiedEntry& e : now) byRel.emplace(e.rel, &e);
  for (const CopiedEntry& was : copy.entries) {
    auto it = byRel.find(was.rel);
    if (it == byRel.end() || !same(was, *it->second, side)) return was.rel;
    byRel.erase(it);
  }
  if (!byRel.empty()) {
    // Added since: the first by name.
    return std::string(byRel.begin()->first);
  }
  return std::string();
}

}  // namespace veltrane::platform::fs

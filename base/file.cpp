/*
 * Reads and writes files and makes folders on host paths, turning errno values into errors with
 * user text and a code. Modes pass through ModeFor, which drops group and other bits below a
 * folder registered with KeepPrivate; SettleMode and SettleFolderMode then correct what the umask
 * or an older file left. The list of private folders is process-wide and must be filled before the
 * first write it should cover. WriteAtomic replaces a file whole by rename, while Append adds to
 * it in place.
 */
#include "base/file.h"
#include "base/mutex.h"
#include "base/winerr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace veltrane::file {

namespace {

// any mirrors whether folders has entries, so that paths can be checked without the lock while
// nothing is registered.
struct Private {
  Mutex mu;
  std::vector<std::string> folders GUARDED_BY(mu);
  std::atomic<bool> any{false};
};

// Allocated once and not deleted, so it still works for calls made while static objects are being
// destroyed at exit.
Private& privates() {
  static Private* p = new Private;
  return *p;
}

bool isPrivate(std::string_view hostPath) {
  Private& p = privates();
  if (!p.any.load(std::memory_order_acquire)) return false;
  MutexLock lk(p.mu);
  for (const std::string& f : p.folders) {
    // The match must end at a path boundary: "/a/b" covers itself and "/a/b/c" but not "/a/bc".
    if (hostPath.starts_with(f) && (hostPath.size() == f.size() || hostPath[f.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

// Trailing slashes are dropped because isPrivate expects the '/' right after the stored name; a
// stored "/a/" would not match "/a/x".
void KeepPrivate(std::string hostFolder) {
  while (hostFolder.size() > 1 && hostFolder.back() == '/') hostFolder.pop_back();
  if (hostFolder.empty() || hostFolder == "/") return;  // never the whole host
  Private& p = privates();
  MutexLock lk(p.mu);
  p.folders.push_back(std::move(hostFolder));
  p.any.store(true, std::memory_order_release);
}

void ForgetPrivateForTest() {
  Private& p = privates();
  MutexLock lk(p.mu);
  p.folders.clear();
  p.any.store(false, std::memory_order_release);
}

int ModeFor(std::string_view hostPath, int mode) { return isPrivate(hostPath) ? mode & 0700 : mode; }

void SettleMode(int fd, std::string_view hostPath, int mode) {
  if (!isPrivate(hostPath)) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  mode_t want = static_cast<mode_t>(mode & 0700);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so those are cleared as well. A
  // file that already has the wanted mode is left alone.
  if ((st.st_mode & 07777) != want) (void)::fchmod(fd, want);
}

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT: return std::string(winerr::kFileNotFound);
    case ENOTDIR: return std::string(winerr::kPathNotFound);
    case EACCES: case EPERM: case EROFS: return std::string(winerr::kAccessDenied);
    case EEXIST: return std::string(winerr::kFileExists);
    case EXDEV: return std::string(winerr::kNotSameDevice);
    case ENOTEMPTY: return std::string(winerr::kDirNotEmpty);
    case ENOSPC: case EDQUOT: return std::string(winerr::kDiskFull);
    case ELOOP: return "无法访问此文件：它是一个链接。";
    case EISDIR: return "这是一个文件夹，不是文件。";
    default: return std::strerror(err);
  }
}

// The code is coarser than the text: a missing file and a non-folder in the path are both
// kNotFound, while a full disk, a link or a folder in place of a file has its own sentence but
// stays kOther.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  Errc code = Errc::kOther;
  switch (err) {
    case ENOENT: case ENOTDIR: code = Errc::kNotFound; break;
    case EACCES: case EPERM: case EROFS: code = Errc::kAccessDenied; break;
    case EEXIST: code = Errc::kExists; break;
    case EXDEV: code = Errc::kCrossDevice; break;
    case ENOTEMPTY: code = Errc::kNotEmpty; break;
    default: break;
  }
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), code);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status WriteAtomic(const std::string& path, std::string_view data, int mode) {
  // The temp file sits beside its target, so the rename stays within one folder.
  std::string tmp = path + ".tmp";
  mode = ModeFor(path, mode);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  ::fchmod(fd, static_cast<mode_t>(mode));  // umask must not widen or narrow the mode we chose
  // The data must be on disk before the rename; otherwise a crash could leave the new name on
  // unwritten content.
  if (!WriteAll(fd, data) || ::fsync(fd) != 0) {
    // errno is saved first because close and unlink may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("write", tmp, e));
  }
  // Some file systems report a failed write only at close, so this too is checked before the old
  // file is replaced.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path, e));
  }
  return Ok();
}

Status Append(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, ModeFor(path, mode));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  // The mode given to open counts only for a file it creates; this also reaches one that was
  // already there.
  SettleMode(fd, path, mode);
  bool ok = WriteAll(fd, data);
  int e = errno;
  ::close(fd);
  if (!ok) return Fail(ErrnoError("write", path, e));
  return Ok();
}

// Text and newline share one buffer so that they go out together, and O_APPEND puts each write at
// the current end.
Status AppendLine(const std::string& path, std::string_view line, int mode) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  return Append(path, buf, mode);
}

namespace {

// Up to maxBytes from fd, which the caller closes.
Result<std::string> readFd(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    // The last read is cut to what is left, so out never exceeds maxBytes; a longer file is
    // shortened without an error.
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> Read(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto out = readFd(fd, path, maxBytes);
  ::close(fd);
  return out;
}

Result<std::string> ReadRegular(const std::string& path, size_t cap) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st;
  // The type is taken from the open descriptor, so what is checked is what gets read. EACCES is
  // passed by hand, as fstat sets no errno for a wrong type.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrnoError("open", path, EACCES));
  }
  // Kernel files report no size: the read itself finds the end, one byte past cap tells too much.
  auto out = readFd(fd, path, cap == SIZE_MAX ? cap : cap + 1);
  ::close(fd);
  // With cap 10 up to 11 bytes are read: 10 pass and an eleventh fails. SIZE_MAX is not raised by
  // one, since it would wrap to 0 and read nothing.
  if (out && out->size() > cap) return Fail(fmt::format("{}：文件超过 {} 字节", path, cap), Errc::kInvalid);
  return out;
}

void SettleFolderMode(const std::string& path, int mode) {
  if (!isPrivate(path)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  SettleMode(fd, path, mode);
  ::close(fd);
}

Status MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return Ok();
  std::string cur;
  size_t i = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped.
  while (i <= path.size()) {
    size_t k = path.find('/', i);
    if (k == std::string::npos) k = path.size();
    cur = path.substr(0, k);
    if (!cur.empty()) {
      // Only folders made here get their mode settled; existing ones keep theirs.
      if (::mkdir(cur.c_str(), static_cast<mode_t>(ModeFor(cur, mode))) == 0) {
        SettleFolderMode(cur, mode);
      } else if (errno != EEXIST) {
        return Fail(ErrnoError("mkdir", cur, errno));
      }
    }
    i = k + 1;
  }
  struct stat st;
  // EEXIST was accepted above even when a plain file holds the name, so the final path is checked
  // here; stat follows links, so a link to a folder passes.
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", path, ENOTDIR));
  return Ok();
}

}  // namespace veltrane::file

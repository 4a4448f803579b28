#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/holders.h"
#include "platform/linux/fs_at.h"
#include "platform/linux/fs_internal.h"
#include "platform/linux/place_internal.h"

// The acts on what the judge held: each checks the object is still the one judged and works at the
// held folder's descriptor, never at the path again.
namespace veltrane::platform::place {

using resolve::StillSame;

Status RemoveAll(const Answer& a, const fs::RemoveOptions& opt) {
  if (!a.allowed || !a.held) return Fail(a.reason.empty() ? "没有检查过的位置，不能删除" : a.reason, Errc::kAccessDenied);
  if (!a.exists) return Ok();
  if (!StillSame(a)) return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  // An O_PATH descriptor serves as the folder of the *at calls, but not for listing; the removal
  // opens the entry itself below it.
  int fd = ::openat(a.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("remove", a.real, errno, ""));
  Status r = fs::RemoveAllAt(fd, a.held->name(), a.real, opt);
  ::close(fd);
  return r;
}

Status Unlink(const Answer& a) {
  struct stat st;
  if (!StillSame(a, &st)) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("remove {}: 拒绝访问。", a.real), Errc::kAccessDenied);
  if (auto f = fs::faultAt(a.real)) return Fail(fs::faultError("remove", a.real, *f));
  if (::unlinkat(a.held->fd(), a.held->name().c_str(), 0) != 0) {
    return Fail(fs::osError("remove", a.real, errno, ""));
  }
  return Ok();
}

Status RemoveEmpty(const Answer& a) {
  struct stat st;
  if (!StillSame(a, &st) || !a.exists) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("remove {}: 目录名称无效。", a.real), Errc::kInvalid);
  if (::unlinkat(a.held->fd(), a.held->name().c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    if (e == ENOTEMPTY || e == EEXIST) return Fail(fmt::format("remove {}: 目录不是空的。", a.real), Errc::kNotEmpty);
    return Fail(fs::osError("remove", a.real, e, ""));
  }
  return Ok();
}

Status MoveInto(std::string_view from, const Answer& a) {
  if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
  // Allowed but not held: the folder was missing when it was judged (gone since it was made).
  if (!a.held) return Fail(fmt::format("目标文件夹已不在，没有移入：{}", a.real), Errc::kNotFound);
  if (a.exists) return Fail(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from, a.real), Errc::kExists);
  if (!text::EqualFold(winpath::VolumeName(from), winpath::VolumeName(a.real))) {
    return Fail(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from, a.real), Errc::kCrossDevice);
  }
  auto src = fs::Resolve(from);
  if (!src) return Fail(src.error());
  if (::syscall(SYS_renameat2, AT_FDCWD, src->c_str(), a.held->fd(), a.held->name().c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST) return Fail(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from, a.real), Errc::kExists);
    if (e == EXDEV) return Fail(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from, a.real), Errc::kCrossDevice);
    return Fail(fs::osError("rename", fmt::format("{} {}", from, a.real), e, ""));
  }
  return Ok();
}

Result<fs::File> OpenRead(const Answer& a) {
  struct stat st;
  if (!StillSame(a, &st) || !a.exists) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: 拒绝访问。", a.real), Errc::kAccessDenied);
  int fd = ::openat(a.held->fd(), a.held->name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("open", a.real, errno, ""));
  struct stat got;
  if (::fstat(fd, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino || !S_ISREG(got.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fs::AdoptFile(fd, a.real);
}

namespace {

Error moveError(const Answer& from, const Answer& to, int e) {
  if (e == EEXIST || e == ENOTEMPTY) {
    return Error(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from.real, to.real), Errc::kExists);
  }
  if (e == EXDEV) return Error(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from.real, to.real), Errc::kCrossDevice);
  if (e == EBUSY) return Error(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。", from.real, to.real), Errc::kInUse);
  return fs::osError("rename", fmt::format("{} {}", from.real, to.real), e, "");
}

// Copies the regular file open as src into a new hidden file in dirFd and returns its name; the
// copy is what fs copies keep (mode, owner, attributes, times) and is on the disk before it is named.
Result<std::string> copyBeside(int src, const struct stat& st, int dirFd, const std::string& base, const std::string& win) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int out = -1;
  for (int i = 0; i < 100 && out < 0; ++i) {
    tmp = fmt::format(".{}.{}-{}.part", base, ::getpid(), seq.fetch_add(1));
    out = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return Fail(fs::osError("create", base, errno, ""));
  auto failed = [&](int e) -> Result<std::string> {
    ::close(out);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(fs::osError("copy", base, e, ""));
  };
  if (::lseek(src, 0, SEEK_SET) != 0) return failed(errno);
  if (fs::diskFullAt(win)) return failed(ENOSPC);
  if (int e = fs::copyBytes(src, out)) return failed(e);
  if (int e = fs::copyAttributes(src, out, st)) return failed(e);
  if (::fsync(out) != 0) return failed(errno);
  if (::close(out) != 0) {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(fs::osError("copy", base, errno, ""));
  }
  return tmp;
}

// The refusal when a process can write the file (dev, ino) now, own (this move's descriptor) passed over.
std::optional<Error> writtenBy(const Answer& from, dev_t dev, ino_t ino, int own = -1) {
  const int owned[] = {own};
  auto w = fs::WritersOf(dev, ino, own >= 0 ? std::span<const int>(owned) : std::span<const int>());
  if (w.empty()) return std::nullopt;
  return Error(fmt::format("{}，没有移动：{}（{}）", kWritten, from.real, fs::HolderNames(w)), Errc::kInUse);
}

// The file is still as it was when copied: the same object, size and times.
bool sameAsCopied(const struct stat& was, const struct stat& now) {
  auto same = [](const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size &&
         same(was.st_mtim, now.st_mtim) && same(was.st_ctim, now.st_ctim);
}

}  // namespace

bool WrittenByOther(const Error& e) { return e.Is(Errc::kInUse) && e.text().starts_with(kWritten); }

Status Move(const Answer& from, const Answer& to, const MoveOptions& opt) {
  struct stat st;
  if (!StillSame(from, &st) || !from.exists) {
    if (!from.allowed) return Fail(from.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid);
  }
  if (!to.allowed || !to.held) return Fail(to.reason.empty() ? "目标位置没有检查过，不能移入" : to.reason, Errc::kAccessDenied);
  // What another program holds open (the fault table models it) cannot be moved, as on Windows.
  if (auto f = fs::faultAt(from.real)) return Fail(fs::faultError("rename", from.real, *f));
  if (from.info.IsDir()) {
    if (auto f = fs::faultBelow(from.real)) return Fail(fs::faultError("rename", from.real, *f));
  }
  if (to.exists) return Fail(moveError(from, to, EEXIST));
  // Drive letters (and folders with a mount of their own) are volumes, even when one host file
  // system holds both: across them Windows copies, as across host file systems.
  auto mf = detail::Map(from.real);
  auto mt = detail::Map(to.real);
  if (!mf || !mt || mf->readOnly || mt->readOnly) return Fail(fmt::format("rename {} {}: 拒绝访问。", from.real, to.real), Errc::kAccessDenied);
  bool sameDrive = text::EqualFold(winpath::VolumeName(mf->win), winpath::VolumeName(mt->win)) &&
                   (winpath::EqualFold(mf->prefix, mt->prefix) || mf->ofItsDrive || mt->ofItsDrive);
  // What another process holds cannot be moved, as on Windows.
  if (!opt.evenIfHeld && S_ISREG(st.st_mode) && fs::heldByAnyAt(from.held->fd(), from.held->name().c_str())) {
    return Fail(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。", from.real, to.real), Errc::kInUse);
  }
  // Nor what one writes: Windows refuses to move a file open for writing. Moved, its writer would go
  // on writing the moved file; copied, it would write a source about to go.
  if (!opt.evenIfHeld && S_ISREG(st.st_mode)) {
    if (auto w = writtenBy(from, st.st_dev, st.st_ino)) return Fail(*w);
  }
  if (!opt.evenIfHeld && S_ISDIR(st.st_mode)) {
    if (auto h = fs::HoldersOf(from.real); h && !h->empty()) {
      return Fail(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。（{}）", from.real, to.real, fs::HolderNames(*h)),
                  Errc::kInUse);
    }
  }
  // A rename would carry the inode the other names share into the destination.
  bool copyLinked = opt.copyAcross && opt.ownInode && S_ISREG(st.st_mode) && st.st_nlink > 1;
  if (sameDrive && !copyLinked &&
      ::syscall(SYS_renameat2, from.held->fd(), from.held->name().c_str(), to.held->fd(), to.held->name().c_str(),
                RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int e = sameDrive && !copyLinked ? errno : EXDEV;
  if (e != EXDEV || !S_ISREG(st.st_mode) || !opt.copyAcross) return Fail(moveError(from, to, e));
  int src = ::openat(from.held->fd(), from.held->name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return Fail(moveError(from, to, errno));
  // What is copied: the source as it is now, compared again before it goes.
  struct stat got;
  if (::fstat(src, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
    ::close(src);
    return Fail(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid);
  }
  int dirFd = ::openat(to.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto tmp = dirFd < 0 ? Result<std::string>(Fail(moveError(from, to, errno))) : copyBeside(src, got, dirFd, to.held->name(), to.real);
  if (!tmp) {
    ::close(src);
    if (dirFd >= 0) ::close(dirFd);
    return Fail(tmp.error());
  }
  if (::syscall(SYS_renameat2, dirFd, tmp->c_str(), dirFd, to.held->name().c_str(), RENAME_NOREPLACE) != 0) {
    int re = errno;
    ::unlinkat(dirFd, tmp->c_str(), 0);
    ::close(dirFd);
    ::close(src);
    return Fail(moveError(from, to, re));
  }
  ::fsync(dirFd);
  if (CopiedHook hook = hooks::Copied()) hook();
  // The copy is whole at its place; the source goes only when it is still the file copied, as it was
  // copied, and nobody can write it any more. Otherwise the copy goes and the source stays.
  auto undo = [&](Error err) -> Status {
    ::unlinkat(dirFd, to.held->name().c_str(), 0);
    ::fsync(dirFd);
    ::close(dirFd);
    ::close(src);
    return Fail(std::move(err));
  };
  // The look through every process first: the comparison is the last thing before the unlink.
  if (!opt.evenIfHeld) {
    if (auto w = writtenBy(from, got.st_dev, got.st_ino, src)) return undo(*w);
  }
  if (!StillSame(from)) return undo(Error(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid));
  struct stat now;
  if (::fstat(src, &now) != 0 || !sameAsCopied(got, now)) {
    return undo(Error(fmt::format("{}，没有移动：{}（复制期间文件被改动）", kWritten, from.real), Errc::kInUse));
  }
  if (::unlinkat(from.held->fd(), from.held->name().c_str(), 0) != 0) {
    return undo(fs::osError("remove", from.real, errno, ""));
  }
  ::close(dirFd);
  ::close(src);
  return Ok();
}

}  // namespace veltrane::platform::place

// Actions on one process through a pidfd: end, page out, stop and continue.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/winerr.h"
#include "platform/fence.h"
#include "platform/linux/procfs.h"
#include "platform/proc.h"

namespace veltrane::platform::proc {

namespace {

constexpr std::string_view kLive = "/proc";

int pidfdOpen(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::string sysText(int err) {
  switch (err) {
    case EPERM: case EACCES: return std::string(winerr::kAccessDenied);
    case ESRCH: case EINVAL: return std::string(winerr::kInvalidParameter);
    default: return std::strerror(err);
  }
}

Error sysError(int err) {
  Errc code = err == ESRCH ? Errc::kNotFound : (err == EPERM || err == EACCES) ? Errc::kAccessDenied : Errc::kOther;
  return Error(sysText(err), code);
}

}  // namespace

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

Handle::Handle(Handle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pid_(std::exchange(o.pid_, 0)) {}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    pid_ = std::exchange(o.pid_, 0);
  }
  return *this;
}

Result<Handle> Open(int32_t pid, Time start) {
  if (pid <= 0) return Fail(std::string(winerr::kInvalidParameter), Errc::kInvalid);
  Handle h;
  h.fd_ = pidfdOpen(pid);
  if (h.fd_ < 0) return Fail(sysError(errno));
  h.pid_ = pid;
  // Read after the pidfd is open: while its process lives, the pid is still its own, so a row
  // read now and a pidfd still alive afterwards belong to the same process.
  auto fenced = fence::CheckProcess(pid);
  auto row = procfs::GetFrom(std::string(kLive), pid, kTimes);
  if (pidfdSignal(h.fd_, 0) != 0 && errno == ESRCH) return Fail(sysError(ESRCH));
  if (!fenced) return Fail(fenced.error());
  if (!row) return Fail(sysError(ESRCH));
  if (!start.IsZero() && !(row->start == start)) return Fail("进程已变化，请刷新列表", Errc::kNotFound);
  return h;
}

Status Terminate(const Handle& h) {
  if (pidfdSignal(h.fd(), SIGKILL) != 0) return Fail(sysError(errno));
  return Ok();
}

uint32_t SuspendResume(const Handle& h, bool suspend) {
  if (pidfdSignal(h.fd(), suspend ? SIGSTOP : SIGCONT) == 0) return 0;
  switch (errno) {
    case EPERM: case EACCES: return 0xC0000022;  // STATUS_ACCESS_DENIED
    case ESRCH: return 0xC000010A;               // STATUS_PROCESS_IS_TERMINATING
    default: return 0xC0000001;                  // STATUS_UNSUCCESSFUL
  }
}

Status EmptyWorkingSet(const Handle& h) {
  auto maps = file::Read(fmt::format("{}/{}/maps", kLive, h.pid()), 64u << 20);
  if (!maps) return Fail(sysError(pidfdSignal(h.fd(), 0) != 0 ? errno : EACCES));
  std::vector<std::pair<uint64_t, uint64_t>> ranges = procfs::PageOutRanges(*maps);
  size_t i = 0;      // the range being worked on
  uint64_t off = 0;  // bytes of it already done
  std::vector<iovec> iov;
  while (i < ranges.size()) {
    iov.clear();
    for (size_t j = i; j < ranges.size() && iov.size() < IOV_MAX; j++) {
      uint64_t lo = ranges[j].first + (j == i ? off : 0);
      iov.push_back({reinterpret_cast<void*>(lo), static_cast<size_t>(ranges[j].second - lo)});
    }
    long n = ::syscall(SYS_process_madvise, h.fd(), iov.data(), iov.size(), MADV_PAGEOUT, 0u);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The first range is one the kernel will not page out, or it went away: the rest still go.
      if (errno == EINVAL || errno == ENOMEM || errno == EFAULT) {
        i++;
        off = 0;
        continue;
      }
      return Fail(sysError(errno));
    }
    // A call handles at most about 2 GiB, and stops at a range it refuses: go on from there.
    auto done = static_cast<uint64_t>(n);
    if (done == 0) {
      i++;
      off = 0;
      continue;
    }
    while (i < ranges.size() && done > 0) {
      uint64_t left = ranges[i].second - ranges[i].first - off;
      if (done < left) {
        off += done;
        done = 0;
      } else {
        done -= left;
        i++;
        off = 0;
      }
    }
  }
  return Ok();
}

}  // namespace veltrane::platform::proc

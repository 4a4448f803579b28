/*
 * Sends log text to one process-wide descriptor kept behind a mutex. Line and Raw both end in put,
 * which picks the test sink, then the open log, then standard error. Open, Close, IsOpen and
 * CaptureForTest touch the same state under the same lock, so a descriptor is not closed while put
 * is writing to it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/file.h"
#include "base/mutex.h"

namespace veltrane::log {
namespace {

struct State {
  Mutex mu;
  int fd GUARDED_BY(mu) = -1;
  std::string* capture GUARDED_BY(mu) = nullptr;
};

State& state() {
  // Built on first use, so a static initialiser in another source file can already log.
  static State s;
  return s;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

Status Open(const std::string& hostPath) {
  int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(file::ErrnoError("open", hostPath, errno));
  // What the program did is the user's alone, whatever the umask and however an older log was left.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  auto& s = state();
  MutexLock lk(s.mu);
  // The new file is open before the old one is closed, so a failed Open leaves the earlier log in
  // use.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return Ok();
}

void Close() {
  auto& s = state();
  MutexLock lk(s.mu);
  if (s.fd >= 0) {
    ::fsync(s.fd);
    ::close(s.fd);
  }
  s.fd = -1;
}

bool IsOpen() {
  auto& s = state();
  MutexLock lk(s.mu);
  return s.fd >= 0;
}

namespace {

void put(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  MutexLock lk(s.mu);
  if (s.capture) {
    s.capture->append(line);
    return;
  }
  int fd = s.fd >= 0 ? s.fd : STDERR_FILENO;
  std::string_view rest = line;
  // write may take only part of the line. The lock is held until the rest is out, so no other line
  // lands in the middle.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Line(std::string_view text) { put(stamp().append(text)); }

void Raw(std::string_view text) { put(std::string(text)); }

void CaptureForTest(std::string* sink) {
  auto& s = state();
  MutexLock lk(s.mu);
  s.capture = sink;
}

}  // namespace veltrane::log

// The process table from /proc. Each row is read through a descriptor of the process's folder, so
// the files of one row belong to one process even when its pid is reused meanwhile.
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/winpath.h"
#include "platform/exec.h"
#include "platform/linux/procfs.h"
#include "platform/machine.h"

namespace veltrane::platform::proc {

namespace {

constexpr size_t kSmallFile = 4096;

// One whole small file below dir; false when it cannot be read.
bool readAt(int dir, const char* name, std::string& out, size_t cap = kSmallFile) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[kSmallFile];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The kernel hands a small /proc file over in one read: a short one is the end, which saves
    // a call per file on a table of hundreds.
    if (cap <= kSmallFile && static_cast<size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
  return true;
}

// The facts every row shares: the boot time and the tick length.
struct Clock {
  int64_t bootNs = 0;
  double tick = 0.01;
};

// The boot instant to the nanosecond, taken once so start times stay stable keys. The kernel's
// btime is whole seconds, which makes a young process up to a second older than it is.
int64_t preciseBootNs() {
  static const int64_t ns = [] {
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    return (real.tv_sec - boot.tv_sec) * 1'000'000'000LL + (real.tv_nsec - boot.tv_nsec);
  }();
  return ns;
}

Clock readClock(const std::string& root) {
  Clock c;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0) c.tick = 1.0 / static_cast<double>(hz);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return c;
  std::string stat;
  int64_t btime = 0;
  if (readAt(dir, "stat", stat, 1 << 20)) btime = procfs::ParseBootTime(stat).value_or(0);
  // A stat file that is not this host's (a test's table) keeps its own figure.
  int64_t precise = preciseBootNs();
  bool host = btime > 0 && std::abs(precise / 1'000'000'000 - btime) <= 1;
  c.bootNs = host ? precise : btime * 1'000'000'000;
  ::close(dir);
  return c;
}

std::string windowsImage(int dir) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, "exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string_view host = procfs::StripDeleted(std::string_view(buf, static_cast<size_t>(n)));
  if (host.empty() || host[0] != '/') return {};
  return WindowsPath(host).value_or("");
}

std::string commandLine(int dir) {
  std::string raw;
  if (!readAt(dir, "cmdline", raw, 1 << 20) || raw.empty()) return {};
  if (raw.back() == '\0') raw.pop_back();
  std::string line;
  size_t i = 0;
  for (bool first = true; i <= raw.size(); first = false) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    std::string arg = raw.substr(i, j - i);
    if (first && !arg.empty() && arg[0] == '/') arg = WindowsPath(arg).value_or(arg);
    if (!first) line += ' ';
    line += exec::EscapeArg(arg);
    i = j + 1;
  }
  return line;
}

// The row of the process whose folder is open as dir; false when it is gone.
bool readRow(int dir, int32_t pid, uint32_t fields, const Clock& clk, Process& p) {
  std::string buf;
  if (!readAt(dir, "stat", buf)) return false;
  auto st = procfs::ParseStat(buf);
  if (!st) return false;
  p.pid = pid;
  p.ppid = st->ppid;
  p.kernelName.assign(st->comm);
  p.session = st->session;
  constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
  p.kernelThread = (st->flags & kKernelThreadFlag) != 0 || pid == 2 || st->ppid == 2;
  if ((fields & kOwner) && readAt(dir, "status", buf)) {
    if (auto ids = procfs::ParseUids(buf)) std::tie(p.uid, p.euid) = *ids;
  }
  if (fields & kImage) {
    p.image = windowsImage(dir);
    p.name = p.image.empty() ? std::string() : winpath::Base(p.image);
  }
  if (fields & kTimes) {
    p.userSec = static_cast<double>(st->utime) * clk.tick;
    p.systemSec = static_cast<double>(st->stime) * clk.tick;
    if (clk.bootNs > 0) {
      auto ns = static_cast<int64_t>(static_cast<double>(st->starttime) * clk.tick * 1e9);
      p.start = Time::FromUnixNano(clk.bootNs + ns);
    }
  }
  if (fields & kMemory) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    p.workingSet = st->rss * page;
  }
  if (fields & kState) p.stopped = st->state == 'T' || st->state == 't';
  if (fields & kIO) {
    if (readAt(dir, "io", buf)) {
      if (auto io = procfs::ParseIO(buf)) {
        p.ioReadable = true;
        p.readBytes = io->rchar;
        p.writeBytes = io->wchar;
      }
    }
  }
  if (fields & kCommandLine) p.commandLine = commandLine(dir);
  return true;
}

bool pidName(const char* s, int32_t& pid) {
  size_t n = std::strlen(s);
  auto [end, ec] = std::from_chars(s, s + n, pid);
  return ec == std::errc() && end == s + n && pid > 0;
}

}  // namespace

Result<std::vector<Process>> List(uint32_t fields) {
  std::string root = procfs::Root();
  DIR* d = ::opendir(root.c_str());
  if (!d) return Fail(fmt::format("枚举进程失败：{}", std::strerror(errno)));
  Clock clk = readClock(root);
  int rootFd = ::dirfd(d);
  std::vector<Process> out;
  while (struct dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    if (!pidName(e->d_name, pid)) continue;
    int dir = ::openat(rootFd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    Process p;
    if (readRow(dir, pid, fields, clk, p)) out.push_back(std::move(p));
    ::close(dir);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return out;
}

int32_t CurrentPid() { return static_cast<int32_t>(::getpid()); }

Result<Process> Get(int32_t pid, uint32_t fields) { return procfs::GetFrom(procfs::Root(), pid, fields); }

}  // namespace veltrane::platform::proc

namespace veltrane::platform::procfs {

Result<proc::Process> GetFrom(const std::string& root, int32_t pid, uint32_t fields) {
  using namespace proc;
  std::string path = fmt::format("{}/{}", root, pid);
  int dir = pid > 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  Process p;
  bool ok = dir >= 0 && readRow(dir, pid, fields, readClock(root), p);
  if (dir >= 0) ::close(dir);
  if (!ok) return Fail(fmt::format("进程 {} 不存在", pid), Errc::kNotFound);
  return p;
}

}  // namespace veltrane::platform::procfs

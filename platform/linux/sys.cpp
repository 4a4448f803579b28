// Machine statistics from /proc, statvfs and systemd, or from the machine profile's fixed figures.
#include "platform/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/fence.h"
#include "platform/linux/procfs.h"
#include "platform/machine.h"

// Gathers processor, memory, disk, service and boot figures. Memory and disk figures come from the
// machine profile where it fixes them and from the host otherwise; service states come from the
// profile alone. The previous processor sample and the unanswered disk queries outlive a call,
// each behind its own mutex. Sources that may hang are bounded: a disk query runs on a worker
// thread that callers wait for only briefly, and a host program is killed at its deadline.
extern char** environ;

namespace veltrane::platform::sys {

namespace {

std::optional<std::string> readProc(std::string_view name) {
  auto r = file::Read(procfs::Root() + "/" + std::string(name), 1 << 20);
  if (!r) return std::nullopt;
  return *r;
}

// ---- processor ---------------------------------------------------------------------------------

Mutex cpuMu;
// Empty until the first sample that could be read and parsed; a failed read leaves the old one in
// place.
std::optional<procfs::CpuTimes> lastCpu GUARDED_BY(cpuMu);

// ---- volumes -----------------------------------------------------------------------------------

constexpr auto kSpaceTimeout = std::chrono::seconds(1);

Seam<StatvfsHook> statvfsHook;

// One statvfs call on a thread of its own, so a volume that never answers holds only that thread.
struct SpaceQuery {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  int err GUARDED_BY(mu) = 0;
  struct statvfs st GUARDED_BY(mu){};
  // Needs no lock: it is written before the worker starts and not changed afterwards.
  Time since;  // when it was asked
};

Mutex spaceMu;
// Holds at most one query per folder, so a volume that hangs ties up one thread however often it
// is asked about.
std::map<std::string, std::shared_ptr<SpaceQuery>> stuck GUARDED_BY(spaceMu);  // by host folder: still unanswered

// Called with spaceMu held. The worker needs that mutex to remove its entry, so it cannot look for
// the entry before the caller has stored it.
std::shared_ptr<SpaceQuery> startQuery(const std::string& host) {
  auto q = std::make_shared<SpaceQuery>();
  q->since = clock::Now();
  StatvfsHook hook = statvfsHook.Get();
  std::thread([q, host, hook = std::move(hook)] {
    struct statvfs st{};
    int rc = hook ? hook(host, &st) : ::statvfs(host.c_str(), &st);
    // errno belongs to the thread, so it has to be saved here for the waiting callers to see it.
    int err = rc != 0 ? errno : 0;
    {
      MutexLock lk(q->mu);
      q->rc = rc;
      q->err = err;
      q->st = st;
      q->done = true;
    }
    q->cv.notify_all();
    // q->mu is already released here, and FreeSpace likewise drops spaceMu before it locks the
    // query, so the two mutexes are not nested in either order.
    MutexLock lk(spaceMu);
    if (auto it = stuck.find(host); it != stuck.end() && it->second == q) stuck.erase(it);
  }).detach();
  return q;
}

// ---- boot record -------------------------------------------------------------------------------

Seam<HostToolHook> toolHook;

HostToolHook currentToolHook() { return toolHook.Get(); }

// The output of a host program, or nullopt when it does not start, fails or takes over `limit`.
std::optional<std::string> hostOutput(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  // A hook replaces the whole run, and the time limit is not applied to it.
  if (auto hook = currentToolHook()) return hook(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the two actions above, so the child keeps only descriptors 0 to 2, with the pipe as
  // its standard output.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  // Reads until end of file, which arrives only once every write end is closed; that is why the
  // parent gave up its own copy after the spawn.
  for (;;) {
    // Rounding up matters for the last fraction: 0.4 ms left becomes a 1 ms poll, where truncation
    // would give 0 and count as late.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    struct pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check ends the loop.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // The kill must precede waitpid, which would otherwise block for as long as the child chose to
  // run.
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Works out the busy share between this call and the previous one, whoever made it. With total
// going from 1000 to 1200 and idle from 700 to 850, it is (200 - 150) / 200, or 25 percent. The
// first call has nothing to compare with and returns 0.
double CpuBusyPercent() {
  auto text = readProc("stat");
  auto now = text ? procfs::ParseCpuTimes(*text) : std::nullopt;
  MutexLock lk(cpuMu);
  if (!now) return 0;
  std::optional<procfs::CpuTimes> prev = lastCpu;
  // Stored before the check below, so counters that went backwards give 0 once and then serve as
  // the new baseline.
  lastCpu = now;
  if (!prev || now->total <= prev->total) return 0;
  double total = static_cast<double>(now->total - prev->total);
  double idle = now->idle >= prev->idle ? static_cast<double>(now->idle - prev->idle) : 0;
  return std::clamp((total - idle) / total * 100, 0.0, 100.0);
}

// Takes the baseline sample, so that the next CpuBusyPercent call has an interval to measure.
void StartCpuSampling() { (void)CpuBusyPercent(); }

int LogicalProcessors() {
  if (auto info = readProc("cpuinfo")) {
    if (auto n = procfs::ParseSiblings(*info)) return *n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Here 0 means unknown, whereas OnlineProcessors falls back to 1 and keeps its first answer for
  // the life of the process.
  return n > 0 ? static_cast<int>(n) : 0;
}

int OnlineProcessors() {
  static const int n = [] {
    long v = ::sysconf(_SC_NPROCESSORS_ONLN);
    return v > 0 ? static_cast<int>(v) : 1;
  }();
  return n;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors the calling thread may run on, asked anew each time so that a changed
  // affinity shows.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return OnlineProcessors();
}

Result<MemoryStatus> Memory() {
  MemoryStatus m;
  if (const auto& fixed = Current().memory) {
    m.totalPhys = fixed->total;
    // The cap keeps the used amount computed below from going under zero.
    m.availPhys = std::min(fixed->avail, fixed->total);
    m.commitLimit = fixed->commitLimit;
    m.committed = std::min(fixed->committed, fixed->commitLimit);
  } else {
    auto text = readProc("meminfo");
    auto mi = text ? procfs::ParseMemInfo(*text) : std::nullopt;
    if (!mi) return Fail("读取内存状态失败");
    m.totalPhys = mi->total;
    m.availPhys = mi->available;
    m.commitLimit = mi->commitLimit;
    m.committed = mi->committed;
  }
  if (m.totalPhys > 0) {
    double used = static_cast<double>(m.totalPhys - m.availPhys);
    // Rounds half up: 3 of 8 units available means 5 used, 62.5 percent, reported as 63.
    m.load = static_cast<uint32_t>(std::floor(used * 100 / static_cast<double>(m.totalPhys) + 0.5));
  }
  return m;
}

Status OpenServiceManager() {
  if (!Current().services) return Fail("打开服务管理器失败：这台机器没有 Windows 服务控制管理器。", Errc::kNotFound);
  return Ok();
}

Result<uint32_t> ServiceState(std::string_view name) {
  // This check must come first, because the loop below dereferences the profile's service list.
  if (auto st = OpenServiceManager(); !st) return Fail(st.error());
  // SERVICE_* state numbers by the names machine.json uses.
  static constexpr std::pair<std::string_view, uint32_t> kStates[] = {
      {"stopped", 1}, {"start_pending", 2}, {"stop_pending", 3}, {"running", 4},
      {"continue_pending", 5}, {"pause_pending", 6}, {"paused", 7}};
  for (const auto& [svc, st] : *Current().services) {
    if (!text::EqualFold(svc, name)) continue;
    for (const auto& [word, n] : kStates) {
      if (text::EqualFold(word, st)) return n;
    }
    return Failf("查询服务 {} 的状态失败：状态“{}”无法识别。", name, st);
  }
  return Fail("指定的服务未安装。", Errc::kNotFound);
}

Result<DiskSpace> FreeSpace(char letter) {
  auto drive = DriveOf(letter);
  if (!drive) return Fail("系统找不到指定的驱动器。", Errc::kNotFound);
  if (drive->totalBytes) {
    // A missing free figure counts as 0, and one above the total is cut to it: 120 free of 100
    // becomes 100.
    uint64_t free = std::min(drive->freeBytes.value_or(0), *drive->totalBytes);
    return DiskSpace{*drive->totalBytes, free, free};
  }
  auto host = HostPath(fmt::format("{}:\\", drive->letter));
  if (!host) return Fail("系统找不到指定的路径。", Errc::kNotFound);
  std::shared_ptr<SpaceQuery> q;
  {
    // Held across both lookup and insertion, so two callers cannot start separate queries for the
    // same folder.
    MutexLock lk(spaceMu);
    // A query still within its second is shared: callers at the same moment (the overview of
    // several tasks) all get its answer; one past it is stuck and fails at once.
    if (auto it = stuck.find(*host); it != stuck.end()) {
      q = it->second;
    } else {
      q = startQuery(*host);
      stuck[*host] = q;
    }
  }
  // The second runs from the start of the query, not from this call: a caller joining after 300 ms
  // waits at most 700 ms more.
  auto left = kSpaceTimeout - clock::Now().Sub(q->since);
  MutexLock lk(q->mu);
  // done is tested before the time left, so an answer that has already arrived is used even when
  // the second is over.
  if (!q->done &&
      (left <= left.zero() || !clock::WaitFor(q->cv, lk.Native(), left, {}, [&]() REQUIRES(q->mu) { return q->done; }))) {
    return Fail("设备未就绪。", Errc::kTimeout);
  }
  if (q->rc != 0) return Fail(file::ErrnoText(q->err), q->err == ENOENT ? Errc::kNotFound : Errc::kOther);
  // statvfs counts blocks in f_frsize units; 1000 blocks of 4096 make 4096000 bytes. f_bsize
  // stands in when that field is 0.
  uint64_t unit = q->st.f_frsize ? q->st.f_frsize : q->st.f_bsize;
  return DiskSpace{q->st.f_blocks * unit, q->st.f_bfree * unit, q->st.f_bavail * unit};
}

ScopedStatvfsHook::ScopedStatvfsHook(StatvfsHook hook) : Scoped(statvfsHook, std::move(hook)) {}

ScopedHostToolHook::ScopedHostToolHook(HostToolHook hook) : Scoped(toolHook, std::move(hook)) {}

// Writes one "time|ms|ms|0" line per boot, the current one first when systemd can tell its
// duration. Either source may fail without failing the call; only an empty result is an error.
Result<std::string> BootRecord() {
  constexpr std::string_view kNone = "没有开机耗时记录";
  constexpr size_t kMaxRecords = 12;  // as many as the event-log query asks for
  std::string out;
  size_t lines = 0;
  struct stat st{};
  // systemd's own test of whether it booted the machine; a test's tools stand for such a machine.
  bool systemd = currentToolHook() || (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode));
  if (systemd) {
    auto stat = readProc("stat");
    auto btime = stat ? procfs::ParseBootTime(*stat) : std::nullopt;
    auto show = hostOutput({"systemctl", "show", "-p", "FinishTimestampMonotonic"}, std::chrono::seconds(5));
    auto ms = show ? procfs::ParseSystemdBootMs(*show) : std::nullopt;
    // systemd records no phase after the default target: all of it is the main path.
    if (btime && ms) {
      out += fmt::format("{}|{}|{}|0\n", Format(Time::FromUnix(*btime).Local(), kDateTime), *ms, *ms);
      lines++;
    }
  }
  // Earlier boots: systemd's "Startup finished" entry of each that the journal still holds.
  std::string current(text::TrimSpace(readProc("sys/kernel/random/boot_id").value_or("")));
  auto journal = hostOutput({"journalctl", "--no-pager", "-q", "-o", "json", "-n", "48",
                             "MESSAGE_ID=b07a249cd024414a82dd00cd181378ff", "_PID=1"},
                            std::chrono::seconds(10));
  if (journal) {
    for (const auto& b : procfs::ParseStartupFinished(*journal, current)) {
      // The current boot's line counts too, so with it at most 11 come from the journal.
      if (lines >= kMaxRecords) break;
      // Splits microseconds into seconds and nanoseconds: 1700000000123456 gives 1700000000 and
      // 123456000.
      Time at = Time::FromUnix(b.startUs / 1000000, (b.startUs % 1000000) * 1000);
      out += fmt::format("{}|{}|{}|0\n", Format(at.Local(), kDateTime), b.ms, b.ms);
      lines++;
    }
  }
  if (out.empty()) return Fail(std::string(kNone), Errc::kNotFound);
  return out;
}

// Has the kernel drop its clean page cache. Returns 0 on success, one code for denied access and
// another for any other failure.
uint32_t PurgeStandbyList() {
  auto st = fence::WriteHostFile("/proc/sys/vm/drop_caches", "1");
  if (st) return 0;
  return st.error().Is(Errc::kAccessDenied) ? 0xC0000022 : 0xC0000001;
}

}  // namespace veltrane::platform::sys

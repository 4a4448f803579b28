// Child processes on Linux: posix_spawn into a new session (so the whole tree shares one process
// group), pipes read with poll on a thread of the child's own, a pidfd for the exit. The group is
// signalled only while the child is not yet reaped, so its id cannot have been reused.
#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winerr.h"
#include "platform/fs.h"
#include "platform/linux/exec_internal.h"
#include "platform/linux/tools.h"

namespace veltrane::platform::exec {

// Starts a command and returns a Process whose outcome lives in a shared State. startImpl lets a
// test hook answer first, then serves certain Windows tools in-process, and otherwise looks the
// program up and spawns it. On each of these paths the result arrives through State::finish, which
// wakes Wait; Kill travels the other way, as a flag plus a wake-up. A spawned child belongs to a
// detached thread that owns its pipes and reaps it, and that thread keeps its own reference to the
// State. pid and wakeFd carry no lock because they are set before the thread starts.
struct Process::State {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  bool killRequested GUARDED_BY(mu) = false;
  Output result GUARDED_BY(mu);
  int pid = 0;
  int wakeFd = -1;  // wakes the reader thread for a kill; open as long as the state lives

  // Runs when the last holder lets go, be it the Process or the thread, so neither can use a
  // descriptor number that was already closed.
  ~State() {
    if (wakeFd >= 0) close(wakeFd);
  }
  void finish(Output o) {
    MutexLock lk(mu);
    result = std::move(o);
    done = true;
    cv.notify_all();
  }
  // Once done is set nobody is left to act on a request, so it is dropped. The flag is the request
  // itself: the eventfd gets superviseChild out of poll, and the notify reaches the delayed wait
  // in cannedState, which has no wakeFd.
  void requestKill() {
    MutexLock lk(mu);
    if (done) return;
    killRequested = true;
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }
    cv.notify_all();
  }
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKilledExitCode = 1;  // what TerminateProcess leaves on Windows

std::string startFailed(std::string_view program, std::string_view cause) {
  return fmt::format("启动 {} 失败：{}", program, cause);
}

// The colon counts as a separator too, so both C:\Windows\reg.exe and C:reg.exe give reg.exe. A
// path that ends in a separator gives an empty name.
std::string_view baseName(std::string_view p) {
  size_t i = p.find_last_of("\\/:");
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// netsh is served in-process too, but only its DNS commands (tools::RunNetsh).
bool isNetsh(std::string_view program) {
  std::string b = text::ToLower(baseName(program));
  return b == "netsh" || b == "netsh.exe";
}

enum class Builtin { kNone, kReg, kSchtasks, kExplorer, kRundll32, kNetstat, kPing, kRobocopy, kPowerShell };

// Matches on the base name in any letter case and ignores the folder, so D:\x\PING.EXE is served
// in-process as well.
Builtin builtinOf(std::string_view program) {
  std::string b = text::ToLower(baseName(program));
  if (b == "reg" || b == "reg.exe") return Builtin::kReg;
  if (b == "schtasks" || b == "schtasks.exe") return Builtin::kSchtasks;
  if (b == "explorer" || b == "explorer.exe") return Builtin::kExplorer;
  if (b == "rundll32" || b == "rundll32.exe") return Builtin::kRundll32;
  if (b == "netstat" || b == "netstat.exe") return Builtin::kNetstat;
  if (b == "ping" || b == "ping.exe") return Builtin::kPing;
  if (b == "robocopy" || b == "robocopy.exe") return Builtin::kRobocopy;
  if (b == "powershell" || b == "powershell.exe" || b == "pwsh" || b == "pwsh.exe")
    return Builtin::kPowerShell;
  return Builtin::kNone;
}

// A child that called exit(3) gives 3; one ended by a signal has no exit code and is reported as
// 1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kKilledExitCode;
}

// With a callback the chunk goes there and is not kept, so Output's text stays empty. The view may
// point into the caller's read buffer, so a callback that needs the bytes later must copy them.
void deliver(Output& o, const OutputFn& fn, bool combine, std::string_view chunk, bool isErr) {
  if (chunk.empty()) return;
  if (fn) {
    fn(chunk, isErr);
    return;
  }
  (isErr && !combine ? o.err : o.out).append(chunk);
}

// -1 means that the pipe was not made or is already closed; the poll loop leaves such an end out.
struct Pipes {
  int in = -1, out = -1, err = -1;  // our ends
};

// Resetting to -1 makes a second call harmless, which the clean-up paths rely on.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The reader thread: feeds stdin, reads output, enforces the time-out and kills on request; reaps
// the child as its very last act.
void superviseChild(std::shared_ptr<Process::State> st, Pipes p, int pidfd, std::string input,
                    Clock::time_point deadline, bool hasDeadline, bool combine, OutputFn fn) {
  // A write to a child that closed its input must fail with EPIPE, not end this process.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  const int pid = st->pid;
  Output o;
  size_t written = 0;
  bool exited = false, killed = false;
  // The child was started with POSIX_SPAWN_SETSID, so its group id equals its pid and the negative
  // pid reaches the whole group.
  auto killGroup = [&] {
    if (!killed) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);  // the leader, should it have left its group
      killed = true;
    }
  };
  if (input.empty()) closeFd(p.in);
  char buf[65536];
  while (true) {
    if (!exited) {
      siginfo_t si{};
      // WNOWAIT leaves the exited child as a zombie, which keeps its pid reserved until the
      // waitpid at the end.
      if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) exited = true;
    }
    // The exit alone does not end the loop: output may still sit in the pipes, and a grandchild
    // may still be writing. With discarded output both ends are -1 from the start, so the exit is
    // enough.
    if (exited && p.out < 0 && p.err < 0) break;
    // Killed and gone: a process that escaped the group may still hold a pipe; stop waiting on it.
    if (exited && killed) {
      for (int* fd : {&p.out, &p.err}) {
        while (*fd >= 0) {
          // Non-blocking mode lets this loop take what is already buffered and then stop, even if
          // an escaped process keeps the write end open.
          int fl = fcntl(*fd, F_GETFL);
          fcntl(*fd, F_SETFL, fl | O_NONBLOCK);
          ssize_t n = read(*fd, buf, sizeof buf);
          if (n > 0) {
            deliver(o, fn, combine, std::string_view(buf, size_t(n)), fd == &p.err);
            continue;
          }
          closeFd(*fd);
        }
      }
      break;
    }
    // Five slots cover the fullest case: out, err, in, pidfd and wake. An index left at -1 marks a
    // descriptor that is not polled this round.
    pollfd fds[5];
    int n = 0, iOut = -1, iErr = -1, iIn = -1, iPid = -1, iWake = -1;
    if (p.out >= 0) fds[iOut = n++] = {p.out, POLLIN, 0};
    if (p.err >= 0) fds[iErr = n++] = {p.err, POLLIN, 0};
    if (p.in >= 0) fds[iIn = n++] = {p.in, POLLOUT, 0};
    if (pidfd >= 0 && !exited) fds[iPid = n++] = {pidfd, POLLIN, 0};
    fds[iWake = n++] = {st->wakeFd, POLLIN, 0};
    int waitMs = -1;
    if (hasDeadline && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left becomes 0; adding 1 sleeps past the deadline
      // instead of spinning on zero waits. The cap keeps a very long time-out within int.
      waitMs = left < 0 ? 0 : int(std::min<int64_t>(left + 1, 1 << 30));
    }
    if (pidfd < 0 && !exited) {
      // No pidfd: look at the exit now and then.
      waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    }
    int r = poll(fds, nfds_t(n), waitMs);
    if (r < 0 && errno != EINTR) break;
    // Checked after each wake-up, not just when poll times out, so a child that keeps writing
    // cannot put the deadline off.
    if (hasDeadline && !killed && Clock::now() >= deadline) {
      o.timedOut = true;
      killGroup();
    }
    // On a time-out or EINTR no revents are usable; the next round looks at the exit again.
    if (r <= 0) continue;
    if (fds[iWake].revents) {
      uint64_t v;
      // Reading resets the eventfd counter, otherwise every later poll would return at once. The
      // counter also holds a kill requested before this thread first polled.
      [[maybe_unused]] ssize_t k = read(st->wakeFd, &v, sizeof v);
      MutexLock lk(st->mu);
      if (st->killRequested) killGroup();
    }
    if (iPid >= 0 && fds[iPid].revents) exited = true;
    // Any revents will do, since a hang-up without data must still reach read, whose 0 closes our
    // end and lets the loop finish.
    for (auto [idx, fd, isErr] : {std::tuple{iOut, &p.out, false}, std::tuple{iErr, &p.err, true}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t k = read(*fd, buf, sizeof buf);
      if (k > 0) {
        deliver(o, fn, combine, std::string_view(buf, size_t(k)), isErr);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(*fd);
      }
    }
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t k = write(p.in, input.data() + written, input.size() - written);
      if (k > 0) written += size_t(k);
      // Closing after the last byte is what gives the child its end of input. A child that closed
      // its stdin yields EPIPE, which ends the feeding without failing the run.
      if ((k < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size()) closeFd(p.in);
    }
  }
  closeFd(p.in);
  closeFd(p.out);
  closeFd(p.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  // A kill decides the code even when the leader had already exited: if it returned 0 but a
  // grandchild held a pipe until the time-out, the result is still 1.
  o.exitCode = killed ? kKilledExitCode : exitCodeOf(status);
  st->finish(std::move(o));
}

std::string spawnErrorText(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return std::string(winerr::kFileNotFound);
    case EACCES:
    case EPERM:
      return std::string(winerr::kAccessDenied);
    case ENOEXEC:
      return "不是有效的 Win32 应用程序。";
    default:
      return std::strerror(err);
  }
}

// Groups the errno values as spawnErrorText does; change both together so that text and code
// agree.
Errc spawnErrc(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Errc::kNotFound;
    case EACCES:
    case EPERM:
      return Errc::kAccessDenied;
    case ENOEXEC:
      return Errc::kInvalid;
    default:
      return Errc::kOther;
  }
}

}  // namespace

// ---- Process ----

Process::Process() = default;
Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
// Dropping the handle neither kills the child nor waits for it, because the supervising thread
// holds the State. StartDetached depends on this.
Process::~Process() = default;

// 0 also for a command answered by a hook or an in-process tool, as no child exists then.
int Process::Pid() const { return s_ ? s_->pid : 0; }
bool Process::Valid() const { return s_ != nullptr; }

// Only asks for the kill and returns; Wait tells when the process is finished.
void Process::Kill() {
  if (s_) s_->requestKill();
}

Result<Output> Process::Wait(std::stop_token stop) {
  if (!s_) return Fail("进程没有启动", Errc::kInvalid);
  bool canceled = false;
  {
    // Registered before mu is taken, because an already requested stop runs the callback right
    // here and it locks mu itself. On leaving the block the lock goes first, then the callback's
    // destructor waits for a running callback, so canceled is settled when read below.
    std::stop_callback cb(stop, [this, &canceled] {
      {
        MutexLock lk(s_->mu);
        if (!s_->done) canceled = true;
      }
      s_->requestKill();
    });
    MutexLock lk(s_->mu);
    // A cancel does not cut this wait short: it asks for the kill and waits until the process is
    // finished. The command's time-out is enforced by the thread behind the State, not here.
    s_->cv.wait(lk.Native(), [&]() REQUIRES(s_->mu) { return s_->done; });
  }
  if (canceled) return Fail("操作已取消。", Errc::kCanceled);
  MutexLock lk(s_->mu);
  // Returns a copy, so a second Wait gets the same result.
  return s_->result;
}

// ---- starting ----

namespace {

// A finished process built from output known in advance (in-process tools).
std::shared_ptr<Process::State> finishedState(const Command& cmd, const tools::Console& con,
                                              int exitCode, const OutputFn& fn) {
  // The tool has already run on the caller's thread, so callbacks fire before Start returns and
  // the Process is born finished, with pid 0 and no wakeFd.
  auto st = std::make_shared<Process::State>();
  Output o;
  for (auto& [chunk, isErr] : con.chunks) deliver(o, fn, cmd.combineOutput, chunk, isErr);
  o.exitCode = exitCode;
  st->finish(std::move(o));
  return st;
}

// A hook's answer: delivered after its delay, which the time-out and a kill cut short.
std::shared_ptr<Process::State> cannedState(const Command& cmd, HookReply reply, OutputFn fn) {
  auto st = std::make_shared<Process::State>();
  auto run = [st, timeout = cmd.timeout, combine = cmd.combineOutput, reply = std::move(reply),
              fn = std::move(fn)]() mutable {
    auto delay = reply.delay;
    // With a delay of 500 ms and a time-out of 200 ms the wait lasts 200 ms and ends as timed out;
    // a delay equal to the time-out still delivers the answer.
    bool timedOut = timeout.count() > 0 && delay > timeout;
    auto wait = timedOut ? timeout : delay;
    bool killed = false;
    if (wait.count() > 0) {
      MutexLock lk(st->mu);
      killed = clock::WaitFor(st->cv, lk.Native(), wait, {}, [&]() REQUIRES(st->mu) { return st->killRequested; });
    } else {
      MutexLock lk(st->mu);
      killed = st->killRequested;
    }
    Output o;
    if (timedOut || killed) {
      // A kill that arrives during the wait wins over the time-out, and in both cases the canned
      // output is withheld.
      o.timedOut = timedOut && !killed;
      o.exitCode = kKilledExitCode;
    } else {
      deliver(o, fn, combine, reply.out.out, false);
      deliver(o, fn, combine, reply.out.err, true);
      o.exitCode = reply.out.exitCode;
      o.timedOut = reply.out.timedOut;
    }
    st->finish(std::move(o));
  };
  // Without a delay the answer is delivered on the caller's thread before Start returns; otherwise
  // the thread's copy of st keeps the State alive.
  if (reply.delay.count() <= 0) {
    run();
  } else {
    std::thread(std::move(run)).detach();
  }
  return st;
}

Result<std::shared_ptr<Process::State>> spawnChild(const Command& cmd, const std::string& hostProgram,
                                                   OutputFn fn, bool discardOutput) {
  std::string hostDir;
  if (!cmd.dir.empty()) {
    auto d = fs::Resolve(cmd.dir);
    if (!d || !fs::IsDir(cmd.dir)) return Fail(startFailed(cmd.program, winerr::kDirNameInvalid), Errc::kNotFound);
    hostDir = *d;
  }
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* a : {inP, outP, errP}) {
      closeFd(a[0]);
      closeFd(a[1]);
    }
  };
  bool wantInput = !cmd.stdinData.empty();
  if ((wantInput && pipe2(inP, O_CLOEXEC) != 0) ||
      (!discardOutput && pipe2(outP, O_CLOEXEC) != 0) ||
      (!discardOutput && !cmd.combineOutput && pipe2(errP, O_CLOEXEC) != 0)) {
    // Saved first, as the close calls may overwrite errno.
    int e = errno;
    closeAll();
    return Fail(startFailed(cmd.program, std::strerror(e)));
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int e = errno;
    closeAll();
    return Fail(startFailed(cmd.program, std::strerror(e)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (wantInput) {
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (discardOutput) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    // dup2 gives copies without the close-on-exec flag, so 1 and 2 survive the exec while the pipe
    // descriptors themselves do not.
    posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
    posix_spawn_file_actions_adddup2(&fa, cmd.combineOutput ? outP[1] : errP[1], 2);
  }
  if (!hostDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, hostDir.c_str());
  // Nothing else of ours goes along, as a Windows child inherits no handle unasked: a child that
  // outlives us (an uninstaller, winget) must not keep the server's port or our files open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
  // default handlers whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvS;
  argvS.push_back(cmd.program);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  // The pointers refer into argvS, so they are taken once it is complete; a later push_back could
  // move the strings. argv[0] stays the name the command used, not the host path.
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envS = detail::ChildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, hostProgram.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go: while outP[1] is open here, reading outP[0] would
  // never reach end of file.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (rc != 0) {
    closeAll();
    close(wakeFd);
    return Fail(startFailed(cmd.program, spawnErrorText(rc)), spawnErrc(rc));
  }

  auto st = std::make_shared<Process::State>();
  st->pid = pid;
  st->wakeFd = wakeFd;
  // If this fails, pidfd is -1 and superviseChild looks for the exit every 20 ms instead.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  Pipes p{inP[1], outP[0], errP[0]};
  auto start = Clock::now();
  bool hasDeadline = cmd.timeout.count() > 0;
  std::thread(superviseChild, st, p, pidfd, cmd.stdinData, start + cmd.timeout, hasDeadline,
              cmd.combineOutput, std::move(fn))
      .detach();
  return st;
}

// Declared ahead because StartDetached, in another namespace, needs it before its definition.
Result<Process> startImpl(const Command& cmd, OutputFn fn, bool discardOutput);

}  // namespace

// Used by schtasks /Run: the task's program runs on its own, output thrown away, never waited for.
namespace tools {
Status StartDetached(const Command& cmd) {
  auto p = startImpl(cmd, {}, true);
  if (!p) return Fail(p.error());
  return Ok();
}
}  // namespace tools

namespace {

// False also when the file cannot be opened or is shorter than two bytes; the spawn then reports
// its own error. O_NONBLOCK keeps the open from hanging on a FIFO.
bool windowsImage(const std::string& host) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char mz[2] = {};
  ssize_t n = ::read(fd, mz, 2);
  ::close(fd);
  return n == 2 && mz[0] == 'M' && mz[1] == 'Z';
}

// The order matters: hooks come first so that a test can answer even a built-in tool, and
// built-ins come before the lookup so they need no file on disk. discardOutput affects spawned
// children alone.
Result<Process> startImpl(const Command& cmd, OutputFn fn, bool discardOutput) {
  if (auto reply = detail::AskHooks(cmd)) {
    if (reply->startError) return Fail(*reply->startError);
    return Result<Process>(std::in_place, Process(cannedState(cmd, std::move(*reply), std::move(fn))));
  }
  if (isNetsh(cmd.program)) {
    tools::Console con;
    int code = tools::RunNetsh(cmd, con);
    return Result<Process>(std::in_place, Process(finishedState(cmd, con, code, fn)));
  }
  switch (builtinOf(cmd.program)) {
    case Builtin::kPowerShell:
      return Fail(startFailed(cmd.program, "本机没有 Windows PowerShell"), Errc::kNotFound);
    case Builtin::kReg:
    case Builtin::kSchtasks:
    case Builtin::kExplorer:
    case Builtin::kRundll32:
    case Builtin::kNetstat:
    case Builtin::kPing:
    case Builtin::kRobocopy: {
      // Picks the function once. The lambda's return type is deduced, so all these tools must
      // share one signature; default can only be kRundll32 here.
      auto run = [b = builtinOf(cmd.program)] {
        switch (b) {
          case Builtin::kReg: return tools::RunReg;
          case Builtin::kSchtasks: return tools::RunSchtasks;
          case Builtin::kExplorer: return tools::RunExplorer;
          case Builtin::kNetstat: return tools::RunNetstat;
          case Builtin::kPing: return tools::RunPing;
          case Builtin::kRobocopy: return tools::RunRobocopy;
          default: return tools::RunRundll32;
        }
      }();
      tools::Console con;
      int code = run(cmd, con);
      return Result<Process>(std::in_place, Process(finishedState(cmd, con, code, fn)));
    }
    case Builtin::kNone:
      break;
  }
  auto win = detail::Locate(cmd.program, cmd.dir);
  if (!win) return Fail(startFailed(cmd.program, winerr::kFileNotFound), Errc::kNotFound);
  auto host = fs::Resolve(*win);
  if (!host) return Fail(startFailed(cmd.program, winerr::kFileNotFound), Errc::kNotFound);
  // A Windows image (a downloaded installer above all) never runs here, whatever the host's
  // binary handlers would make of it.
  if (windowsImage(*host)) return Fail(startFailed(cmd.program, "这台机器不能运行 Windows 程序"), Errc::kInvalid);
  auto st = spawnChild(cmd, *host, std::move(fn), discardOutput);
  if (!st) return Fail(st.error());
  return Result<Process>(std::in_place, Process(std::move(*st)));
}

}  // namespace

Result<Process> Start(const Command& cmd, OutputFn onOutput) {
  return startImpl(cmd, std::move(onOutput), false);
}

// Passes no callback, so all output is collected in the returned Output. A non-zero exit code is
// still a successful Result.
Result<Output> Run(const Command& cmd, std::stop_token stop) {
  auto p = Start(cmd);
  if (!p) return Fail(p.error());
  return p->Wait(std::move(stop));
}

std::string ExitText(const Output& o) {
  if (o.exitCode == 0) return "";
  return fmt::format("exit status {}", o.exitCode);
}

}  // namespace veltrane::platform::exec

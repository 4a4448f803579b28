/*
 * Gets text out of child processes, through popen for a shell command and through fork and a pipe
 * for a function, and runs a child that only burns CPU time.
 */
#include "testing/host_tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdio>

namespace veltrane::testing {

std::string HostOutput(const std::string& cmdline) {
  std::string out;
  FILE* f = ::popen(cmdline.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::optional<std::string> AsNobody(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "cannot drop rights";
    // Groups and gid go first: after setuid the process no longer has the right to change them. If
    // a step fails, fn does not run.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = fn();
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more text than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

BusyChild::BusyChild() : pid_(::fork()) {
  if (pid_ == 0) {
    // The volatile asm keeps the compiler from dropping the empty loop.
    for (;;) asm volatile("");
  }
}

BusyChild::~BusyChild() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace veltrane::testing

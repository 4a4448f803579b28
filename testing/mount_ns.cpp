/*
 * Runs a function in a forked child with its own mount table and brings its text back through a
 * pipe. Failures travel as text too, so an empty string means success throughout.
 */
#include "testing/mount_ns.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::testing {

std::string InMountNamespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The new namespace starts as a copy whose mounts may still pass changes on to the host's, so
    // everything below / is made private before body runs.
    if (::unshare(CLONE_NEWNS) != 0) {
      out = std::string("a mount namespace needs root: unshare: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    } else {
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashes may have written nothing, which would read as a pass; the added note
  // makes the result non-empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (the child did not end normally)";
  return got;
}

std::string BindMount(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) return {};
  return "mount --bind " + from + " " + to + ": " + std::strerror(errno);
}

}  // namespace veltrane::testing

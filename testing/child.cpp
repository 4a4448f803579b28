#include "testing/child.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::testing {

namespace {

// Only async-signal-safe calls between fork and _exit: the test runs threads.
[[noreturn]] void childMain(const Child::Options& o, int ready) {
  if (!o.mapFile.empty()) {
    int fd = ::open(o.mapFile.c_str(), (o.mapShared ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) ::_exit(3);
    auto* p = static_cast<volatile const char*>(::mmap(nullptr, static_cast<size_t>(st.st_size),
                                                       o.mapShared ? PROT_READ | PROT_WRITE : PROT_READ,
                                                       o.mapShared ? MAP_SHARED : MAP_PRIVATE, fd, 0));
    if (p == MAP_FAILED) ::_exit(4);
    long page = ::sysconf(_SC_PAGESIZE);
    char sum = 0;
    for (off_t i = 0; i < st.st_size; i += page) sum = static_cast<char>(sum + p[i]);
    (void)sum;
    ::close(fd);  // only the mapping holds the file
  }
  if (!o.workIn.empty() && ::chdir(o.workIn.c_str()) != 0) ::_exit(6);
  if (!o.holdFile.empty()) {
    int fd = ::open(o.holdFile.c_str(), o.readOnly ? O_RDONLY : O_RDWR | O_APPEND);
    if (fd < 0) ::_exit(7);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (o.lock && ::fcntl(fd, F_SETLK, &l) != 0) ::_exit(8);
  }
  if (!o.exec.empty()) {
    // The program reports readiness by inheriting the pipe's write end open until exec closes it.
    char* argv[] = {const_cast<char*>(o.exec.c_str()), const_cast<char*>("1000000"), nullptr};
    ::execv(o.exec.c_str(), argv);
    ::_exit(5);
  }
  char c = 1;
  (void)!::write(ready, &c, 1);
  ::close(ready);
  for (;;) ::pause();
}

}  // namespace

Child::Child(const Options& o) {
  int p[2], q[2];  // ready byte; the orphan's pid from the middle process
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  if (::pipe2(q, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::close(q[0]);
    if (!o.orphan) childMain(o, p[1]);
    pid_t inner = ::fork();
    if (inner == 0) childMain(o, p[1]);
    (void)!::write(q[1], &inner, sizeof inner);
    ::_exit(0);
  }
  ::close(p[1]);
  ::close(q[1]);
  pid_ = pid;
  if (o.orphan) {
    pid_t inner = -1;
    if (::read(q[0], &inner, sizeof inner) != sizeof inner) inner = -1;
    ::waitpid(pid, nullptr, 0);
    pid_ = inner;
    ours_ = false;
    // Whoever adopts it reaps it when it ends, and its pid may then name another process: it is
    // signalled and watched through a descriptor that names this process alone.
    if (inner > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, inner, 0));
  }
  ::close(q[0]);
  char c;
  // With exec the pipe closes at exec (close-on-exec): end of file is the ready signal.
  while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
}

Child::~Child() { Reap(); }

void Child::Reap() {
  if (pid_ <= 0) return;
  if (ours_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    pollfd p{pidfd_, POLLIN, 0};
    (void)::poll(&p, 1, 2000);  // readable once it has ended
    ::close(pidfd_);
    pidfd_ = -1;
  }
  pid_ = -1;
}

bool Child::Alive() const {
  if (pid_ <= 0) return false;
  if (!ours_) {
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ >= 0 && ::poll(&p, 1, 0) == 0;
  }
  return ::kill(pid_, 0) == 0 && ProcState(pid_) != 'Z';
}

int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream v(line.substr(field.size() + 1));
    int64_t kb = -1;
    v >> kb;
    return kb;
  }
  return -1;
}

char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = s.rfind(')');
  if (at == std::string::npos || at + 2 >= s.size()) return '?';
  return s[at + 2];
}

char AwaitState(pid_t pid, char want, bool is) {
  char st = ProcState(pid);
  for (int i = 0; i < 500 && (st == want) != is; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = ProcState(pid);
  }
  return st;
}

}  // namespace veltrane::testing

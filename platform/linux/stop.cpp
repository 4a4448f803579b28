#include "platform/stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::platform::stop {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's only act is a write, the one way out of a handler that is async-signal-safe.
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe already holds a wake-up.
  (void)!::write(wakeWrite, &b, 1);
  errno = saved;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void Catch() {
  if (wakeWrite >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wakeRead = fds[0];
  wakeWrite = fds[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sa.sa_mask = stopSet();  // one handler at a time on a thread
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) {
    struct sigaction old{};
    if (s == SIGHUP && ::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    (void)::sigaction(s, &sa, nullptr);
  }
}

int Wait() {
  sigset_t set = stopSet();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = wakeRead < 0 ? -1 : ::read(wakeRead, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    // No pipe (Catch failed or was not called): the signal is then only to be waited for.
    int sig = 0;
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace veltrane::platform::stop

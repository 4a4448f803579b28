#include "platform/stop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace veltrane::platform::stop {
namespace {

enum class To { kForeignThread, kProcess, kWaiter };

// In a fresh copy of the test: a thread with no signal blocked, standing for a library's thread
// started before main; then the program's own set-up (termination signals blocked, Catch); then
// the signal sent where the case says. Exit 0 is the clean path taken with the signal's number;
// death by the signal (or by the alarm, when the signal was lost) is the fault.
[[noreturn]] void scenario(int sig, To to, bool ignoredByParent) {
  ::alarm(60);  // a lost signal fails the case instead of hanging the suite
  if (ignoredByParent) ::signal(sig, SIG_IGN);
  std::atomic<pid_t> foreign{0};
  std::thread([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    foreign = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) ::pause();
  }).detach();
  while (foreign == 0) std::this_thread::yield();
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Catch();
  pid_t self = ::getpid();
  switch (to) {
    case To::kForeignThread: ::syscall(SYS_tgkill, self, foreign.load(), sig); break;
    case To::kProcess: ::kill(self, sig); break;
    case To::kWaiter: ::syscall(SYS_tgkill, self, static_cast<pid_t>(::syscall(SYS_gettid)), sig); break;
  }
  ::_exit(Wait() == sig ? 0 : 1);
}

TEST(StopDeathTest, TheCleanPathRunsWhicheverThreadGetsTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int sig;
    To to;
    bool ignoredByParent;
  };
  const Case cases[] = {
      {"terminate, at a thread with nothing blocked", SIGTERM, To::kForeignThread, false},
      {"interrupt, at a thread with nothing blocked", SIGINT, To::kForeignThread, false},
      {"hang-up, at a thread with nothing blocked", SIGHUP, To::kForeignThread, false},
      {"terminate, to the process", SIGTERM, To::kProcess, false},
      {"terminate, pending at the waiter before it waits", SIGTERM, To::kWaiter, false},
      {"interrupt a script's background copy ignores", SIGINT, To::kForeignThread, true},
      {"interrupt a script's background copy ignores, to the process", SIGINT, To::kProcess, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(scenario(c.sig, c.to, c.ignoredByParent), ::testing::ExitedWithCode(0), "");
  }
}

// nohup's ignored hang-up is kept: the signal neither ends the program nor starts its close.
TEST(StopDeathTest, AHangUpTheParentIgnoresStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        Catch();
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        ::_exit(Wait() == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane::platform::stop

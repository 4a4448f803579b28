// Actions reach only the user's own processes, and never one the session stands on.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "internal/memory/memory.h"
#include "platform/fence.h"
#include "platform/proc.h"
#include "platform/proc_guard.h"
#include "testing/fake_proc.h"
#include "testing/wait.h"

namespace veltrane::memory {
namespace {

// A process of another user, started by the test and ended by it.
class Foreign {
 public:
  explicit Foreign(uid_t uid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Groups and gid go first, because after setuid the child no longer has the right to change
      // them. If a step or the exec fails, the child leaves by _exit, which skips the exit
      // handlers and buffers it inherited from the test.
      if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  ~Foreign() {
    // The check matters when fork failed: kill with pid -1 would signal every process the caller
    // may signal. The waitpid then reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int32_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(OtherUsers, ListedNotActionableAndLeftAlone) {
  if (!platform::fence::On()) FAIL() << "run through ctest, which sets VELTRANE_FENCE";
  ASSERT_EQ(::getuid(), 0u) << "needs root to start a process as another user";
  Foreign other(4321);
  ASSERT_GT(other.pid(), 0);
  // Just after the fork the child is still root and still runs the test binary. Both uid and name
  // must have changed before the checks below mean anything.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto p = platform::proc::Get(other.pid(), platform::proc::kOwner | platform::proc::kImage);
        return p && p->uid == 4321 && p->name == "sleep";
      },
      std::chrono::seconds(10)))
      << "the other user's process never started";
  // The limit is far above any likely process count, because ListProcs keeps only the largest rows
  // and a sleeping process is small. Listing also records the start time, so the actions below
  // can't be failing merely because the pid was never listed.
  auto list = ListProcs(1 << 20);
  auto row = std::find_if(list.begin(), list.end(), [&](const ProcUse& u) { return u.pid == other.pid(); });
  ASSERT_NE(row, list.end());
  EXPECT_TRUE(row->critical);
  EXPECT_EQ(row->reason, "其他用户的进程");

  // The calls run from top to bottom while the array is built, before any result is checked.
  // Resume is refused like the rest, so the owner rule covers undoing as well as doing.
  struct Act {
    const char* what;
    Status st;
  } acts[] = {
      {"end", KillProcess(other.pid())},
      {"suspend", SuspendProcess(other.pid(), true)},
      {"resume", SuspendProcess(other.pid(), false)},
      {"trim", TrimWorkSet(other.pid())},
  };
  for (const auto& a : acts) {
    ASSERT_FALSE(a.st) << a.what;
    EXPECT_EQ(a.st.error().code(), Errc::kAccessDenied) << a.what;
    // Each action has its own prefix, such as 拒绝结束 or 拒绝释放, so only the shared ending is compared.
    EXPECT_TRUE(a.st.error().text().ends_with("：其他用户的进程")) << a.what << ": " << a.st.error().text();
  }
  std::vector<int32_t> pids = {other.pid()};
  // Batches have no overall error: a refusal shows as an item with ok false. SuspendMany comes
  // last with no resume after it, so a stop that got through would still show in the state read
  // below.
  for (const Result& r : {KillMany(pids), TrimMany(pids), SuspendMany(pids, true)}) {
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_FALSE(r.items[0].ok) << r.items[0].msg;
  }
  EXPECT_EQ(::kill(other.pid(), 0), 0) << "the other user's process was ended";
  auto after = platform::proc::Get(other.pid(), platform::proc::kState);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->stopped) << "the other user's process was suspended";
}

// Sets environment variables for the life of the object.
class Env {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied because setenv may invalidate the pointer getenv returned. The name
    // is kept as a bare pointer, so it must outlive this object; the literals used here do.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() {
    // Newest first, so a name set twice ends with its original value: after A is changed to B and
    // then C, B is restored first and A last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // nullopt means the variable did not exist and must be unset again, which differs from an empty
  // value.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A desktop session as the fake process table shows it: whatever their names, the processes the
// session stands on are marked and refused, so the page's smart pick (the largest rows that are
// not critical) can never choose one, however much memory they hold.
TEST(HostCritical, SmartPickNeverChoosesWhatTheSessionStandsOn) {
  Env env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  // These values have to agree with the socket table below: display 7 belongs to the socket X7,
  // and the bus address carries a guid part after the path that must not spoil the match.
  env.Set("DISPLAY", ":7.0");
  env.Set("WAYLAND_DISPLAY", "wayland-1");
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus,guid=1");
  testing::FakeProc t;
  // The inode column ties a socket path to its holder: a row further down that lists 101 holds the
  // X7 socket. Inode 108 has no path and so says nothing about a role, and 107 is an ordinary
  // program's socket.
  t.Write("net/unix",
          "Num       RefCount Protocol Flags    Type St Inode Path\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 101 /tmp/.X11-unix/X7\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 102 /run/user/1000/wayland-1\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 103 /run/user/1000/bus\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 104 /run/user/1000/systemd/private\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 105 /run/user/1000/pipewire-0\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 106 /run/user/1000/pulse/native\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 107 /run/user/1000/app.sock\n"
          "0000000000000000: 00000003 00000000 00000000 0001 03 108\n");
  // The test's real pid is used, since the program recognises itself and its ancestors by it. In
  // the table 600 is its parent and 601 its parent's parent.
  const int32_t self = platform::proc::CurrentPid();
  const uint64_t huge = 1u << 20;  // pages: far above the ordinary rows
  struct Row {
    int32_t pid, ppid, session;
    std::string exe;
    std::vector<uint64_t> sockets;
    std::string want;  // the reason shown; "" for an ordinary process
  } rows[] = {
      {1, 0, 1, "/usr/lib/systemd/systemd", {}, "系统初始进程"},
      {500, 1, 500, "/usr/lib/xorg/Xorg", {101, 108}, "显示服务"},
      {501, 503, 501, "/usr/bin/mutter", {102}, "窗口合成器"},
      {502, 503, 502, "/usr/bin/dbus-daemon", {103}, "会话总线"},
      {503, 1, 503, "/usr/lib/systemd/systemd", {104}, "用户服务管理器"},
      {504, 503, 504, "/usr/bin/pipewire", {105}, "声音服务"},
      {505, 503, 505, "/usr/bin/pulseaudio", {106}, "声音服务"},
      {601, 1, 601, "/usr/bin/login", {}, "登录会话的首进程"},
      {600, 601, 601, "/usr/bin/bash", {}, "本程序的上级进程"},
      {self, 600, 601, "/usr/bin/veltrane-test", {}, "本程序自身"},
      {700, 600, 601, "/usr/bin/editor", {107}, ""},
      {701, 600, 601, "/usr/bin/browser", {}, ""},
  };
  for (const auto& r : rows) {
    // Protected rows get 1048576 pages and ordinary ones 10, so a choice by size alone would take
    // the protected ones first.
    uint64_t rss = r.want.empty() ? 10 : huge;
    t.Add({.pid = r.pid, .ppid = r.ppid, .exe = r.exe, .rssPages = rss, .session = r.session, .sockets = r.sockets});
  }
  t.Add({.pid = 2, .ppid = 0, .rssPages = huge, .comm = "kthreadd", .kernelThread = true});
  t.Add({.pid = 40, .ppid = 2, .rssPages = huge, .comm = "kworker/0:1", .kernelThread = true});

  std::vector<platform::proc::Process> table;
  // Asks HostCritical directly with a table of three, apart from the list: pid 1, the kernel
  // thread parent, and a worker below it.
  for (int32_t pid : {1, 2, 40}) table.push_back(platform::proc::Get(pid, platform::proc::kOwner).value());
  auto facts = platform::proc::HostCritical(table);
  EXPECT_EQ(facts[1], "系统初始进程");
  EXPECT_EQ(facts[2], "系统内核线程");
  EXPECT_EQ(facts[40], "系统内核线程");

  auto list = ListProcs(100);
  std::map<int32_t, ProcUse> byPid;
  for (const auto& u : list) byPid[u.pid] = u;
  for (const auto& r : rows) {
    ASSERT_TRUE(byPid.contains(r.pid)) << r.exe;
    const ProcUse& u = byPid[r.pid];
    // The editor and the browser share parent 600 and session 601 with the program, yet must stay
    // ordinary: being in the same session is not enough to be protected.
    EXPECT_EQ(u.critical, !r.want.empty()) << r.exe;
    EXPECT_EQ(u.reason, r.want) << r.exe;
  }
  // The page's pick: the largest rows that are not critical.
  std::vector<int32_t> picked;
  for (const auto& u : list) {
    if (!u.critical) picked.push_back(u.pid);
  }
  EXPECT_EQ(picked, (std::vector<int32_t>{700, 701}));
  // And the actions refuse them before anything is opened.
  for (const auto& r : rows) {
    // The program's own row is left out, as a kill that got through there would end the test run
    // itself.
    if (r.want.empty() || r.pid == self) continue;
    auto st = KillProcess(r.pid);
    ASSERT_FALSE(st) << r.exe;
    EXPECT_EQ(st.error().text(), "拒绝结束：" + r.want) << r.exe;
  }
  // Trimming skips them, in the batch and in the task, and counts none as failed.
  std::vector<int32_t> critical;
  for (const auto& r : rows) {
    if (!r.want.empty() && r.pid != self) critical.push_back(r.pid);
  }
  Result batch = TrimMany(critical);
  std::optional<TrimTask> task;
  std::string id = StartTrim(critical);
  // StartTrim works in the background, so its progress is polled. Each poll stores a copy in task,
  // and the last one, with done set, is what the checks below read.
  ASSERT_TRUE(testing::WaitUntil([&] { return (task = TrimProgress(id)) && task->done; }, std::chrono::seconds(10)));
  // Ten rows carry a reason and the program's own is left out, so nine are expected here.
  EXPECT_EQ(task->skipped, int(critical.size()));
  EXPECT_EQ(task->failed, 0);
  for (const auto* items : {&batch.items, &task->items}) {
    ASSERT_EQ(items->size(), critical.size());
    // Both results keep the order of the pids passed in, so item i belongs to critical[i].
    for (size_t i = 0; i < critical.size(); ++i) {
      const auto& row = *std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return r.pid == critical[i]; });
      EXPECT_FALSE((*items)[i].ok) << row.exe;
      EXPECT_EQ((*items)[i].msg, "跳过：" + row.want) << row.exe;
    }
  }
}

}  // namespace
}  // namespace veltrane::memory

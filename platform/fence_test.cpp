/*
 * Tests that the fence refuses actions on processes outside its root and sends machine-wide writes
 * elsewhere, then runs process actions on real children. A fence test asks about a pid or path and
 * expects the refusal before anything is touched. An action test opens a handle by pid and start
 * time, acts through it and watches the child's state. The fence variables belong to the whole
 * process, so a change to one reaches every later check until it is put back.
 */
#include "platform/fence.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/linux/procfs.h"
#include "platform/proc.h"
#include "testing/child.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::platform {
namespace {

// Sets VELTRANE_FENCE for one test and puts the old value back.
struct FenceVar {
  std::string old;
  // Keeps an unset variable apart from one set to an empty text, so the destructor can unset the
  // first and restore the second.
  bool had;
  explicit FenceVar(const std::string& v) : had(std::getenv("VELTRANE_FENCE")) {
    // Copied before setenv, which may overwrite or free the text getenv points to.
    if (had) old = std::getenv("VELTRANE_FENCE");
    ::setenv("VELTRANE_FENCE", v.c_str(), 1);
  }
  ~FenceVar() {
    if (had) ::setenv("VELTRANE_FENCE", old.c_str(), 1);
    else ::unsetenv("VELTRANE_FENCE");
  }
};

TEST(Fence, OnInEveryTestRootedHere) {
  ASSERT_TRUE(fence::On()) << "tests run with the fence on";
  EXPECT_EQ(fence::Root(), ::getpid());
}

TEST(Fence, ReachesOnlyWhatTheTestStarted) {
  testing::Child child;
  testing::Child outsider(testing::Child::Orphan());
  // A pid of 1 or below would be refused by the always-rule, and the outsider row would pass
  // without testing the root.
  ASSERT_GT(outsider.pid(), 1);
  struct Case {
    const char* what;
    int32_t pid;
    bool allowed;
  };
  const Case cases[] = {
      {"pid 0", 0, false},
      {"init", 1, false},
      {"this process", static_cast<int32_t>(::getpid()), false},
      {"the test's parent", static_cast<int32_t>(::getppid()), false},
      {"a process the test did not start", outsider.pid(), false},
      {"the test's child", child.pid(), true},
  };
  for (const auto& c : cases) {
    auto st = fence::CheckProcess(c.pid);
    EXPECT_EQ(st.has_value(), c.allowed) << c.what;
    if (!st) {
      EXPECT_TRUE(st.error().Is(Errc::kAccessDenied)) << c.what;
    }
    // Opening for an action is refused the same way, and nothing is signalled.
    auto h = proc::Open(c.pid, Time());
    EXPECT_EQ(h.has_value(), c.allowed) << c.what;
    if (h) continue;
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. Pid 0 would mean
    // this process's own group, and pid 1 may answer EPERM to an ordinary user, so both are left
    // out.
    if (c.pid > 1) EXPECT_EQ(::kill(c.pid, 0), 0) << c.what << " still runs";
    if (c.pid > 0) {
      EXPECT_TRUE(h.error().Is(Errc::kAccessDenied)) << c.what << ": " << h.error().text();
    }
  }
  // A root named by pid: only its descendants, not this process's other children.
  FenceVar v(std::to_string(outsider.pid()));
  // The fence has already answered with this process as root, so Root must follow the variable as
  // it is now.
  EXPECT_EQ(fence::Root(), outsider.pid());
  EXPECT_FALSE(fence::CheckProcess(child.pid()));
  // The root itself is no descendant of its own and is refused too.
  EXPECT_FALSE(fence::CheckProcess(outsider.pid()));
  EXPECT_TRUE(outsider.Alive());
  EXPECT_TRUE(child.Alive());
}

TEST(Fence, MachineWideFilesGoBelowTheStateFolder) {
  testing::FakeMachine m;
  m.Apply();
  const std::string target = "/proc/sys/vm/drop_caches";
  std::string before = file::Read(target).value_or("");
  ASSERT_TRUE(fence::WriteHostFile(target, "1"));
  EXPECT_EQ(fence::Redirected(target), m.StateDir() + "/fence/proc/sys/vm/drop_caches");
  EXPECT_EQ(file::Read(fence::Redirected(target)).value_or(""), "1");
  // A path that climbs out is refused, not redirected somewhere else.
  auto up = fence::WriteHostFile("/proc/sys/../../etc/x", "1");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(Errc::kAccessDenied));
  auto other = fence::CheckHostChange("DNS 服务器");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "测试隔离：不更改本机的系统设置（DNS 服务器）");
  // Either variable turns the fence on by itself, so "0" here is not enough and the net variable
  // has to go as well.
  FenceVar off("0");
  ::unsetenv("VELTRANE_NET_FENCE");
  EXPECT_FALSE(fence::On());
  EXPECT_TRUE(fence::CheckHostChange("DNS 服务器"));
  // Off, the always-rules still hold.
  EXPECT_FALSE(fence::CheckProcess(1));
  EXPECT_FALSE(fence::CheckProcess(static_cast<int32_t>(::getppid())));
  ::setenv("VELTRANE_NET_FENCE", "1", 1);
}

TEST(ProcActions, SuspendResumeAndEnd) {
  testing::Child c;
  auto row = proc::Get(c.pid(), proc::kTimes);
  ASSERT_TRUE(row);
  auto h = proc::Open(c.pid(), row->start);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(proc::SuspendResume(*h, true), 0u);
  EXPECT_EQ(testing::AwaitState(c.pid(), 'T'), 'T');
  EXPECT_TRUE(proc::Get(c.pid(), proc::kState)->stopped);
  EXPECT_EQ(proc::SuspendResume(*h, false), 0u);
  // Any state but 'T' will do, since a resumed child may be running or sleeping.
  EXPECT_NE(testing::AwaitState(c.pid(), 'T', false), 'T');
  ASSERT_TRUE(proc::Terminate(*h));
  EXPECT_EQ(testing::AwaitState(c.pid(), 'Z'), 'Z');
  // Until it is reaped the ended child stays a zombie and keeps its pid. From here on the pid is
  // free for another process, which the old handle must not reach.
  c.Reap();
  // The handle outlives its process: the pid is never hit again.
  EXPECT_EQ(proc::SuspendResume(*h, true), 0xC000010Au);
  EXPECT_FALSE(proc::Terminate(*h));
}

TEST(ProcActions, AnotherStartTimeIsAnotherProcess) {
  testing::Child c;
  auto row = proc::Get(c.pid(), proc::kTimes);
  ASSERT_TRUE(row);
  auto h = proc::Open(c.pid(), row->start.Add(std::chrono::seconds(1)));
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(Errc::kNotFound));
  EXPECT_EQ(h.error().text(), "进程已变化，请刷新列表");
  EXPECT_TRUE(c.Alive());
  pid_t gone = c.pid();
  c.Reap();
  // An empty Time accepts whatever start time the pid has, as the page-out test relies on. This
  // still fails, because after Reap no process is left there.
  auto g = proc::Open(gone, Time());
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(Errc::kNotFound));
}

TEST(ProcActions, PageOutLowersTheMappedFile) {
  testing::TempDir dir("veltrane-map");
  std::string path = dir.Join("data.bin");
  ASSERT_TRUE(file::WriteAtomic(path, std::string(16 << 20, 'x')));
  testing::Child c(testing::Child::MapFile(path));
  int64_t before = testing::StatusKiB(c.pid(), "RssFile");
  ASSERT_GE(before, 16 << 10) << "the child holds the file";
  auto h = proc::Open(c.pid(), Time());
  ASSERT_TRUE(h);
  ASSERT_TRUE(proc::EmptyWorkingSet(*h));
  int64_t after = testing::StatusKiB(c.pid(), "RssFile");
  // The file is 16 MiB, or 16384 kB, and at least half of that must leave memory: from 17000 kB
  // the count has to fall below 8808 kB.
  EXPECT_LT(after, before - (8 << 10)) << before << " kB → " << after << " kB";
  EXPECT_TRUE(c.Alive());
}

TEST(ProcMaps, PageOutRanges) {
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 123 /usr/bin/x\n"
      "55d0c0001000-55d0c0002000 ---p 00000000 00:00 0 \n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
      "7ffd00100000-7ffd00102000 r--p 00000000 00:00 0                          [vvar]\n"
      "7ffd00102000-7ffd00104000 r-xp 00000000 00:00 0                          [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 [anon:arena]\n"
      "00001000-00000fff rw-p 00000000 00:00 0\n"
      "garbage line\n"
      "5000-6000 rw-p 00000000 00:00 0 /path with spaces/lib.so";
  auto r = procfs::PageOutRanges(maps);
  // Left out are the range without any access (---p), the kernel's [vvar], [vdso] and [vsyscall],
  // the range that ends before it starts (0x1000 to 0xfff) and the line that does not parse. The
  // stack, a named anonymous range and a path with spaces stay, as does a last line without a
  // newline. The order is that of the text, not of the addresses, so 0x5000 comes last.
  std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0x55d0c0000000, 0x55d0c0001000}, {0x7ffd00000000, 0x7ffd00021000}, {0x7f0000000000, 0x7f0000001000},
      {0x5000, 0x6000}};
  EXPECT_EQ(r, want);
}

}  // namespace
}  // namespace veltrane::platform

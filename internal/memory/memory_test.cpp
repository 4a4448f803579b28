/*
 * Exercises the memory tools against real child processes, and against a fake machine for the
 * system-wide figures. A typical test starts a child, lists every process so that the child is on
 * record, runs an action, and then reads the outcome both from the returned message and from the
 * process state. Listing has to come before the action, since a pid that is not on record with its
 * current start time is refused. Scoped replacements of the foreground owner and of the resident
 * total make values predictable that other processes would otherwise move.
 */
#include "internal/memory/memory.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/fence.h"
#include "platform/proc.h"
#include "testing/child.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::memory {
namespace {

// Shared start of the refusals for a process that cannot be opened. The text after it tells a
// changed process from one stopped by the fence.
constexpr std::string_view kOpenFailed = "打开进程失败（可能权限不足）：";

// Every process of the machine, so each child of the test is one a list handed out.
std::vector<ProcUse> listAll() { return ListProcs(1 << 20); }

// The pointer leads into l, so it is valid only while that vector lives; on a temporary list it
// may be used within the same expression only. A pid that is not listed gives nullptr.
const ProcUse* find(const std::vector<ProcUse>& l, int32_t pid) {
  auto it = std::find_if(l.begin(), l.end(), [&](const ProcUse& p) { return p.pid == pid; });
  return it == l.end() ? nullptr : &*it;
}

// Polls for up to ten seconds and keeps the copy in which done was first seen. A timeout is
// recorded as a non-fatal failure and gives an empty task, so callers assert the number of items
// before indexing them.
TrimTask awaitTrim(const std::string& id) {
  TrimTask done;
  if (testing::WaitUntil(
          [&] {
            auto t = TrimProgress(id);
            if (t && t->done) done = *t;
            return t && t->done;
          },
          std::chrono::seconds(10)))
    return done;
  ADD_FAILURE() << "trim task did not end";
  return {};
}

// A process is protected by its whole image name, in any case, and this program by its prefix.
TEST(Critical, ByWholeNameInAnyCase) {
  struct Case {
    std::string name;
    std::string reason;
    bool prot;
  };
  // The rows after "veltraneX" are near misses: no extension, an extra suffix, a leading space,
  // the program's name not at the start, an ordinary program and the empty name all stay
  // unprotected.
  const Case cases[] = {
      {"System", "系统内核进程", true},
      {"Memory Compression", "内存压缩", true},
      {"Idle", "系统空闲进程", true},
      {"SVCHOST.EXE", "系统服务宿主（牵连多个服务）", true},
      {"MsMpEng.exe", "Defender 反病毒引擎", true},
      {"Explorer.EXE", "资源管理器（桌面/任务栏）", true},
      {"Feishu.exe", "飞书（正在使用）", true},
      {"Lark.exe", "飞书（正在使用）", true},
      {"ctfmon.exe", "输入法/文本服务", true},
      {"VELTRANE-helper.exe", "本程序自身", true},
      {"veltraneX", "本程序自身", true},
      {"svchost", "", false},
      {"svchost.exe.bak", "", false},
      {" svchost.exe", "", false},
      {"myveltrane.exe", "", false},
      {"notepad.exe", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [reason, prot] = criticalReason(c.name);
    EXPECT_EQ(prot, c.prot) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// A child of the test under a protected name.
struct Protected : ::testing::Test {
  // Declared before exe, whose initializer uses it; members are initialized in declaration order.
  testing::TempDir dir{"veltrane-mem"};
  std::string exe = dir.Join("SVCHOST.EXE");
  // The protected name comes from the file name alone; the program behind it is an ordinary sleep.
  void SetUp() override { std::filesystem::copy_file("/bin/sleep", exe); }
};

TEST_F(Protected, RefusedForEveryActionWhateverTheCase) {
  testing::Child c(testing::Child::Exec(exe));
  auto l = listAll();
  const ProcUse* row = find(l, c.pid());
  ASSERT_TRUE(row) << "the child is listed";
  EXPECT_TRUE(row->critical);
  EXPECT_EQ(row->reason, "系统服务宿主（牵连多个服务）");
  const std::string reason = "系统服务宿主（牵连多个服务）";
  EXPECT_EQ(KillMany({c.pid()}).items[0].msg, "拒绝结束：" + reason);
  EXPECT_EQ(TrimMany({c.pid()}).items[0].msg, "跳过：" + reason);
  EXPECT_EQ(SuspendMany({c.pid()}, true).items[0].msg, "拒绝挂起：" + reason);
  // Resuming is refused too, with the same wording as suspending.
  EXPECT_EQ(SuspendMany({c.pid()}, false).items[0].msg, "拒绝挂起：" + reason);
  EXPECT_TRUE(c.Alive());
  EXPECT_NE(testing::ProcState(c.pid()), 'T');
  // For POSIX kill, 0 and negative numbers address process groups, so they must be turned down as
  // invalid before any signal is sent.
  Result r = KillMany({0, -3});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].msg, "pid 无效");
  EXPECT_EQ(r.items[1].msg, "pid 无效");
  // The drop is the whole machine's resident total, which other processes move.
  EXPECT_EQ(r.message, fmt::format("处理 2 个进程，成功 0 个，进程总占用下降 {} MB", r.freedMB));
  EXPECT_GE(r.freedMB, 0);
}

TEST(Actions, SuspendShowsInTheListAndInPs) {
  testing::Child c;
  // The returned rows are not needed here; the call puts the child on record, without which the
  // suspend would be refused.
  listAll();
  Result r = SuspendMany({c.pid()}, true);
  ASSERT_TRUE(r.items[0].ok) << r.items[0].msg;
  EXPECT_EQ(r.items[0].msg, "已挂起");
  EXPECT_EQ(r.message, "挂起 1 个进程，成功 1 个");
  EXPECT_EQ(r.freedMB, 0);
  EXPECT_EQ(testing::AwaitState(c.pid(), 'T'), 'T');
  // Asks ps as a second source beside the list. Only the first letter is compared, because ps may
  // append flags to the state.
  EXPECT_EQ(text::TrimSpace(testing::HostOutput(fmt::format("ps -o stat= -p {}", c.pid()))).substr(0, 1), "T");
  auto l = listAll();
  ASSERT_TRUE(find(l, c.pid()));
  EXPECT_TRUE(find(l, c.pid())->suspended);
  r = SuspendMany({c.pid()}, false);
  ASSERT_TRUE(r.items[0].ok) << r.items[0].msg;
  EXPECT_EQ(r.items[0].msg, "已恢复");
  EXPECT_NE(testing::AwaitState(c.pid(), 'T', false), 'T');
  EXPECT_FALSE(find(listAll(), c.pid())->suspended);
}

TEST(Actions, OnlyTheListedProcessWithItsStartTime) {
  testing::Child changed;
  testing::Child unlisted_later;
  listAll();
  auto row = platform::proc::Get(changed.pid(), platform::proc::kTimes);
  ASSERT_TRUE(row);
  // Two seconds off the real start time makes the record look like that of an earlier process
  // which had the same pid.
  detail::SetListedStartForTest(changed.pid(), row->start.Add(std::chrono::seconds(2)));
  testing::Child never;  // started after the list
  const std::string refused = std::string(kOpenFailed) + "进程已变化，请刷新列表";
  // A changed start time and a missing record lead to the same refusal in all three batch actions.
  for (pid_t pid : {changed.pid(), never.pid()}) {
    EXPECT_EQ(KillMany({pid}).items[0].msg, refused) << pid;
    EXPECT_EQ(TrimMany({pid}).items[0].msg, refused) << pid;
    EXPECT_EQ(SuspendMany({pid}, true).items[0].msg, refused) << pid;
  }
  EXPECT_TRUE(changed.Alive());
  EXPECT_TRUE(never.Alive());
  EXPECT_NE(testing::ProcState(changed.pid()), 'T');
  // The task counts them as gone.
  TrimTask t = awaitTrim(StartTrim({changed.pid(), never.pid()}));
  // A batch reports these pids as failures to open, while the background task counts them as
  // skipped and leaves failed at 0.
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].msg, "进程已退出，跳过");
  EXPECT_EQ(t.items[1].msg, "进程已退出，跳过");
  EXPECT_EQ(t.skipped, 2);
  EXPECT_EQ(t.failed, 0);
  // Listed again as it is, it can be ended.
  listAll();
  Result r = KillMany({changed.pid()});
  EXPECT_TRUE(r.items[0].ok) << r.items[0].msg;
  EXPECT_EQ(r.items[0].msg, "已结束");
  // The killed child stays a zombie until its parent, this test, reaps it.
  EXPECT_EQ(testing::AwaitState(changed.pid(), 'Z'), 'Z');
}

TEST(Actions, FenceHoldsForListedProcessesTheTestDidNotStart) {
  // It aims real signals at init and the test's parent: never without the fence.
  if (!platform::fence::On()) FAIL() << "run through ctest, which sets VELTRANE_FENCE";
  // An orphan is not a child of the test, so nothing but the fence refuses it.
  testing::Child outsider(testing::Child::Orphan());
  std::vector<int32_t> pids = {1, static_cast<int32_t>(::getppid()), outsider.pid()};
  // As if listed with their real start times (an image may be unreadable here): only the fence
  // stands between them and the action.
  for (int32_t pid : pids) {
    auto row = platform::proc::Get(pid, platform::proc::kTimes);
    ASSERT_TRUE(row) << pid;
    detail::SetListedStartForTest(pid, row->start);
  }
  // Init and the test's parent are refused before the fence, as host-critical; the orphan is
  // left to the fence.
  for (const Result& r : {KillMany(pids), TrimMany(pids), SuspendMany(pids, true)}) {
    for (const auto& it : r.items) {
      EXPECT_FALSE(it.ok) << it.pid;
      if (it.pid == outsider.pid()) {
        EXPECT_TRUE(it.msg.starts_with(kOpenFailed)) << it.msg;
      } else {
        EXPECT_TRUE(it.msg.ends_with(it.pid == 1 ? "：系统初始进程" : "：本程序的上级进程")) << it.msg;
      }
      // A start time mismatch would also refuse the action and hide whether the later checks work,
      // so that message must not appear.
      EXPECT_EQ(it.msg.find("进程已变化"), std::string::npos) << it.msg;
    }
  }
  // Signal 0 delivers nothing; it checks only that the process exists and may be signalled.
  for (int32_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << pid << " still runs";
  EXPECT_NE(testing::ProcState(outsider.pid()), 'T');
}

TEST(Task, TrimsTheMappedFileAndSkipsTheExited) {
  testing::TempDir dir("veltrane-map");
  std::string path = dir.Join("data.bin");
  ASSERT_TRUE(file::WriteAtomic(path, std::string(16 << 20, 'x')));
  testing::Child mapped(testing::Child::MapFile(path));
  testing::Child exited;
  listAll();
  pid_t gone = exited.pid();
  // Reaped after the listing: the pid is on record, but no process, not even a zombie, is left
  // behind it.
  exited.Reap();
  // RssFile counts resident file-backed pages, which is where the mapped 16 MiB file shows up.
  int64_t before = testing::StatusKiB(mapped.pid(), "RssFile");
  std::string id = StartTrim({mapped.pid(), gone});
  EXPECT_TRUE(id.starts_with("trim-")) << id;
  TrimTask t = awaitTrim(id);
  EXPECT_TRUE(t.done);
  EXPECT_FALSE(t.running);
  EXPECT_FALSE(t.finished.IsZero());
  // The skipped process counts towards index as well, so a finished task has index equal to total.
  EXPECT_EQ(t.index, 2);
  EXPECT_EQ(t.total, 2);
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_TRUE(t.items[0].ok) << t.items[0].msg;
  EXPECT_EQ(t.items[0].msg, "已释放");
  EXPECT_EQ(t.items[1].msg, "进程已退出，跳过");
  EXPECT_EQ(t.skipped, 1);
  EXPECT_EQ(t.failed, 0);
  EXPECT_EQ(t.current, "");
  EXPECT_EQ(t.currentPid, 0);
  // The figures are in KiB: 8 << 10 is 8 MiB, so more than half of the mapped file's size must
  // have left the resident set.
  EXPECT_LT(testing::StatusKiB(mapped.pid(), "RssFile"), before - (8 << 10));
  EXPECT_TRUE(mapped.Alive());
  // No id gives the newest; a replaced task's id gives none, even one of the same second.
  EXPECT_EQ(TrimProgress("")->id, id);
  std::string next = StartTrim({});
  EXPECT_NE(next, id);
  EXPECT_FALSE(TrimProgress(id));
  EXPECT_EQ(awaitTrim(next).message, "处理 0 个进程，成功 0 个，累计释放 0 MB");
}

TEST(Batch, FreedNeverBelowZero) {
  struct Case {
    double before, after;
    int64_t freed;
  };
  // A rise from 100 to 150 counts as 0 freed, and a drop of 49.6 (150 to 100.4) is cut to 49
  // rather than rounded to 50.
  for (const Case c : {Case{100, 150, 0}, Case{150, 100.4, 49}}) {
    int calls = 0;
    Result r;
    {
      // The first measurement gives the total before the batch, and later ones the total after it.
      detail::ScopedTotalRSS rss([&] { return calls++ == 0 ? c.before : c.after; });
      // Pid 0 is invalid, so no process is touched, yet both totals are still measured.
      r = TrimMany({0});
    }
    EXPECT_EQ(r.beforeRssMB, c.before);
    EXPECT_EQ(r.afterRssMB, c.after);
    EXPECT_EQ(r.freedMB, c.freed);
  }
}

TEST(Figures, FakeMachine) {
  testing::FakeMachine m;
  // The 5 extra bytes must vanish in the conversion: 8 GiB + 5 still gives 8192 MB. Of these 2048
  // are available, so 6144 are used, which is 75 percent.
  m.SetMemory({.total = (8ull << 30) + 5, .avail = 2ull << 30, .commitLimit = 12ull << 30, .committed = 5ull << 30});
  m.SetElevated(false);
  m.Apply();
  Info in = GetInfo();
  EXPECT_EQ(in.totalMB, 8192u);
  EXPECT_EQ(in.availMB, 2048u);
  EXPECT_EQ(in.usedMB, 6144u);
  EXPECT_EQ(in.percent, 75);
  EXPECT_EQ(in.commitMB, 12288u);
  EXPECT_EQ(in.commitUsedMB, 5120u);
  EXPECT_FALSE(in.admin);
  EXPECT_EQ(json::Encode(in).value(),
            R"({"totalMB":8192,"availMB":2048,"usedMB":6144,"percent":75,"commitMB":12288,"commitUsedMB":5120,"admin":false})");
  auto st = ReleaseStandby();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "需要管理员权限：请右键以管理员身份运行本程序");
  m.SetElevated(true);
  // The changed elevation is applied again before the purge is retried.
  m.Apply();
  EXPECT_TRUE(ReleaseStandby());
  // On Linux, writing 1 to drop_caches drops the page cache. Here the write must land below the
  // fake machine's state folder.
  EXPECT_EQ(file::Read(m.StateDir() + "/fence/proc/sys/vm/drop_caches").value_or(""), "1");
  EXPECT_EQ(CompressionMB(), 0);
}

TEST(List, ForegroundAndShape) {
  testing::Child c;
  std::optional<detail::ScopedForeground> foreground;
  foreground.emplace([&] { return c.pid(); });
  auto l = listAll();
  foreground.reset();
  const ProcUse* row = find(l, c.pid());
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->foreground);
  // Being in front fills in a reason without making the process critical.
  EXPECT_EQ(row->reason, "当前正在前台使用");
  EXPECT_FALSE(row->critical);
  EXPECT_FALSE(row->suspended);
  EXPECT_TRUE(std::is_sorted(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.memMB > b.memMB; }));
  // Not refused for being in front.
  EXPECT_TRUE(KillMany({c.pid()}).items[0].ok);
  EXPECT_TRUE(ListProcs(0).empty());
  EXPECT_LE(ListProcs(2).size(), 2u);
}

}  // namespace
}  // namespace veltrane::memory

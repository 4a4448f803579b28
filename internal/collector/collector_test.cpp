#include "internal/collector/collector.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/proc.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"
#include "testing/host_tool.h"
#include "testing/wait.h"

namespace veltrane::collector {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

class FakeOverview : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  testing::FakeProc t;
  clock::FakeClock fake{Time::FromUnix(1700000000 + 1000)};
  clock::ScopedClock useClock_{fake};

  void addProc(int32_t pid, std::string_view win, uint64_t pages, uint64_t cpuTicks = 0) {
    m.Write(win);
    t.Add({.pid = pid, .exe = m.Host(win), .utime = cpuTicks, .rssPages = pages});
  }
};

TEST_F(FakeOverview, DrivesInLetterOrderWithoutEmptyOrUnlistedOnes) {
  m.SetDriveSpace('C', 100 * kGiB, 25 * kGiB);
  m.AddDrive('F', "network");
  m.SetDriveSpace('F', 3 * kGiB + kGiB / 4, 0);  // 3.25 GiB rounds half up, not to even
  m.AddDrive('E', "cdrom");  // no disc: no file system
  m.mutableProfile().drives.back().fileSystem = "";
  m.AddDrive('R', "ramdisk");
  m.SetDriveSpace('R', kGiB, kGiB);
  m.AddDrive('Z');
  m.SetDriveSpace('Z', 0, 0);  // a total of 0 is left out
  m.Apply();
  Overview o = GetOverview();
  ASSERT_TRUE(o.disks);
  ASSERT_EQ(o.disks->size(), 2u);
  const DiskInfo& c = (*o.disks)[0];
  EXPECT_EQ(c.drive, "C:");
  EXPECT_EQ(c.totalGB, 100);
  EXPECT_EQ(c.usedGB, 75);
  EXPECT_EQ(c.freeGB, 25);
  EXPECT_EQ(c.percent, 75);
  EXPECT_EQ((*o.disks)[1].drive, "F:");
  EXPECT_EQ((*o.disks)[1].totalGB, 3.3);
  EXPECT_EQ((*o.disks)[1].percent, 100);
}

TEST_F(FakeOverview, MemoryAndRecordShape) {
  m.SetMemory({.total = 8 * kGiB + 5, .avail = 2 * kGiB});
  m.SetDriveSpace('C', 0, 0);
  t.Write("cpuinfo", "processor\t: 0\nsiblings\t: 6\n");
  Overview o = GetOverview();
  EXPECT_EQ(o.memTotalMB, 8192u);
  EXPECT_EQ(o.memUsedMB, 6144u);
  EXPECT_EQ(o.memPercent, 75);
  EXPECT_EQ(o.cpuCores, 6);
  auto text = json::Encode(o);
  ASSERT_TRUE(text);
  // Key order as declared; no volume and no named process still give null and [].
  EXPECT_EQ(*text, R"({"cpuPercent":0,"cpuCores":6,"memTotalMB":8192,"memUsedMB":6144,"memPercent":75,)"
                   R"("disks":null,"topProcs":[]})");
  // The table unreadable: topProcs is null, the rest still there.
  platform::proc::ScopedRoot missing(t.Root() + "/no-such-proc");
  o = GetOverview();
  EXPECT_FALSE(o.topProcs);
  EXPECT_FALSE(TopProcesses(5));
  EXPECT_EQ(o.memTotalMB, 8192u);
}

TEST_F(FakeOverview, TopProcessesByWorkingSet) {
  long hz = ::sysconf(_SC_CLK_TCK);
  uint64_t pagesPerMiB = (1 << 20) / static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Started at boot, 10 CPU seconds in 1000 s: 1.0 % whatever it does now.
  addProc(10, R"(C:\Windows\System32\svc.exe)", pagesPerMiB * 3, static_cast<uint64_t>(hz) * 10);
  addProc(11, R"(C:\Apps\big.exe)", pagesPerMiB * 50);
  addProc(12, R"(C:\Apps\mid.exe)", pagesPerMiB * 7);
  t.Add({.pid = 13, .rssPages = pagesPerMiB * 900});  // no image: not listed
  auto top = TopProcesses(2);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].name, "big.exe");
  EXPECT_EQ((*top)[0].memMB, 50);
  EXPECT_EQ((*top)[0].path, R"(C:\Apps\big.exe)");
  EXPECT_EQ((*top)[1].pid, 12);
  auto all = TopProcesses(100);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].name, "svc.exe");
  EXPECT_EQ((*all)[2].cpuPct, 1.0);
  EXPECT_EQ(GetOverview().topProcs->size(), 3u);
}

// A sleeping child of the test, ended when the object goes.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(HostOverview, ChildrenAgreeWithPs) {
  testing::BusyChild spin;
  Sleeper sleeper;
  // A lifetime share needs a life: two seconds at least as ps counts them, so that ps's whole
  // seconds (below) leave a useful range.
  const std::string ages = fmt::format("ps -o etimes= -p {},{}", spin.pid(), sleeper.pid);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::istringstream in(testing::HostOutput(ages));
        int n = 0;
        for (long s; in >> s && s >= 2;) n++;
        return n == 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << "ps never showed both children two seconds old (procps missing?)";
  // ps divides the CPU time by the age in whole seconds, so a child e seconds old by its count
  // really ran for e to e+1 seconds: its true share lies between pcpu*e/(e+1) and pcpu. The share
  // drifts while the child runs, so ps reads before and after, and ours must lie in the union.
  struct Row {
    double lo, hi, rssKiB;
  };
  const std::string cmd = fmt::format("ps -o pid=,etimes=,pcpu=,rss= -p {},{}", spin.pid(), sleeper.pid);
  auto readPs = [&] {
    std::map<int32_t, Row> rows;
    std::istringstream in(testing::HostOutput(cmd));
    int32_t pid;
    double age, pcpu, rssKiB;
    while (in >> pid >> age >> pcpu >> rssKiB) rows[pid] = {pcpu * age / (age + 1), pcpu + 0.1, rssKiB};
    return rows;
  };
  auto before = readPs();
  auto top = TopProcesses(100000);
  auto after = readPs();
  ASSERT_TRUE(top);
  ASSERT_EQ(before.size(), 2u) << "ps is missing (procps)";
  for (const auto& [pid, was] : before) {
    auto it = std::find_if(top->begin(), top->end(), [&](const ProcInfo& p) { return p.pid == pid; });
    ASSERT_NE(it, top->end()) << "pid " << pid;
    ASSERT_TRUE(after.count(pid)) << "pid " << pid;
    double lo = std::min(was.lo, after[pid].lo), hi = std::max(was.hi, after[pid].hi);
    EXPECT_GE(it->cpuPct, lo - 5) << "pid " << pid;
    EXPECT_LE(it->cpuPct, hi + 5) << "pid " << pid;
    EXPECT_NEAR(it->memMB, was.rssKiB / 1024, 1) << "pid " << pid;
  }
}

TEST(HostOverview, SystemDriveAgreesWithDf) {
  Overview o = GetOverview();
  ASSERT_TRUE(o.disks);
  ASSERT_EQ((*o.disks)[0].drive, "C:");
  std::istringstream in(testing::HostOutput("df -B1 --output=size,used / | tail -n1"));
  double size = 0, used = 0;
  ASSERT_TRUE(in >> size >> used) << "df is missing (coreutils)";
  EXPECT_NEAR((*o.disks)[0].totalGB, size / kGiB, 0.051);
  EXPECT_NEAR((*o.disks)[0].usedGB, used / kGiB, 0.2);  // others write to the disk meanwhile
  EXPECT_GT(o.memTotalMB, 0u);
  EXPECT_GT(o.cpuCores, 0);
}

}  // namespace
}  // namespace veltrane::collector

#include "platform/sys.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/linux/procfs.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"
#include "testing/host_tool.h"
#include "testing/wait.h"

namespace veltrane::platform::sys {
namespace {

TEST(SysTexts, MemInfo) {
  auto m = procfs::ParseMemInfo(
      "MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    4000 kB\nCommitLimit: 9000 kB\nCommitted_AS: 12000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000u * 1024);
  EXPECT_EQ(m->available, 4000u * 1024);
  EXPECT_EQ(m->commitLimit, 9000u * 1024);
  EXPECT_EQ(m->committed, 9000u * 1024);  // over-commit is clamped to the limit
  EXPECT_FALSE(procfs::ParseMemInfo("MemTotal: 1 kB\n"));
  EXPECT_FALSE(procfs::ParseMemInfo("MemTotal: x kB\nMemAvailable: 1 kB\n"));
}

TEST(SysTexts, CpuAndBootLines) {
  auto c = procfs::ParseCpuTimes("cpu  10 1 5 100 4 1 1 0 7 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->total, 10u + 1 + 5 + 100 + 4 + 1 + 1);  // guest time is inside user already
  EXPECT_EQ(c->idle, 104u);
  EXPECT_FALSE(procfs::ParseCpuTimes("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(procfs::ParseCpuTimes("cpu 1 2\n"));
  EXPECT_EQ(procfs::ParseBootTime("cpu 1 2 3 4\nbtime 1700000000\n"), 1700000000);
  EXPECT_FALSE(procfs::ParseBootTime("cpu 1 2 3 4\n"));
  EXPECT_EQ(procfs::ParseSiblings("processor\t: 0\nsiblings\t: 8\nprocessor\t: 1\nsiblings\t: 4\n"), 8);
  EXPECT_FALSE(procfs::ParseSiblings("processor\t: 0\nprocessor\t: 1\nsiblings\t: 4\n"));
}

TEST(SysTexts, SystemdStartup) {
  EXPECT_EQ(procfs::ParseSystemdBootMs("FinishTimestampMonotonic=9500000\n"), 9500u);
  EXPECT_FALSE(procfs::ParseSystemdBootMs("FinishTimestampMonotonic=0\n"));  // still starting
  EXPECT_FALSE(procfs::ParseSystemdBootMs("FirmwareTimestampMonotonic=3\n"));
}

// Two journal entries as journalctl -o json writes them (values as text).
std::string startupEntry(const std::string& boot, uint64_t realUs, uint64_t monoUs, uint64_t kernelUs,
                         uint64_t userUs, const std::string& extra = "") {
  return "{\"__CURSOR\":\"s=1\",\"__REALTIME_TIMESTAMP\":\"" + std::to_string(realUs) +
         "\",\"__MONOTONIC_TIMESTAMP\":\"" + std::to_string(monoUs) + "\",\"_BOOT_ID\":\"" + boot +
         "\",\"PRIORITY\":\"6\",\"_PID\":\"1\",\"MESSAGE_ID\":\"b07a249cd024414a82dd00cd181378ff\"," + extra +
         "\"KERNEL_USEC\":\"" + std::to_string(kernelUs) + "\",\"USERSPACE_USEC\":\"" + std::to_string(userUs) +
         "\",\"MESSAGE\":\"Startup finished in ...\"}\n";
}

TEST(SysTexts, StartupFinishedEntriesOfTheJournal) {
  std::string out = startupEntry("aaaa", 1700000010000000, 10000000, 2000000, 8000000) +
                    "not json\n{\"_BOOT_ID\":\"bbbb\"}\n" +
                    startupEntry("cccc", 1700100012500000, 12500000, 1500000, 9000000,
                                 "\"FIRMWARE_USEC\":\"3000000\",\"LOADER_USEC\":\"1000000\",") +
                    startupEntry("aaaa", 1700000030000000, 30000000, 2000000, 9000000) +
                    startupEntry("0123456789abcdef0123456789abcdef", 1700200000000000, 5000000, 1000000, 4000000);
  auto spans = procfs::ParseStartupFinished(out, "01234567-89ab-cdef-0123-456789abcdef\n");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].bootId, "cccc");
  EXPECT_EQ(spans[0].startUs, 1700100000000000);
  EXPECT_EQ(spans[0].ms, 10500u);  // firmware and loader fields are not part of the span
  EXPECT_EQ(spans[1].bootId, "aaaa");  // its later entry counts
  EXPECT_EQ(spans[1].startUs, 1700000000000000);
  EXPECT_EQ(spans[1].ms, 11000u);
  EXPECT_TRUE(procfs::ParseStartupFinished("", "").empty());
}

// The journal's earlier boots follow the current one, newest first, in the event query's lines.
TEST(BootRecord, TheJournalsEarlierBootsFollowTheCurrentOne) {
  testing::FakeProc t;
  t.SetBootTime(1700300000);
  t.Write("sys/kernel/random/boot_id", "01234567-89ab-cdef-0123-456789abcdef\n");
  std::vector<std::vector<std::string>> asked;
  std::optional<sys::ScopedHostToolHook> tools;
  tools.emplace([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    asked.push_back(argv);
    if (argv[0] == "systemctl") {
      return std::string("FirmwareTimestampMonotonic=0\nLoaderTimestampMonotonic=0\nFinishTimestampMonotonic=7000000\n");
    }
    if (argv[0] == "journalctl") {
      return startupEntry("aaaa", 1700000010000000, 10000000, 2000000, 8000000) +
             startupEntry("cccc", 1700100012500000, 12500000, 3500000, 9000000) +
             startupEntry("0123456789abcdef0123456789abcdef", 1700300008000000, 8000000, 1000000, 6000000);
    }
    return std::nullopt;
  });
  auto rec = sys::BootRecord();
  tools.reset();
  ASSERT_TRUE(rec) << rec.error().text();
  auto at = [](int64_t sec) { return Format(Time::FromUnix(sec).Local(), "2006-01-02 15:04:05"); };
  EXPECT_EQ(*rec, at(1700300000) + "|7000|7000|0\n" + at(1700100000) + "|12500|12500|0\n" + at(1700000000) +
                      "|10000|10000|0\n");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], (std::vector<std::string>{"journalctl", "--no-pager", "-q", "-o", "json", "-n", "48",
                                                "MESSAGE_ID=b07a249cd024414a82dd00cd181378ff", "_PID=1"}));
}

// Identical boots read identical times whatever stamps each source adds: the current boot's
// firmware and loader stamps are not in the journal's entries, so they count for no boot.
TEST(BootRecord, EveryBootIsTheSameSpan) {
  struct Case {
    const char* name;
    std::string show;     // systemctl's answer for the current boot
    std::string extra;    // further fields of each journal entry
    uint64_t kernelUs;    // KERNEL_USEC of each journal entry (INITRD_USEC, when given, in extra)
    uint64_t userUs;      // USERSPACE_USEC
    uint64_t ms;          // what every line reads
  };
  const Case cases[] = {
      {"firmware and loader stamps of the current boot",
       "FirmwareTimestampMonotonic=5000000\nLoaderTimestampMonotonic=2500000\nFinishTimestampMonotonic=12400000\n",
       "\"INITRD_USEC\":\"3000000\",", 1400000, 8000000, 12400},
      {"no initrd", "FinishTimestampMonotonic=9000000\n", "", 2000000, 7000000, 9000},
      {"journal entries that name firmware and loader",
       "FinishTimestampMonotonic=12400000\nFirmwareTimestampMonotonic=5000000\n",
       "\"FIRMWARE_USEC\":\"5000000\",\"LOADER_USEC\":\"2500000\",\"INITRD_USEC\":\"3000000\",", 1400000,
       8000000, 12400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeProc t;
    t.SetBootTime(1700300000);
    t.Write("sys/kernel/random/boot_id", "0123456789abcdef0123456789abcdef\n");
    sys::ScopedHostToolHook tools([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
      if (argv[0] == "systemctl") return c.show;
      if (argv[0] != "journalctl") return std::nullopt;
      std::string out;
      for (int i = 0; i < 3; i++) {
        uint64_t start = 1700000000000000 + i * 100000000000;
        out += startupEntry("b" + std::to_string(i), start + 20000000, 20000000, c.kernelUs, c.userUs, c.extra);
      }
      return out;
    });
    auto rec = sys::BootRecord();
    ASSERT_TRUE(rec) << rec.error().text();
    std::vector<std::string> times;
    for (auto line : text::Split(*rec, "\n")) {
      auto f = text::Split(line, "|");
      if (f.size() == 4) times.push_back(std::string(f[1]));
    }
    EXPECT_EQ(times, std::vector<std::string>(4, std::to_string(c.ms))) << *rec;
  }
}

TEST(BootRecord, NoJournalAndNoSystemdRecordIsNotFound) {
  testing::FakeProc t;
  sys::ScopedHostToolHook tools([](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; });
  auto rec = sys::BootRecord();
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().Is(Errc::kNotFound));
}

TEST(Cpu, EachCallCoversOnlyTheIntervalSinceThePreviousOne) {
  testing::FakeProc t;
  t.SetCpu(1000, 1000);
  StartCpuSampling();
  t.SetCpu(2000, 1100);  // 90 % busy over this interval
  EXPECT_DOUBLE_EQ(CpuBusyPercent(), 90);
  t.SetCpu(2100, 1200);  // then idle: the busy interval before does not count
  EXPECT_DOUBLE_EQ(CpuBusyPercent(), 0);
  EXPECT_DOUBLE_EQ(CpuBusyPercent(), 0);  // no ticks passed
  t.Write("stat", "garbage\n");
  EXPECT_DOUBLE_EQ(CpuBusyPercent(), 0);
}

TEST(Cpu, AgreesWithVmstat) {
  testing::BusyChild spin;
  // vmstat's second line covers the one second it sleeps; ours covers that second and the time
  // vmstat takes to start and end, in which a loaded machine may do anything: up to that share of
  // the window, the two may differ.
  auto began = std::chrono::steady_clock::now();
  StartCpuSampling();
  std::string out = testing::HostOutput("vmstat 1 2");
  double ours = CpuBusyPercent();
  double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  double slack = 100 * std::max(0.0, window - 1) / window;
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  std::istringstream f(last);
  std::vector<double> v;
  for (double x; f >> x;) v.push_back(x);
  ASSERT_GE(v.size(), 16u) << "vmstat is missing (procps): " << out;
  double theirs = 100 - v[14] - v[15];  // 100 − idle − wait
  EXPECT_NEAR(ours, theirs, 2 + slack) << out << "window " << window << " s";  // vmstat rounds each column
  EXPECT_GT(ours, 0);
}

TEST(Cpu, LogicalProcessors) {
  testing::FakeProc t;
  t.Write("cpuinfo", "processor\t: 0\nsiblings\t: 12\n");
  EXPECT_EQ(LogicalProcessors(), 12);
  t.Write("cpuinfo", "processor\t: 0\n");
  EXPECT_EQ(LogicalProcessors(), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// Pools are sized by what the process may run on: pinned to one core it is told one, not the
// machine's count.
TEST(Cpu, UsableProcessorsFollowThePinning) {
  std::thread([] {
    cpu_set_t was, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
    int first = 0;
    while (!CPU_ISSET(first, &was)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableProcessors(), 1);
    ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
    EXPECT_EQ(UsableProcessors(), CPU_COUNT(&was));
  }).join();
}

TEST(Memory, HostAgreesWithFree) {
  auto m = Memory();
  ASSERT_TRUE(m) << m.error().text();
  std::istringstream in(testing::HostOutput("free -b | awk '/^Mem:/ {print $2}'"));
  uint64_t total = 0;
  ASSERT_TRUE(in >> total) << "free is missing (procps)";
  EXPECT_EQ(m->totalPhys, total);
  EXPECT_LE(m->availPhys, m->totalPhys);
  EXPECT_LE(m->committed, m->commitLimit);
  EXPECT_LE(m->load, 100u);
}

TEST(Memory, ProfileFiguresWin) {
  testing::FakeMachine fm;
  fm.SetMemory({.total = 8ull << 30, .avail = 2ull << 30, .commitLimit = 10ull << 30, .committed = 12ull << 30});
  auto m = Memory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->totalPhys, 8ull << 30);
  EXPECT_EQ(m->availPhys, 2ull << 30);
  EXPECT_EQ(m->load, 75u);
  EXPECT_EQ(m->committed, 10ull << 30);
  // The figures survive machine.json for a child process.
  auto again = LoadProfile(fm.Dir());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->memory);
  EXPECT_EQ(again->memory->avail, 2ull << 30);
}

TEST(Space, ProfileFiguresAndTheHostFolder) {
  testing::FakeMachine fm;
  fm.AddDrive('D');
  fm.SetDriveSpace('D', 1000, 250);
  auto d = FreeSpace('D');
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->total, 1000u);
  EXPECT_EQ(d->totalFree, 250u);
  auto again = LoadProfile(fm.Dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->drives[1].totalBytes, 1000u);
  // C: has no figures: its host folder's file system answers.
  auto c = FreeSpace('C');
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_GT(c->total, 0u);
  EXPECT_LE(c->freeToCaller, c->totalFree);
  EXPECT_EQ(FreeSpace('Q').error().code(), Errc::kNotFound);
}

TEST(Services, FromTheProfileOrNoManagerAtAll) {
  testing::FakeMachine fm;
  EXPECT_EQ(OpenServiceManager().error().code(), Errc::kNotFound);
  EXPECT_EQ(ServiceState("BFE").error().code(), Errc::kNotFound);
  fm.SetService("BFE", "Running");
  fm.SetService("wuauserv", "stopped");
  fm.SetService("Odd", "asleep");
  EXPECT_TRUE(OpenServiceManager());
  EXPECT_EQ(ServiceState("bfe").value_or(0), kServiceRunning);
  EXPECT_EQ(ServiceState("WUAUSERV").value_or(0), kServiceStopped);
  EXPECT_EQ(ServiceState("Dnscache").error().code(), Errc::kNotFound);
  auto odd = ServiceState("Odd");
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text().find("asleep"), std::string::npos) << odd.error().text();
  // A child process reads the same list from machine.json.
  auto again = LoadProfile(fm.Dir());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->services);
  EXPECT_EQ(*again->services, *fm.profile().services);
}

// Drive C: of a fake machine whose statvfs hangs until released, on the test clock.
class HeldVolume : public ::testing::Test {
 protected:
  HeldVolume() {
    useClock_.emplace(fake_);
    statvfs_.emplace([this](const std::string& host, struct statvfs* st) {
      calls_++;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
      return ::statvfs(host.c_str(), st);
    });
  }
  ~HeldVolume() override {
    release();
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  testing::FakeMachine fm_;
  clock::FakeClock fake_{Time::FromUnix(1700000000)};
  std::optional<clock::ScopedClock> useClock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> calls_{0};
  std::optional<ScopedStatvfsHook> statvfs_;  // last: it reads the members above
};

TEST_F(HeldVolume, AVolumeThatHangsIsGivenUpAfterASecondAndNotAskedAgain) {
  auto first = std::async(std::launch::async, [] { return FreeSpace('C'); });
  ASSERT_TRUE(fake_.WaitForSleepers(1, std::chrono::seconds(10)));
  ASSERT_TRUE(testing::WaitUntil([&] { return calls_.load() > 0; }, std::chrono::seconds(10)))
      << "the volume was never asked";
  ASSERT_EQ(calls_.load(), 1);  // the volume is being asked, and hangs
  fake_.Advance(std::chrono::seconds(1));
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kTimeout);
  // Still stuck: answered at once, the volume not asked again.
  EXPECT_EQ(FreeSpace('C').error().code(), Errc::kTimeout);
  EXPECT_EQ(calls_.load(), 1);  // not asked again
  release();
  // Once the stuck query has returned, the volume is asked again. Until it has also left the
  // table, a caller may still be given its now finished answer, without a new query.
  useClock_.reset();
  Result<DiskSpace> later = Fail("");
  EXPECT_TRUE(testing::WaitUntil([&] { return (later = FreeSpace('C')) && calls_.load() > 1; },
                                 std::chrono::seconds(10)))
      << "still " << (later ? std::string("the old answer") : later.error().text());
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(HeldVolume, CallersAtTheSameMomentShareOneQuery) {
  auto first = std::async(std::launch::async, [] { return FreeSpace('C'); });
  bool asked = fake_.WaitForSleepers(1, std::chrono::seconds(10));
  fake_.Advance(std::chrono::milliseconds(400));
  auto second = std::async(std::launch::async, [] { return FreeSpace('C'); });
  bool bothWait = asked && fake_.WaitForSleepers(2, std::chrono::seconds(10));
  release();  // before any check, so a failing case cannot leave the query hanging
  auto a = first.get(), b = second.get();
  EXPECT_TRUE(bothWait) << "the second caller waits for the first one's answer";
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_GT(b->total, 0u);
  EXPECT_EQ(b->total, a->total);
  EXPECT_EQ(calls_.load(), 1);
}

}  // namespace
}  // namespace veltrane::platform::sys

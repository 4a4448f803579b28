#include "internal/avprotect/realtime.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/avprotect/driver.h"
#include "internal/avprotect/test_protect.h"
#include "platform/proc.h"
#include "testing/fake_filter.h"
#include "testing/fake_proc.h"

namespace veltrane::av::protect {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A fake process table and a fake driver; what the monitor flags is recorded instead of reported.
class RealtimeTest : public ProtectTest {
 protected:
  RealtimeTest() {
    sample_.emplace([this](std::string_view path, std::string_view level) {
      std::lock_guard lk(mu_);
      flagged_.emplace_back(path, level);
    });
    pass_.emplace([this] {
      std::lock_guard lk(mu_);
      passes_++;
      cv_.notify_all();
    });
  }
  ~RealtimeTest() override { resetEngine(); }
  // Adds a process whose image lies at win (empty: unreadable), started `start` ticks after boot.
  void add(int32_t pid, std::string win, std::vector<std::string> argv, uint64_t start = 100,
           std::string comm = "x") {
    if (!win.empty()) m_.Write(win, "MZ");
    procs_.Add({.pid = pid, .exe = win.empty() ? "" : m_.Host(win), .starttime = start, .argv = std::move(argv),
                .comm = std::move(comm)});
  }
  std::vector<std::pair<std::string, std::string>> takeFlagged() {
    std::lock_guard lk(mu_);
    return std::exchange(flagged_, {});
  }
  bool waitPasses(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return passes_ >= n; });
  }
  int passes() {
    std::lock_guard lk(mu_);
    return passes_;
  }

  testing::FakeProc procs_;
  testing::FakeFilter drv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> flagged_;
  int passes_ = 0;
  std::optional<detail::ScopedSampleHook> sample_;  // last: they read the members above
  std::optional<detail::ScopedPassHook> pass_;
};

TEST_F(RealtimeTest, ProcessesAreScoredByNameImageAndCommandLine) {
  m_.Write(R"(C:\eng\rules.json)",
           R"([{"id":"x60","name":"六十分","value":"sixty-marker","score":60,"level":"suspicious"}])");
  resetEngine();
  startEngine();
  const std::string fw = "netsh advfirewall set allprofiles state off";
  add(10, R"(C:\Tools\fw.exe)", {"fw.exe", fw});                          // 60, a malware rule
  add(11, R"(C:\Tools\s.exe)", {"s.exe", "sixty-marker"});                // 60, a suspicious rule
  add(12, R"(C:\Users\u\Downloads\s.exe)", {"s.exe", "sixty-marker"});    // + 20 from the folder
  add(13, R"(C:\Tools\calm.exe)", {"calm.exe", "-EncodedCommand"});     // 45, suspicious
  add(14, R"(C:\Tools\quiet.exe)", {"quiet.exe", "schtasks /create"});  // 25: nothing
  add(15, "", {"vssadmin", "delete", "shadows"}, 100, "vssadmin");        // no image, the kernel's name
  add(16, "", {}, 100, "VSSADMIN DELETE SHADOWS");                       // a name alone is scored too
  scanProcesses();
  EXPECT_THAT(takeFlagged(), ElementsAre(Pair(R"(C:\Tools\fw.exe)", "malware"), Pair(R"(C:\Tools\s.exe)", "suspicious"),
                                         Pair(R"(C:\Users\u\Downloads\s.exe)", "malware"),
                                         Pair(R"(C:\Tools\calm.exe)", "suspicious"), Pair("", "malware"),
                                         Pair("", "malware")));
}

TEST_F(RealtimeTest, EachProcessIsJudgedOnceByPidAndStartTime) {
  add(20, R"(C:\Tools\fw.exe)", {"fw.exe", "netsh advfirewall set allprofiles state off"});
  scanProcesses();
  EXPECT_EQ(takeFlagged().size(), 1u);
  scanProcesses();
  EXPECT_THAT(takeFlagged(), IsEmpty());
  // The pid comes back for a new process: judged again.
  procs_.Remove(20);
  add(20, R"(C:\Tools\fw.exe)", {"fw.exe", "netsh advfirewall set allprofiles state off"}, 500);
  scanProcesses();
  EXPECT_EQ(takeFlagged().size(), 1u);
  // A pass that cannot list anything keeps nothing from judging later.
  {
    platform::proc::ScopedRoot missing(m_.Root() + "/no-such-proc");
    scanProcesses();
  }
  scanProcesses();
  EXPECT_THAT(takeFlagged(), IsEmpty());
}

TEST_F(RealtimeTest, TheSwitchStartsOneOfEachLoopAndIsStored) {
  EXPECT_FALSE(RealtimeOn());
  EXPECT_TRUE(SetRealtime(true));
  EXPECT_TRUE(SetRealtime(true));
  EXPECT_EQ(read(R"(C:\eng\realtime.json)"), R"({"on":true})");
  EXPECT_TRUE(RealtimeOn());
  ASSERT_TRUE(drv_.WaitServing(1));
  EXPECT_TRUE(MonitorRunning());
  // One monitor: one sleeper on the clock (the driver waits on its port), one pass per tick.
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  EXPECT_EQ(clk_.Sleepers(), 1u);
  clk_.Advance(5s);
  ASSERT_TRUE(waitPasses(1));
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  EXPECT_EQ(passes(), 1);
  EXPECT_EQ(drv_.Connects(), 1);

  EXPECT_FALSE(SetRealtime(false));
  EXPECT_EQ(read(R"(C:\eng\realtime.json)"), R"({"on":false})");
  EXPECT_TRUE(engine::eventually([] { return !MonitorRunning() && !DriverRunning(); }));
  EXPECT_EQ(drv_.Closes(), 1);
  // Off while off: only the file is written.
  platform::fs::Remove(R"(C:\eng\realtime.json)");
  EXPECT_FALSE(SetRealtime(false));
  EXPECT_EQ(read(R"(C:\eng\realtime.json)"), R"({"on":false})");
  EXPECT_FALSE(MonitorRunning());
  EXPECT_FALSE(DriverRunning());
  EXPECT_EQ(drv_.Connects(), 1);
}

TEST_F(RealtimeTest, TheStoredSwitchStartsBothLoopsAtInit) {
  struct Case {
    std::string file;  // "" : none
    bool on;
  } cases[] = {{R"({"on":true})", true}, {R"({"on":false})", false}, {"", false}, {R"({"on":"yes"})", false},
               {"not json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    resetEngine();
    platform::fs::Remove(R"(C:\eng\realtime.json)");
    if (!c.file.empty()) m_.Write(R"(C:\eng\realtime.json)", c.file);
    startEngine();
    EXPECT_EQ(RealtimeOn(), c.on);
    EXPECT_EQ(MonitorRunning(), c.on);
    EXPECT_EQ(DriverRunning(), c.on);
  }
}

TEST_F(RealtimeTest, TheFirstPassComesOneTickAfterTheStart) {
  add(30, R"(C:\Tools\fw.exe)", {"fw.exe", "netsh advfirewall set allprofiles state off"});
  startMonitor();
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  clk_.Advance(4900ms);
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  EXPECT_EQ(passes(), 0);
  EXPECT_THAT(takeFlagged(), IsEmpty());
  clk_.Advance(100ms);
  ASSERT_TRUE(waitPasses(1));
  EXPECT_EQ(takeFlagged().size(), 1u);
}

TEST_F(RealtimeTest, SwitchingOnWhileTheMonitorWindsDownKeepsIt) {
  startMonitor();
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  stopMonitor();
  startMonitor();
  EXPECT_TRUE(MonitorRunning());
  // The loop saw its stop and took the new signal instead of ending.
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  clk_.Advance(5s);
  ASSERT_TRUE(waitPasses(1));
  EXPECT_TRUE(MonitorRunning());
  stopMonitor();
  EXPECT_TRUE(engine::eventually([] { return !MonitorRunning(); }));
}

}  // namespace
}  // namespace veltrane::av::protect

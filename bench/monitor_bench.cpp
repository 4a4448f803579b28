// The real-time process monitor's pass over a table of 500 extra processes it starts, first with
// every process new (each judged) and then with all of them seen (the steady pass every 5 s), side
// by side with `ps -eo pid,lstart,args` over the same table in the same run. Goal: the steady pass
// costs no more than ps (about 0.1 % of a core at one pass in 5 s).
//
// Then, as root where fanotify is available: the median time of one open and close of a non-risky
// file in a folder the filter port watches, with the driver client answering, against the same
// opens unwatched. Goal: at most 50 µs added.
//
//   monitor_bench [--benchmark_filter=...]     VELTRANE_BENCH_PROCS (sleeping children, default 500)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/av/start.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/realtime.h"
#include "platform/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct figures {
  double allNew = 0, steady = 0, ps = 0;
  double watchedUs = -1, plainUs = -1;
} results;

std::vector<pid_t> children;
std::string scratch;

void BM_PassAllNew(benchmark::State& state) {
  results.allNew = veltrane::bench::timed(state, [] {
    veltrane::av::protect::resetRealtimeForTest();  // forgets the processes seen
    veltrane::av::protect::scanProcesses();
  });
}
BENCHMARK(BM_PassAllNew)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PassSteady(benchmark::State& state) {
  veltrane::av::protect::scanProcesses();
  results.steady = veltrane::bench::timed(state, [] { veltrane::av::protect::scanProcesses(); });
}
BENCHMARK(BM_PassSteady)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PsPeer(benchmark::State& state) {
  results.ps = veltrane::bench::timed(state, [] {
    if (std::system("ps -eo pid,lstart,args >/dev/null 2>&1") != 0) std::abort();
  });
}
BENCHMARK(BM_PsPeer)->Unit(benchmark::kMillisecond)->MinTime(2);

// The median of n opens and closes of path, timed in a child (this process's own opens are never
// held by the port).
double childOpenMedianUs(const std::string& path, int n) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
      auto t0 = Clock::now();
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd >= 0) ::close(fd);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    double med = us[static_cast<size_t>(n / 2)];
    (void)!::write(fds[1], &med, sizeof med);
    ::_exit(0);
  }
  ::close(fds[1]);
  double med = -1;
  if (::read(fds[0], &med, sizeof med) != sizeof med) med = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return med;
}

void measureFanotify() {
  namespace plat = veltrane::platform;
  std::string dir = scratch + "/watched";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/notes.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return;
  std::fputs("hello", f);
  std::fclose(f);
  results.plainUs = childOpenMedianUs(file, 20000);

  plat::Profile p = plat::Current();
  auto win = plat::WindowsPath(dir);
  if (!win) return;
  p.fanotifyFolders = {*win};
  plat::Install(p);
  veltrane::av::protect::StartDriver();
  for (int i = 0; i < 200 && !veltrane::av::protect::DriverStatus().connected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (veltrane::av::protect::DriverStatus().connected) results.watchedUs = childOpenMedianUs(file, 20000);
  veltrane::av::protect::StopDriver();
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/veltrane-monitor-bench-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return 1;
  scratch = buf.data();
  ::setenv("VELTRANE_AV_DIR", (scratch + "/av").c_str(), 1);
  ::setenv("VELTRANE_HOME", (scratch + "/home").c_str(), 1);
  veltrane::platform::Install(veltrane::platform::HostProfile());
  std::filesystem::create_directories(scratch + "/av");
  std::ofstream(scratch + "/av/behavior.json") << R"({"enabled":false})";  // no watchers beside the passes
  veltrane::av::Init();
  veltrane::av::protect::detail::ScopedSampleHook noReports([](std::string_view, std::string_view) {});

  children = veltrane::bench::startSleepers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  veltrane::bench::stopSleepers(children);
  measureFanotify();
  benchmark::Shutdown();

  std::printf("monitor pass over %zu extra processes: all new %.2f ms, steady %.3f ms, ps %.2f ms\n",
              children.size(), results.allNew * 1e3, results.steady * 1e3, results.ps * 1e3);
  if (results.ps > 0) std::printf("steady pass / ps = %.2f (goal <= 1)\n", results.steady / results.ps);
  std::printf("steady pass every %d s = %.3f %% of a core\n", veltrane::av::protect::kMonitorEverySec,
              results.steady / veltrane::av::protect::kMonitorEverySec * 100);
  if (results.watchedUs >= 0) {
    std::printf("open of a non-risky file: %.1f us watched, %.1f us unwatched, %.1f us added (goal <= 50)\n",
                results.watchedUs, results.plainUs, results.watchedUs - results.plainUs);
  } else {
    std::printf("fanotify unavailable here: open latency not measured\n");
  }
  std::filesystem::remove_all(scratch);
  return 0;
}

// The mean wall time of one iteration, for benches that print ratios against a peer tool, and the
// resident memory, for those that report what a load adds.
#pragma once

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace veltrane::bench {

// Runs the benchmarks the command line picks; false on an argument it does not know.
inline bool runAll(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// An environment setting, or fallback when it is unset or empty.
inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// leaf inside VELTRANE_BENCH_DIR (the working folder by default), as an absolute path.
inline std::string benchPath(const std::string& leaf) {
  std::string dir = envOr("VELTRANE_BENCH_DIR", ".");
  char buf[4096];
  if (dir == "." && ::getcwd(buf, sizeof buf)) dir = buf;
  return dir + "/" + leaf;
}

template <class Fn>
double timed(benchmark::State& state, Fn fn) {
  using Clock = std::chrono::steady_clock;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fn();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    n++;
  }
  return n ? total / static_cast<double>(n) : 0;
}

// Resident memory of this process in MB, after handing freed heap back to the system.
inline double residentMB() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Forks of this program that sleep until stopSleepers, to fill the process table:
// VELTRANE_BENCH_PROCS of them (default 500).
inline std::vector<pid_t> startSleepers() {
  const char* env = std::getenv("VELTRANE_BENCH_PROCS");
  int n = env ? std::atoi(env) : 500;
  std::vector<pid_t> out;
  for (int i = 0; i < n; i++) {
    pid_t p = ::fork();
    if (p == 0) {
      ::pause();
      ::_exit(0);
    }
    if (p > 0) out.push_back(p);
  }
  return out;
}

inline void stopSleepers(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

}  // namespace veltrane::bench

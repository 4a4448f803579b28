// One pass over the process table as the overview makes it (every process's image, times and
// working set, then the ranking), side by side with `top -b -n1` (procps) over the same table in
// the same run; and the "/api/overview" handler's latency, p95 reported.
//
//   proc_bench [--benchmark_filter=...]     VELTRANE_BENCH_PROCS (sleeping children, default 500)
//
// The children are forks of this program that sleep until the bench ends.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "app/routes.h"
#include "internal/collector/collector.h"
#include "platform/sys.h"
#include "bench/timed.h"

namespace {

using Clock = std::chrono::steady_clock;

struct figures {
  double ours = 0, top = 0;  // seconds per pass
  size_t listed = 0;
  std::vector<double> overviewMs;
} results;

std::vector<pid_t> children;

void BM_ProcessPass(benchmark::State& state) {
  results.ours = veltrane::bench::timed(state, [] {
    auto top = veltrane::collector::TopProcesses(1 << 30);
    results.listed = top ? top->size() : 0;
    benchmark::DoNotOptimize(top);
  });
  state.counters["processes"] = static_cast<double>(results.listed);
}
BENCHMARK(BM_ProcessPass)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TopPeer(benchmark::State& state) {
  results.top = veltrane::bench::timed(state, [] {
    if (std::system("top -b -n1 >/dev/null 2>&1") != 0) std::abort();
  });
}
BENCHMARK(BM_TopPeer)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_OverviewRoute(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    veltrane::app::Reply w;
    veltrane::app::handleOverview(veltrane::app::Request{}, w);
    results.overviewMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_OverviewRoute)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  children = veltrane::bench::startSleepers();
  veltrane::platform::sys::StartCpuSampling();
  benchmark::RunSpecifiedBenchmarks();
  veltrane::bench::stopSleepers(children);
  if (results.ours > 0 && results.top > 0) {
    fmt::print("one pass over {} processes: {:.2f} ms; top -b -n1: {:.2f} ms; ratio {:.2f} (goal <= 1.0)\n",
               results.listed, results.ours * 1e3, results.top * 1e3, results.ours / results.top);
  }
  if (!results.overviewMs.empty()) {
    auto& v = results.overviewMs;
    std::sort(v.begin(), v.end());
    fmt::print("/api/overview p95: {:.2f} ms over {} calls (goal <= 50 ms)\n", v[v.size() * 95 / 100], v.size());
  }
  benchmark::Shutdown();
  return 0;
}

// The mean wall time of one iteration, for benches that print ratios against a peer tool.
#pragma once

#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace veltrane::bench {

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

}  // namespace veltrane::bench

// The mover's copy and measure of a generated program tree (20,000 small files in 200 folders and
// 20 files of 50 MiB) side by side with `cp -a` and `du -sb` over the same tree, one run each:
//
//   VELTRANE_BENCH_DIR=/some/disk/folder appmove_bench   (default: the working folder)
//   VELTRANE_BENCH_BIG_MIB=5 appmove_bench               (smaller big files)
//
// The copy is the mover's (fs::CopyTree, which flushes what it wrote): cp -a is timed with its flush
// (sync -f) too. Goals: copy / cp -a = 1.25 or less, measure / du -sb = 1.5 or less.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <unistd.h>

#include "bench/timed.h"
#include "internal/appmove/appmove.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace {

namespace stdfs = std::filesystem;
namespace vfs = veltrane::platform::fs;

struct figures {
  double copy = 0, cp = 0, measure = 0, du = 0;
  double ourMB = -1, duMB = -1;
  bool cpRan = false, duRan = false;
} results;

using veltrane::bench::envOr;

std::string benchDir() { return veltrane::bench::benchPath("appmove-bench"); }

std::string tree() { return benchDir() + "/src"; }

void makeTree() {
  if (stdfs::exists(tree() + "/done")) return;
  stdfs::remove_all(tree());
  std::string small(2000, 's');
  for (int d = 0; d < 200; d++) {
    std::string dir = fmt::format("{}/lib{:03}", tree(), d);
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; f++) std::ofstream(fmt::format("{}/f{:03}.dll", dir, f)) << small;
  }
  std::string mib(1048576, 'b');
  int big = std::atoi(envOr("VELTRANE_BENCH_BIG_MIB", "50").c_str());
  stdfs::create_directories(tree() + "/res");
  for (int i = 0; i < 20; i++) {
    std::ofstream out(fmt::format("{}/res/pack{:02}.dat", tree(), i), std::ios::binary);
    for (int m = 0; m < big; m++) out << mib;
  }
  std::ofstream(tree() + "/done") << "";
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string win(const std::string& host) { return veltrane::platform::WindowsPath(host).value_or(""); }

void BM_MoverCopy(benchmark::State& st) {
  makeTree();
  std::string dst = benchDir() + "/ours";
  if (win(tree()).empty()) {
    st.SkipWithError("the bench folder has no Windows path in the host profile");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    stdfs::remove_all(dst);
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto out = vfs::CopyTree(win(tree()), win(dst));
    results.copy = seconds(t0);
    if (!out) st.SkipWithError(out.error().text().c_str());
  }
  st.counters["seconds"] = results.copy;
}

void BM_CpA(benchmark::State& st) {
  makeTree();
  std::string dst = benchDir() + "/cp";
  for (auto _ : st) {
    st.PauseTiming();
    stdfs::remove_all(dst);
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(fmt::format("cp -a '{}' '{}' && sync -f '{}'", tree(), dst, dst).c_str());
    results.cp = seconds(t0);
    if (rc != 0) st.SkipWithError("cp failed");
  }
  results.cpRan = true;
  st.counters["seconds"] = results.cp;
}

void BM_Measure(benchmark::State& st) {
  makeTree();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto [mb, files] = veltrane::appmove::measure(win(tree()));
    results.measure = seconds(t0);
    results.ourMB = mb;
    benchmark::DoNotOptimize(files);
  }
  st.counters["seconds"] = results.measure;
}

void BM_DuSb(benchmark::State& st) {
  makeTree();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    if (FILE* p = ::popen(fmt::format("du -sb '{}'", tree()).c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    results.du = seconds(t0);
    // du counts the folders' own blocks too; the figure is a sanity check, not an equality.
    results.duMB = std::atof(out.c_str()) / 1048576;
  }
  results.duRan = true;
  st.counters["seconds"] = results.du;
}

BENCHMARK(BM_MoverCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CpA)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Measure)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DuSb)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.copy > 0 && results.cpRan) {
    fmt::print("copy: ours {:.3f} s, cp -a {:.3f} s; ours / cp = {:.2f} (goal 1.25 or less)\n", results.copy, results.cp,
               results.copy / results.cp);
  }
  if (results.measure > 0 && results.duRan) {
    fmt::print("measure: ours {:.3f} s ({:.1f} MB), du -sb {:.3f} s ({:.1f} MB); ours / du = {:.2f} (goal 1.5 or less)\n",
               results.measure, results.ourMB, results.du, results.duMB, results.measure / results.du);
  }
  std::filesystem::remove_all(benchDir() + "/ours");
  std::filesystem::remove_all(benchDir() + "/cp");
  return 0;
}

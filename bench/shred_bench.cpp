// Overwriting a 256 MiB file with 3 passes, side by side with coreutils `shred -n 3` on a file of
// the same size in the same folder (so on the same file system), one run each:
//
//   VELTRANE_BENCH_DIR=/some/disk/folder shred_bench     (default: the working folder)
//   VELTRANE_BENCH_MIB=64 shred_bench                    (another size)
//
// Both flush after each pass. Ours ends with the file deleted; shred's is deleted after its timing.
// Goal: ours / shred = 1.25 or less.
//
// And the check of a folder 2,000 levels deep against 2,000 folders side by side in one folder
// (VELTRANE_BENCH_FOLDERS for another count): each folder below the one given is judged where it
// lies without resolving its path again, so depth costs no more than breadth. Goal: deep / wide =
// 3 or less.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/shred/shred_internal.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace {

namespace shred = veltrane::shred;

struct figures {
  double ours = 0, theirs = 0;
  bool shredRan = false;
} results;

using veltrane::bench::envOr;

std::string target() { return veltrane::bench::benchPath("shred-bench.bin"); }

int64_t size() { return std::stoll(envOr("VELTRANE_BENCH_MIB", "256")) * 1048576; }

// A file of real (not sparse) bytes, so that neither side meets holes.
bool makeFile(const std::string& host) {
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> buf(1048576, 'x');
  for (int64_t left = size(); left > 0; left -= static_cast<int64_t>(buf.size())) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

void BM_Shred(benchmark::State& st) {
  std::string host = target();
  auto win = veltrane::platform::WindowsPath(host);
  if (!win) {
    st.SkipWithError("the bench folder has no Windows path in the host profile");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    makeFile(host);
    auto info = veltrane::platform::fs::Lstat(*win);
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto n = shred::shredFile(*win, 3, {info ? info->volume : 0, info ? info->fileIndex : 0});
    results.ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n) st.SkipWithError(n.error().text().c_str());
  }
  st.counters["seconds"] = results.ours;
}

void BM_CoreutilsShred(benchmark::State& st) {
  std::string host = target();
  if (std::system("command -v shred >/dev/null 2>&1") != 0) {
    st.SkipWithError("needs coreutils shred");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    makeFile(host);
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(fmt::format("shred -n 3 '{}'", host).c_str());
    results.theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::unlink(host.c_str());
    if (rc != 0) st.SkipWithError("shred failed");
  }
  results.shredRan = true;
  st.counters["seconds"] = results.theirs;
}

int folders() { return std::stoi(envOr("VELTRANE_BENCH_FOLDERS", "2000")); }

// n folders under host/name: each inside the one before (deep) or all in the first (wide).
void makeFolders(const std::string& host, bool deep) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY);
  ::mkdirat(fd, "top", 0755);
  int top = ::openat(fd, "top", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  fd = top;
  for (int i = 0; i < folders(); ++i) {
    std::string name = deep ? "d" : fmt::format("d{:05}", i);
    ::mkdirat(fd, name.c_str(), 0755);
    if (!deep) continue;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

void checkFolders(benchmark::State& st, bool deep, double& out) {
  std::string host = veltrane::bench::benchPath(deep ? "shred-bench-deep" : "shred-bench-wide");
  auto win = veltrane::platform::WindowsPath(host);
  if (!win) {
    st.SkipWithError("the bench folder has no Windows path in the host profile");
    return;
  }
  std::string top = *win + "\\top";
  for (auto _ : st) {
    st.PauseTiming();
    (void)veltrane::platform::fs::RemoveAll(*win);
    (void)veltrane::platform::fs::MkdirAll(*win);
    makeFolders(host, deep);
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto c = shred::check({top}, shred::hostFS());
    out = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.result.dirs.size() != static_cast<size_t>(folders()) + 1) st.SkipWithError("the check did not see every folder");
  }
  (void)veltrane::platform::fs::RemoveAll(*win);
  st.counters["seconds"] = out;
}

double deepSeconds = 0, wideSeconds = 0;
void BM_CheckDeep(benchmark::State& st) { checkFolders(st, true, deepSeconds); }
void BM_CheckWide(benchmark::State& st) { checkFolders(st, false, wideSeconds); }

BENCHMARK(BM_Shred)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CheckDeep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckWide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoreutilsShred)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.ours > 0 && results.shredRan) {
    fmt::print("3 passes over {} MiB: ours {:.3f} s, shred -n 3 {:.3f} s; ours / shred = {:.2f} (goal 1.25 or less)\n",
               size() / 1048576, results.ours, results.theirs, results.ours / results.theirs);
  }
  if (deepSeconds > 0 && wideSeconds > 0) {
    fmt::print("check of {} folders: deep {:.3f} s, side by side {:.3f} s; deep / wide = {:.2f} (goal 3 or less)\n", folders(),
               deepSeconds, wideSeconds, deepSeconds / wideSeconds);
  }
  return 0;
}

// The disk usage scan side by side with gdu (the walk and sums, up to the duplicate stage) and
// jdupes (the whole scan with its duplicate groups), one run each over a warm page cache, on trees
// made by peers/make-corpus.sh:
//
//   make-corpus.sh CORPUS1 1; make-corpus.sh CORPUS05 0.5
//   VELTRANE_BENCH_WALK_TREE=CORPUS1 VELTRANE_BENCH_DUP_TREE=CORPUS05 filescan_bench
//
// The trees must not lie below a folder named tmp, temp or cache: the scan leaves such paths out of
// its groups. gdu and jdupes come from Debian (apt-get install gdu jdupes); without them only our
// figures are reported. Checks: our byte total equals the sum over `find -type f`, and our groups
// equal jdupes' (files of 1 MiB and more) once its groups go through our junk-path and 2..200 rules.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/filescan/filescan.h"
#include "internal/filescan/scan_internal.h"
#include "platform/machine.h"

namespace {

namespace filescan = veltrane::filescan;
using Groups = std::set<std::vector<std::string>>;

struct figures {
  double walk = 0, gdu = 0, whole = 0, jdupes = 0;
  int64_t ourBytes = -1, findBytes = -1;
  Groups ours, theirs;
  bool gduRan = false, jdupesRan = false;
} results;

std::string env(const char* name) { return veltrane::bench::envOr(name, ""); }

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

double timed(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  run(cmd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Our scan of one tree as the "user" root; seconds to the duplicate stage and to the end.
std::pair<double, double> scanTree(const std::string& tree, filescan::Result& out) {
  auto win = veltrane::platform::WindowsPath(tree);
  if (!win) return {0, 0};
  veltrane::platform::Setenv("USERPROFILE", *win);
  auto t0 = std::chrono::steady_clock::now();
  std::string id = filescan::Start("user");
  double toDups = 0;
  while (true) {
    auto p = filescan::Progress(id);
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (toDups == 0 && (p->stage == "比对重复文件…" || p->done)) toDups = now;
    if (p->done) {
      out = *p;
      return {toDups, now};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

std::string hostOf(const std::string& win) {
  auto h = veltrane::platform::HostPath(win);
  return h ? *h : win;
}

void BM_ScanToDuplicates(benchmark::State& st) {
  std::string tree = env("VELTRANE_BENCH_WALK_TREE");
  if (tree.empty()) {
    st.SkipWithError("set VELTRANE_BENCH_WALK_TREE to a make-corpus.sh tree (scale 1)");
    return;
  }
  run(fmt::format("find '{}' >/dev/null", tree));  // warms the cache for both sides
  filescan::Result r;
  for (auto _ : st) results.walk = scanTree(tree, r).first;
  results.ourBytes = static_cast<int64_t>(r.totalMB * double(filescan::kMiB) + 0.5);
  results.findBytes = std::stoll("0" + run(fmt::format("find '{}' -type f -printf '%s\\n' | awk '{{b+=$1}} END{{printf \"%.0f\", b}}'", tree)));
  st.counters["files"] = double(r.scanned);
  st.counters["seconds"] = results.walk;
}

void BM_Gdu(benchmark::State& st) {
  std::string tree = env("VELTRANE_BENCH_WALK_TREE");
  if (tree.empty() || !have("gdu")) {
    st.SkipWithError("needs VELTRANE_BENCH_WALK_TREE and gdu (apt-get install gdu)");
    return;
  }
  for (auto _ : st) results.gdu = timed(fmt::format("gdu -n -p -s -a --no-prefix '{}' >/dev/null 2>&1", tree));
  results.gduRan = true;
  st.counters["seconds"] = results.gdu;
}

void BM_WholeScan(benchmark::State& st) {
  std::string tree = env("VELTRANE_BENCH_DUP_TREE");
  if (tree.empty()) {
    st.SkipWithError("set VELTRANE_BENCH_DUP_TREE to a make-corpus.sh tree (scale 0.5)");
    return;
  }
  run(fmt::format("find '{}' -type f -size +1023k -print0 | xargs -0 cat >/dev/null 2>&1", tree));  // warm for both sides
  filescan::Result r;
  for (auto _ : st) results.whole = scanTree(tree, r).second;
  for (auto& g : r.dups) {
    std::vector<std::string> files;
    for (auto& f : g.files) files.push_back(hostOf(f));
    std::sort(files.begin(), files.end());
    results.ours.insert(files);
  }
  st.counters["groups"] = double(r.dups.size());
  st.counters["seconds"] = results.whole;
}

void BM_Jdupes(benchmark::State& st) {
  std::string tree = env("VELTRANE_BENCH_DUP_TREE");
  if (tree.empty() || !have("jdupes")) {
    st.SkipWithError("needs VELTRANE_BENCH_DUP_TREE and jdupes (apt-get install jdupes)");
    return;
  }
  std::string cmd = fmt::format("jdupes -r -q -X size+=:1M '{}' 2>/dev/null", tree);
  std::string out;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    out = run(cmd);
    results.jdupes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  results.jdupesRan = true;
  // Their groups through our rules: links and junk paths out, then 2..200 members.
  std::vector<std::string> group;
  auto flush = [&] {
    if (group.size() >= 2 && group.size() <= 200) {
      std::sort(group.begin(), group.end());
      results.theirs.insert(group);
    }
    group.clear();
  };
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    struct stat sb;
    auto win = veltrane::platform::WindowsPath(line);
    if (::lstat(line.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && win && !filescan::isJunkPath(*win)) group.push_back(line);
  }
  flush();
  st.counters["groups"] = double(results.theirs.size());
  st.counters["seconds"] = results.jdupes;
}

BENCHMARK(BM_ScanToDuplicates)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Gdu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WholeScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Jdupes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.walk > 0) {
    fmt::print("scan to the duplicate stage: {:.3f} s; bytes {} (find -type f: {}) {}\n", results.walk, results.ourBytes,
               results.findBytes, results.ourBytes == results.findBytes ? "equal" : "DIFFER");
    if (results.gduRan) fmt::print("gdu: {:.3f} s; scan / gdu = {:.2f} (goal 1.0 or less)\n", results.gdu, results.walk / results.gdu);
  }
  if (results.whole > 0) {
    fmt::print("whole scan: {:.3f} s, {} groups\n", results.whole, results.ours.size());
    if (results.jdupesRan)
      fmt::print("jdupes: {:.3f} s, {} groups after our rules; scan / jdupes = {:.2f} (goal 0.8 or less); groups {}\n",
                 results.jdupes, results.theirs.size(), results.whole / results.jdupes,
                 results.ours == results.theirs ? "equal" : "DIFFER");
  }
  if (!results.gduRan || !results.jdupesRan) fmt::print("gdu or jdupes not run: apt-get install gdu jdupes to compare\n");
  return 0;
}

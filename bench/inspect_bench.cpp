// Files per second of inspect over a generated tree (20,000 small files and 200 larger ones),
// side by side with clamscan given the same hash signatures as .hdb (md5:size:name) and .hsb
// (sha256:size:name) databases, container and format scanning off, in the same run.
//
//   inspect_bench [--benchmark_filter=...]     VELTRANE_BENCH_SIGS (filler signatures, default 200000)
//
// clamscan comes from Debian's clamav package (apt-get install clamav); without it only our figure
// is reported. The tree is generated once under $TMPDIR (or /tmp) and removed at exit. Both sides
// run on one thread over a warm page cache; clamscan's "net" rate leaves out its database load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/core.h>

#include "base/digest.h"
#include "bench/timed.h"
#include "internal/av/start.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/inspect.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace {

using veltrane::Digest;

constexpr int kSmall = 20000, kLarge = 200;

struct corpus {
  std::string dir, tree, winTree;
  int files = 0, known = 0;
  double bytes = 0;
};

struct figures {
  double ours = 0, clam = 0, clamNet = 0;
  bool clamRan = false;
} results;

std::string winOf(const std::string& host) {
  std::string w = "C:";
  for (char c : host) w += c == '/' ? '\\' : c;
  return w;
}

std::string randomHex(std::mt19937_64& rng, size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes * 2; ++i) s += kDigits[rng() & 15];
  return s;
}

// Text of lower-case words: no rule of ours hits it, no format parser of clamscan wants it.
std::string filler(std::mt19937_64& rng, size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    uint64_t v = rng();
    for (int k = 0; k < 8 && s.size() < n; ++k, v >>= 8) s += (v & 0xff) % 7 == 0 ? ' ' : char('a' + (v & 0xff) % 26);
  }
  return s;
}

corpus& data() {
  static corpus* c = [] {
    auto* c = new corpus;
    const char* tmp = std::getenv("TMPDIR");
    c->dir = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/veltrane-inspect-bench-" + std::to_string(getpid());
    c->tree = c->dir + "/tree";
    c->winTree = winOf(c->tree);
    std::filesystem::create_directories(c->dir + "/engine");
    std::filesystem::create_directories(c->dir + "/empty");
    std::ofstream hdb(c->dir + "/sigs.hdb"), hsb(c->dir + "/sigs.hsb"), tsv(c->dir + "/engine/hashes.tsv");
    std::mt19937_64 rng(7);
    for (int i = 0; i < kSmall + kLarge; ++i) {
      bool large = i >= kSmall;
      size_t size = large ? (1 << 20) + rng() % (3 << 20) : 200 + rng() % 8000;
      std::string dir = fmt::format("{}/d{:03}", c->tree, i % 400);
      std::filesystem::create_directories(dir);
      std::string body = filler(rng, size);
      std::ofstream(fmt::format("{}/f{:05}.txt", dir, i), std::ios::binary) << body;
      c->files++;
      c->bytes += double(size);
      if (i % (large ? 10 : 50) != 0) continue;  // the known ones, half by MD5, half by SHA-256
      std::string name = fmt::format("Bench.Known-{}", i);
      bool md5 = (i / (large ? 10 : 50)) % 2 == 0;
      Digest d = md5 ? Digest::MD5() : Digest::SHA256();
      d.Update(body);
      std::string hex = d.HexFinal();
      (md5 ? hdb : hsb) << hex << ':' << size << ':' << name << '\n';
      tsv << (md5 ? 'm' : 's') << '\t' << hex << '\t' << size << '\t' << name << "\t\n";
      c->known++;
    }
    const char* n = std::getenv("VELTRANE_BENCH_SIGS");
    long sigs = n && *n ? std::strtol(n, nullptr, 10) : 200000;
    for (long i = 0; i < sigs; ++i) {
      bool md5 = i % 5 != 0;
      std::string hex = randomHex(rng, md5 ? 16 : 32);
      long size = 100 + long(rng() % 5000000);
      std::string name = fmt::format("Bench.Filler-{}", i);
      (md5 ? hdb : hsb) << hex << ':' << size << ':' << name << '\n';
      tsv << (md5 ? 'm' : 's') << '\t' << hex << '\t' << size << '\t' << name << "\t\n";
    }
    tsv.close();
    veltrane::platform::Setenv("VELTRANE_AV_DIR", winOf(c->dir + "/engine"));
    std::ofstream(c->dir + "/engine/behavior.json") << R"({"enabled":false})";  // no watchers beside the inspections
    veltrane::av::Init();
    std::atexit([] { std::filesystem::remove_all(data().dir); });
    return c;
  }();
  return *c;
}

int inspectTree(const corpus& c) {
  int found = 0;
  (void)veltrane::platform::fs::Walk(c.winTree, [&](const std::string& path, const veltrane::platform::fs::Info& info) {
    if (info.IsFile() && veltrane::av::engine::inspect(path, info.size)) ++found;
    return veltrane::platform::fs::WalkAction::kContinue;
  });
  return found;
}

void BM_Inspect(benchmark::State& st) {
  corpus& c = data();
  int found = inspectTree(c);  // warms the page cache for both sides
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) found = inspectTree(c);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  results.ours = double(c.files) * double(st.iterations()) / secs;
  st.counters["files_per_s"] = results.ours;
  st.counters["MB_per_s"] = c.bytes / 1e6 * double(st.iterations()) / secs;
  st.counters["found"] = found;
  st.counters["expected"] = c.known;
}

bool haveClamscan() { return std::system("command -v clamscan >/dev/null 2>&1") == 0; }

// Wall seconds of one clamscan run over dir and the number of its FOUND lines.
std::pair<double, int> clamscan(const corpus& c, const std::string& dir) {
  std::string cmd = fmt::format(
      "clamscan -r -i --follow-dir-symlinks=0 --follow-file-symlinks=0 --max-scantime=0 --max-filesize=10M "
      "--max-scansize=10M --scan-archive=no --scan-mail=no --scan-ole2=no --scan-pdf=no --scan-swf=no "
      "--scan-html=no --scan-xmldocs=no --scan-hwp3=no --scan-onenote=no --scan-image=no "
      "--scan-image-fuzzy-hash=no --scan-pe=no --scan-elf=no -d '{0}/sigs.hdb' -d '{0}/sigs.hsb' '{1}' 2>&1",
      c.dir, dir);
  auto t0 = std::chrono::steady_clock::now();
  int found = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      if (std::string_view(line).ends_with(" FOUND\n")) ++found;
    }
    ::pclose(p);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), found};
}

void BM_Clamscan(benchmark::State& st) {
  if (!haveClamscan()) {
    st.SkipWithError("clamscan not found (apt-get install clamav)");
    return;
  }
  corpus& c = data();
  double load = clamscan(c, c.dir + "/empty").first;
  double secs = 0;
  int found = 0;
  for (auto _ : st) {
    auto [s, f] = clamscan(c, c.tree);
    secs += s;
    found = f;
  }
  double runs = double(st.iterations());
  results.clam = double(c.files) * runs / secs;
  results.clamNet = double(c.files) * runs / std::max(1e-9, secs - load * runs);
  results.clamRan = true;
  st.counters["files_per_s"] = results.clam;
  st.counters["net_files_per_s"] = results.clamNet;
  st.counters["db_load_s"] = load;
  st.counters["found"] = found;
  st.counters["expected"] = c.known;
}

BENCHMARK(BM_Inspect)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Clamscan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.ours > 0) fmt::print("inspect: {:.0f} files/s\n", results.ours);
  if (!results.clamRan) {
    fmt::print("clamscan not found: only our figure (install Debian's clamav to compare)\n");
  } else if (results.ours > 0) {
    fmt::print("clamscan: {:.0f} files/s ({:.0f} without its database load); inspect / clamscan = {:.2f} ({:.2f} net)\n",
               results.clam, results.clamNet, results.ours / results.clam, results.ours / results.clamNet);
  }
  return 0;
}

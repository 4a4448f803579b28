// Reading a .cvd of 2.5 million hash signatures into a table, side by side with clamscan loading the
// same container (its database load: a scan of an empty folder), in the same run.
//
//   cvd_bench [--benchmark_filter=...]
//     VELTRANE_BENCH_HASHDB   a folder of make-hashdb.sh output (sigs.hdb, sigs.hsb) to build from;
//                             without it the same filler lines (2,000,000 MD5, 500,000 SHA-256) are
//                             generated here
//
// sigtool and clamscan come from Debian's clamav package. The container is built once under $TMPDIR
// (or /tmp) and removed at exit. Reported: wall seconds and peak memory of each side.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/avdb/cvd.h"

namespace {

struct corpus {
  std::string dir, cud, winCud;
  bool ok = false;
  std::string why;
};

struct figures {
  double ours = 0, oursMB = 0, clam = 0, clamMB = 0;
  int64_t entries = 0;
} results;

std::string winOf(const std::string& host) {
  std::string w = "C:";
  for (char c : host) w += c == '/' ? '\\' : c;
  return w;
}

// make-hashdb.sh's filler lines: random digests, sizes and numbered names.
void writeFillers(const std::string& dir) {
  std::mt19937_64 rng(1);
  auto hex = [&](size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes * 2; ++i) s += kDigits[rng() & 15];
    return s;
  };
  std::ofstream hdb(dir + "/sigs.hdb"), hsb(dir + "/sigs.hsb");
  for (int i = 0; i < 2000000; ++i) hdb << fmt::format("{}:{}:Test.Filler.MD5-{:07d}\n", hex(16), 1 + rng() % 5000000, i);
  for (int i = 0; i < 500000; ++i) hsb << fmt::format("{}:{}:Test.Filler.SHA256-{:07d}\n", hex(32), 1 + rng() % 5000000, i);
}

corpus& data() {
  static corpus* c = [] {
    auto* c = new corpus;
    const char* tmp = std::getenv("TMPDIR");
    c->dir = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/veltrane-cvd-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(c->dir + "/src");
    std::filesystem::create_directories(c->dir + "/empty");
    std::atexit([] { std::filesystem::remove_all(data().dir); });
    if (std::system("command -v sigtool >/dev/null 2>&1") != 0) {
      c->why = "sigtool not found (apt-get install clamav)";
      return c;
    }
    const char* from = std::getenv("VELTRANE_BENCH_HASHDB");
    if (from && *from) {
      for (const char* f : {"sigs.hdb", "sigs.hsb"})
        std::filesystem::copy_file(std::string(from) + "/" + f, c->dir + "/src/" + f);
    } else {
      writeFillers(c->dir + "/src");
    }
    std::ofstream(c->dir + "/src/COPYING") << "bench\n";
    std::string cmd = fmt::format("cd '{}/src' && printf '27\\nbench\\n' | sigtool --build=sigs.cud --unsigned >/dev/null", c->dir);
    if (std::system(cmd.c_str()) != 0) {
      c->why = "sigtool --build failed";
      return c;
    }
    c->cud = c->dir + "/sigs.cud";
    std::filesystem::rename(c->dir + "/src/sigs.cud", c->cud);
    c->winCud = winOf(c->cud);
    c->ok = true;
    return c;
  }();
  return *c;
}

void BM_ParseCVD(benchmark::State& st) {
  corpus& c = data();
  if (!c.ok) return st.SkipWithError(c.why.c_str());
  double before = veltrane::bench::residentMB(), peak = 0;
  results.ours = veltrane::bench::timed(st, [&] {
    veltrane::av::engine::HashTableBuilder b;
    auto r = veltrane::av::db::parseCVD(c.winCud, b);
    if (!r.status) return st.SkipWithError(r.status.error().text().c_str());
    results.entries = r.count;
    auto t = b.Build();
    peak = std::max(peak, veltrane::bench::residentMB() - before);
    benchmark::DoNotOptimize(t->Size());
  });
  results.oursMB = peak;
  st.counters["parse_s"] = results.ours;
  st.counters["entries"] = static_cast<double>(results.entries);
  st.counters["table_MB"] = peak;
}

// Wall seconds and peak resident MB of one clamscan loading the container over an empty folder.
std::pair<double, double> clamscanLoad(const corpus& c) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (FILE* devnull = std::freopen("/dev/null", "w", stdout)) (void)devnull;
    if (FILE* devnull = std::freopen("/dev/null", "w", stderr)) (void)devnull;
    std::string empty = c.dir + "/empty";
    execlp("clamscan", "clamscan", "--no-summary", "-d", c.cud.c_str(), empty.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {secs, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

void BM_ClamscanLoad(benchmark::State& st) {
  corpus& c = data();
  if (!c.ok) return st.SkipWithError(c.why.c_str());
  if (std::system("command -v clamscan >/dev/null 2>&1") != 0) return st.SkipWithError("clamscan not found (apt-get install clamav)");
  double mb = 0;
  results.clam = veltrane::bench::timed(st, [&] { mb = clamscanLoad(c).second; });
  results.clamMB = mb;
  st.counters["load_s"] = results.clam;
  st.counters["peak_MB"] = mb;
}

BENCHMARK(BM_ParseCVD)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ClamscanLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.ours > 0)
    fmt::print("parseCVD: {} entries in {:.2f} s, table {:.0f} MB above the start\n", results.entries, results.ours, results.oursMB);
  if (results.ours > 0 && results.clam > 0)
    fmt::print("clamscan load: {:.2f} s, peak {:.0f} MB; parseCVD / clamscan = {:.2f}\n", results.clam, results.clamMB,
               results.ours / results.clam);
  return 0;
}

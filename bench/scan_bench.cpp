// A path scan of the shared corpus against clamscan, both given the same hash signatures, each run
// as a child process timed from outside (wall time and peak RSS, the signature load included), and
// each child's detections checked against the corpus's expected list.
//
//   scan_bench --scan DIR --db DB [--threads N]   scan mode: one path scan of DIR with DB/hashes.tsv,
//                                                 printing "PATH: NAME FOUND" lines (as clamscan -i)
//   SCAN_BENCH_CORPUS=... SCAN_BENCH_DB=... scan_bench [--benchmark_filter=...]
//
// The corpus and DB come from peers/make-corpus.sh and peers/make-hashdb.sh. Files above 8 MiB are
// hashed by their first 1 MiB by design, so a planted file that large is listed apart rather than
// counted against the detected set. clamscan runs with bench-clamscan.sh's flags.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/av/start.h"
#include "internal/avengine/inspect.h"
#include "internal/avengine/scan.h"
#include "platform/machine.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;

std::string winOf(const std::string& host) {
  std::string w = "C:";
  for (char c : host) w += c == '/' ? '\\' : c;
  return w;
}

std::string hostOf(const std::string& win) {
  std::string h = win.substr(2);
  for (char& c : h)
    if (c == '\\') c = '/';
  return h;
}

// ---- scan mode ----

int scanMode(const std::string& dir, const std::string& db, int threads) {
  const char* tmp = std::getenv("TMPDIR");
  std::string engine = fmt::format("{}/veltrane-scan-bench-{}", tmp && *tmp ? tmp : "/tmp", getpid());
  fsys::create_directories(engine);
  fsys::create_symlink(fsys::absolute(db + "/hashes.tsv"), engine + "/hashes.tsv");
  veltrane::platform::Setenv("VELTRANE_AV_DIR", winOf(engine));
  veltrane::platform::Setenv("VELTRANE_HOME", winOf(engine + "/home"));
  std::ofstream(engine + "/behavior.json") << R"({"enabled":false})";  // no watchers beside the scan
  veltrane::av::Init();
  veltrane::av::engine::detail::SetInspectThreads(threads);
  auto t0 = std::chrono::steady_clock::now();
  auto t = veltrane::av::engine::StartScan("path", winOf(fsys::absolute(dir).lexically_normal().string()));
  int rc = 0;
  if (!t) {
    fmt::print(stderr, "{}\n", t.error().text());
    rc = 2;
  } else {
    auto done = veltrane::av::engine::detail::WaitTask(t->id);
    for (const auto& f : done->threats) fmt::print("{}: {} FOUND\n", hostOf(f.path), f.name);
    fmt::print(stderr, "Scanned files: {} in {:.2f} s after the store load\n", done->scanned,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::fflush(stdout);
  fsys::remove_all(engine);
  return rc;
}

// ---- benchmark mode ----

struct child {
  double secs = 0;
  long rssKiB = 0;
  int status = 0;
  std::string out;
};

// Runs argv with stdout into a file; wall time from outside, peak RSS from wait4.
child runChild(const std::vector<std::string>& argv, const std::string& outFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  child c;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    c.status = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
  }
  struct rusage ru {};
  ::wait4(pid, &c.status, 0, &ru);
  c.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.rssKiB = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  c.out = outFile;
  return c;
}

struct setup {
  std::string corpus, db, work;
  std::set<std::string> expected;  // "relpath\tname"
  std::set<std::string> large;     // expected entries above 8 MiB
  long files = 0, largest = 0;
  double bytes = 0;
};

setup& env() {
  static setup* s = [] {
    auto* s = new setup;
    const char* c = std::getenv("SCAN_BENCH_CORPUS");
    const char* d = std::getenv("SCAN_BENCH_DB");
    if (!c || !d) return s;
    s->corpus = fsys::canonical(c).string();
    s->db = fsys::canonical(d).string();
    s->work = fmt::format("{}/veltrane-scan-bench-out-{}", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", getpid());
    fsys::create_directories(s->work + "/empty");
    for (auto& e : fsys::recursive_directory_iterator(s->corpus)) {
      std::error_code ec;
      if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
      long size = static_cast<long>(e.file_size());
      s->files++;
      s->bytes += double(size);
      s->largest = std::max(s->largest, size);
      // Warm the page cache once, so that no child pays for the disk.
      std::ifstream f(e.path(), std::ios::binary);
      static char buf[1 << 20];
      while (f.read(buf, sizeof buf) || f.gcount() > 0) {
      }
    }
    std::ifstream ex(s->db + "/expected.tsv");
    for (std::string line; std::getline(ex, line);) {
      if (line.empty()) continue;
      std::string rel = line.substr(0, line.find('\t'));
      std::error_code ec;
      auto size = fsys::file_size(s->corpus + "/" + rel, ec);
      (!ec && size > (8u << 20) ? s->large : s->expected).insert(line);
    }
    return s;
  }();
  return *s;
}

// The "PATH: NAME FOUND" lines as "relpath\tname", without clamscan's ".UNOFFICIAL".
std::set<std::string> detections(const setup& s, const std::string& file) {
  std::set<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.ends_with(" FOUND")) continue;
    line.resize(line.size() - 6);
    size_t sep = line.rfind(": ");
    if (sep == std::string::npos) continue;
    std::string path = line.substr(0, sep), name = line.substr(sep + 2);
    if (name.ends_with(".UNOFFICIAL")) name.resize(name.size() - 11);
    if (path.starts_with(s.corpus + "/")) path = path.substr(s.corpus.size() + 1);
    out.insert(path + "\t" + name);
  }
  return out;
}

void report(benchmark::State& st, const setup& s, const child& c) {
  auto got = detections(s, c.out);
  long missing = 0, extra = 0, largeFound = 0;
  for (const auto& e : s.expected) missing += !got.count(e);
  for (const auto& g : got) {
    if (s.large.count(g)) {
      largeFound++;
      continue;
    }
    extra += !s.expected.count(g);
  }
  st.counters["files_per_s"] = double(s.files) / c.secs;
  st.counters["MB_per_s"] = s.bytes / 1e6 / c.secs;
  st.counters["rss_MiB"] = double(c.rssKiB) / 1024;
  st.counters["missing"] = double(missing);
  st.counters["extra"] = double(extra);
  st.counters["large_expected"] = double(s.large.size());
  st.counters["large_found"] = double(largeFound);
  if (!WIFEXITED(c.status)) st.SkipWithError("the child did not exit normally");
}

void BM_Clamscan(benchmark::State& st) {
  setup& s = env();
  if (s.corpus.empty()) return st.SkipWithError("SCAN_BENCH_CORPUS and SCAN_BENCH_DB are not set");
  long cap = s.largest / 1048576 + 2;
  std::vector<std::string> argv = {"clamscan", "-r", "-i", "--follow-dir-symlinks=0", "--follow-file-symlinks=0",
                                   "--max-scantime=0", fmt::format("--max-filesize={}M", cap),
                                   fmt::format("--max-scansize={}M", cap)};
  for (const char* f : {"archive", "mail", "ole2", "pdf", "html", "swf", "xmldocs", "hwp3", "onenote", "image"})
    argv.push_back(fmt::format("--scan-{}=no", f));
  for (const char* db : {"/sigs.hdb", "/sigs.hsb"}) {
    argv.push_back("-d");
    argv.push_back(s.db + db);
  }
  argv.push_back(s.corpus);
  child c;
  for (auto _ : st) c = runChild(argv, s.work + "/clamscan.out");
  report(st, s, c);
}

void BM_Scan(benchmark::State& st) {
  setup& s = env();
  if (s.corpus.empty()) return st.SkipWithError("SCAN_BENCH_CORPUS and SCAN_BENCH_DB are not set");
  std::string self = fsys::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {self, "--scan", s.corpus, "--db", s.db, "--threads",
                                   std::to_string(st.range(0))};
  child c;
  for (auto _ : st) c = runChild(argv, s.work + fmt::format("/ours-{}.out", st.range(0)));
  report(st, s, c);
}

BENCHMARK(BM_Clamscan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Scan)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "--scan" && std::string_view(argv[3]) == "--db") {
    int threads = argc >= 7 && std::string_view(argv[5]) == "--threads" ? std::atoi(argv[6]) : 0;
    return scanMode(argv[2], argv[4], threads);
  }
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  return 0;
}

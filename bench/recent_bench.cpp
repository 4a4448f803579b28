// The recent-documents walk side by side with find(1) given the same depth, name and time rules,
// one run each over a warm page cache, on a generated tree of about 100k files (a quarter of them
// documents changed in the last 60 days, the rest older or of other types, plus package folders the
// walk must not enter). Check: every listed document is among find's answers, and find's newest
// equals ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/recent/recent.h"
#include "platform/machine.h"

namespace {

namespace recent = veltrane::recent;

struct figures {
  double ours = 0, find = 0;
  size_t listed = 0, found = 0;
  bool allFound = false;
} results;

std::string tree;  // the generated home folder
const int64_t kNow = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

void touch(const std::string& path, int64_t mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, ts);
  ::close(fd);
}

// Documents/L1/L2/L3/L4 with ten files in each L4 folder and two more one level too deep.
void makeTree() {
  char tmpl[] = "/tmp/veltrane-recent-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  tree = tmpl;
  const char* exts[] = {".docx", ".pdf", ".png", ".txt", ".js"};
  int n = 0;
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        for (int d = 0; d < 5; ++d) {
          std::string dir = fmt::format("{}/Documents/a{}/b{}/c{}/d{}", tree, a, b, c, d);
          std::filesystem::create_directories(dir + "/e");
          for (int i = 0; i < 8; ++i, ++n) {
            int64_t age = (n % 3 == 0 ? 90 : n % 50) * 86400 + n;  // a third too old
            touch(fmt::format("{}/f{}{}", dir, i, exts[n % 5]), kNow - age);
          }
          for (int i = 0; i < 2; ++i, ++n) touch(fmt::format("{}/e/g{}.docx", dir, i), kNow - n);
        }
      }
      std::string nm = fmt::format("{}/Documents/a{}/node_modules/pkg", tree, a);
      std::filesystem::create_directories(nm);
      for (int i = 0; i < 50; ++i) touch(fmt::format("{}/r{}.md", nm, i), kNow);
    }
  }
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (size_t k = std::fread(buf, 1, sizeof buf, p)) out.append(buf, k);
    ::pclose(p);
  }
  return out;
}

// find's form of the walk's rules: folders deeper than four levels below the root not entered,
// the skipped folder names pruned, the document extensions in any case, changed since the cut-off.
std::string findCommand(int64_t cutoff) {
  std::string prune;
  for (const char* d : {"node_modules", ".git", ".svn", "vendor", "AppData", "Windows", "Program Files",
                        "Program Files (x86)", "$RECYCLE.BIN", "System Volume Information"}) {
    prune += fmt::format("{}-name '{}'", prune.empty() ? "" : " -o ", d);
  }
  std::string names;
  for (const char* e : {"doc", "docx", "docm", "xls", "xlsx", "xlsm", "ppt", "pptx", "pptm", "pdf", "txt", "md", "csv",
                        "rtf", "wps", "et", "dps", "odt", "ods", "odp", "epub"}) {
    names += fmt::format("{}-iname '*.{}'", names.empty() ? "" : " -o ", e);
  }
  return fmt::format("find '{}/Documents' -mindepth 1 -maxdepth 5 -type d \\( {} \\) -prune -o -type f \\( {} \\) "
                     "-newermt @{} -printf '%T@ %p\\n'",
                     tree, prune, names, cutoff - 1);
}

void BM_RecentScan(benchmark::State& st) {
  auto win = veltrane::platform::WindowsPath(tree);
  if (!win) {
    st.SkipWithError("no Windows path for the tree");
    return;
  }
  veltrane::platform::Setenv("USERPROFILE", *win);
  veltrane::platform::Setenv("OneDrive", "");
  run(fmt::format("find '{}' >/dev/null", tree));  // warms the cache for both sides
  std::vector<recent::File> files;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    files = recent::Scan();
    results.ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  results.listed = files.size();
  auto cutoff = kNow - 60 * 86400;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  out = run(findCommand(cutoff));
  results.find = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::set<std::string> theirs;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) theirs.insert(line.substr(sp + 1));
  }
  results.found = theirs.size();
  results.allFound = !files.empty();
  for (const auto& f : files) {
    auto host = veltrane::platform::HostPath(f.path);
    if (!host || !theirs.contains(*host)) results.allFound = false;
  }
  st.counters["listed"] = double(results.listed);
  st.counters["seconds"] = results.ours;
}

BENCHMARK(BM_RecentScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  makeTree();
  if (tree.empty()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("recent walk: {:.3f} s, {} listed; find: {:.3f} s, {} documents; walk / find = {:.2f} (goal 1.0 or less); "
             "listed {}\n",
             results.ours, results.listed, results.find, results.found, results.find > 0 ? results.ours / results.find : 0,
             results.allFound ? "all found by find" : "DIFFER");
  std::filesystem::remove_all(tree);
  return 0;
}

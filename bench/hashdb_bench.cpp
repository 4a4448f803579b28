// Load and lookup of a bootstrap store the size of the real ClamAV databases, side by side with a
// plain std::unordered_map<std::string, hashSig> in the same run.
//
//   hashdb_bench [--benchmark_filter=...]      VELTRANE_BENCH_ENTRIES (default 5000000: 4/5 MD5)
//
// The store file is generated once under $TMPDIR (or /tmp) and removed at exit. Reported: load
// seconds, resident memory the loaded store adds (MB), lookups per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/avengine/hashsig.h"

namespace {

using veltrane::av::engine::hashSig;
using veltrane::av::engine::HashTable;

struct corpus {
  std::string hostDir, winPath;
  std::vector<std::string> probesMd5, probesSha;  // half known, half unknown
  size_t entries = 0;
};

// Each 64-bit draw supplies up to 16 hex digits, lowest four bits first, so a 16-byte digest takes
// two draws and a 32-byte one takes four.
std::string randomHex(std::mt19937_64& rng, size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 16 && s.size() < bytes * 2; ++k, v >>= 4) s += kDigits[v & 15];
  }
  return s;
}

// The Windows path of a host path under the host profile, where C:\ is the host root.
std::string winOf(const std::string& host) {
  std::string w = "C:";
  // The path must be absolute, since its leading slash becomes the root's backslash: /tmp/a turns
  // into C:\tmp\a.
  for (char c : host) w += c == '/' ? '\\' : c;
  return w;
}

// The first call writes the store file and picks the probes; later calls return the same corpus.
// It is never freed, so the exit handler can still read hostDir from it.
corpus& data() {
  static corpus* c = [] {
    auto* c = new corpus;
    const char* n = std::getenv("VELTRANE_BENCH_ENTRIES");
    c->entries = n && *n ? std::strtoull(n, nullptr, 10) : 5000000;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/veltrane-hashdb-bench-" +
                      std::to_string(getpid());
    std::filesystem::create_directories(dir);
    c->hostDir = dir;
    c->winPath = winOf(dir + "/hashes.tsv");
    // The fixed seed gives the same digests and probes on every run with the same entry count,
    // which keeps runs comparable.
    std::mt19937_64 rng(1);
    std::ofstream out(dir + "/hashes.tsv", std::ios::binary);
    std::string line;
    size_t md5s = c->entries * 4 / 5;
    for (size_t i = 0; i < c->entries; ++i) {
      bool md5 = i < md5s;
      std::string hex = randomHex(rng, md5 ? 16 : 32);
      // Names as distinct as the real databases' ("Win.Trojan.Agent-1234567-0").
      line = fmt::format("{}\t{}\t{}\tWin.Trojan.Agent-{:07d}-0\t\n", md5 ? 'm' : 's', hex, rng() % 5000000, i);
      out << line;
      // Every tenth digest becomes a known probe: at the default size, 400,000 of the 4,000,000
      // MD5 and 100,000 of the 1,000,000 SHA-256 entries.
      if (i % 10 == 0) (md5 ? c->probesMd5 : c->probesSha).push_back(hex);
    }
    out.close();
    for (auto* v : {&c->probesMd5, &c->probesSha}) {
      // The count is taken before the loop because push_back grows the same vector; testing
      // against size() would never end. The digests added are fresh random ones, so a match with a
      // stored entry is negligibly likely.
      size_t known = v->size();
      for (size_t i = 0; i < known; ++i) v->push_back(randomHex(rng, v == &c->probesMd5 ? 16 : 32));
    }
    std::atexit([] { std::filesystem::remove_all(data().hostDir); });
    return c;
  }();
  return *c;
}

// Holds the loaded table between benchmarks, so the lookup run can reuse what the load run left.
std::shared_ptr<const HashTable>& compact() {
  static std::shared_ptr<const HashTable> t;
  return t;
}
std::unordered_map<std::string, hashSig>& plain() {
  static std::unordered_map<std::string, hashSig> m;
  return m;
}

void BM_LoadCompact(benchmark::State& st) {
  corpus& c = data();
  plain() = {};
  for (auto _ : st) {
    // The previous table has to go before the memory reading, or its release would hide part of
    // the new table's growth.
    compact().reset();
    double before = veltrane::bench::residentMB();
    auto t0 = std::chrono::steady_clock::now();
    auto t = veltrane::av::engine::ReadHashTSV(c.winPath);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!t) {
      st.SkipWithError(t.error().text().c_str());
      return;
    }
    compact() = *t;
    st.counters["load_s"] = secs;
    st.counters["rss_MB"] = veltrane::bench::residentMB() - before;
    st.counters["entries"] = static_cast<double>(compact()->Size());
    st.counters["table_MB"] = static_cast<double>(compact()->MemoryBytes()) / 1048576.0;
  }
}

// Builds keys as kind, colon, digest, the form the map lookup must repeat. Lines with fewer than
// four fields are skipped, and a repeated key keeps the last entry.
veltrane::Status loadPlain() {
  auto& m = plain();
  m = {};
  // Room for all entries up front keeps rehashing out of the timed load.
  m.reserve(data().entries);
  return veltrane::av::engine::ReadLines(data().winPath, [&](std::string_view line) {
    std::string_view f[5];
    size_t n = veltrane::av::engine::SplitTabs(line, f, 5);
    if (n < 4) return;
    std::string key(f[0]);
    key += ':';
    key += f[1];
    m[std::move(key)] = hashSig{veltrane::av::engine::ParseDecimal(f[2]), std::string(f[3]), n >= 5 && f[4] == "max"};
  });
}

void BM_LoadUnorderedMap(benchmark::State& st) {
  // Generates the file now if no benchmark has yet; otherwise loadPlain would do so inside the
  // timed section.
  data();
  compact().reset();
  for (auto _ : st) {
    plain() = {};
    double before = veltrane::bench::residentMB();
    auto t0 = std::chrono::steady_clock::now();
    auto s = loadPlain();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!s) {
      st.SkipWithError(s.error().text().c_str());
      return;
    }
    st.counters["load_s"] = secs;
    st.counters["rss_MB"] = veltrane::bench::residentMB() - before;
    st.counters["entries"] = static_cast<double>(plain().size());
  }
}

// One million digests a pass: 800 k MD5 and 200 k SHA-256 probes, half of them known.
template <class Probe>
void lookups(benchmark::State& st, Probe probe) {
  corpus& c = data();
  size_t hits = 0, done = 0;
  const size_t nm = c.probesMd5.size(), ns = c.probesSha.size();
  for (auto _ : st) {
    for (size_t i = 0; i < 1000000; ++i) {
      bool md5 = i % 5 != 4;
      // The multiplier scatters the probes instead of walking them in order. With 800,000 MD5
      // probes, i = 1 reads index 7,919 and i = 102 wraps round to 7,738.
      const std::string& hex = md5 ? c.probesMd5[(i * 7919) % nm] : c.probesSha[(i * 7919) % ns];
      hits += probe(md5 ? 'm' : 's', hex);
    }
    done += 1000000;
  }
  // Using the count keeps the optimizer from dropping the lookups.
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(static_cast<int64_t>(done));
  st.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(done);
}

void BM_LookupCompact(benchmark::State& st) {
  // Loads the table outside the timed loop when a filter has left out the load benchmark.
  if (!compact()) compact() = veltrane::av::engine::ReadHashTSV(data().winPath).value();
  const HashTable& t = *compact();
  lookups(st, [&](char kind, const std::string& hex) { return t.Find(kind, hex).has_value(); });
}

void BM_LookupUnorderedMap(benchmark::State& st) {
  if (plain().empty()) (void)loadPlain();
  const auto& m = plain();
  // Declared outside the lambda so its buffer is reused, sparing most lookups an allocation.
  std::string key;
  lookups(st, [&](char kind, const std::string& hex) {
    key.assign(1, kind);
    key += ':';
    key += hex;
    return m.find(key) != m.end();
  });
}

// Order matters: each load benchmark empties the other store, so each lookup is registered
// straight after its own load.
BENCHMARK(BM_LoadCompact)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUnorderedMap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupUnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The store's installer download of a 256 MiB body from a loopback server, side by side with
// `curl -o` fetching the same address, one run each:
//
//   VELTRANE_BENCH_DIR=/some/disk/folder store_bench   (default: the working folder)
//   VELTRANE_BENCH_MIB=64 store_bench                  (a smaller body)
//
// The download runs as the store runs it (pieces, progress record, ".part" and rename) in its
// verification mode, so nothing is started. Goal: ours / curl = 1.15 or less. Check: both files
// have the body's length.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/appstore/appstore.h"
#include "testing/loopback.h"

namespace {

namespace stdfs = std::filesystem;
using veltrane::bench::envOr;

struct figures {
  double ours = 0, curl = 0;
  bool curlRan = false;
} results;

int64_t bodyBytes() { return std::atoll(envOr("VELTRANE_BENCH_MIB", "256").c_str()) << 20; }
std::string benchDir() { return veltrane::bench::benchPath("store-bench"); }

veltrane::testing::LoopbackServer& server() {
  static veltrane::testing::LoopbackServer srv([](const veltrane::testing::Received&, veltrane::testing::Conn& c) {
    std::string mib(1 << 20, 'i');
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bodyBytes()))) return;
    for (int64_t left = bodyBytes(); left > 0; left -= mib.size())
      if (!c.Write(std::string_view(mib).substr(0, std::min<int64_t>(left, mib.size())))) return;
  });
  return srv;
}

void BM_StoreDownload(benchmark::State& st) {
  namespace appstore = veltrane::appstore;
  appstore::SetOrigin(server().URL());
  results.ours = veltrane::bench::timed(st, [&] {
    auto id = appstore::StartInstall("wechat");
    appstore::detail::WaitIdle();
    auto t = id ? appstore::Progress(*id) : std::nullopt;
    if (!t || t->stage != "done") st.SkipWithError(t ? t->error.c_str() : "not started");
  });
  auto size = stdfs::file_size(benchDir() + "/home/downloads/WeChatSetup.exe");
  if (static_cast<int64_t>(size) != bodyBytes()) st.SkipWithError("ours: wrong length");
}

void BM_CurlO(benchmark::State& st) {
  std::string out = benchDir() + "/curl.bin";
  std::string cmd = fmt::format("curl -s --noproxy '*' -o '{}' '{}/wechat/WeChatSetup.exe'", out, server().URL());
  results.curl = veltrane::bench::timed(st, [&] {
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("curl failed");
  });
  if (static_cast<int64_t>(stdfs::file_size(out)) != bodyBytes()) st.SkipWithError("curl: wrong length");
  results.curlRan = true;
}

BENCHMARK(BM_StoreDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CurlO)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  stdfs::create_directories(benchDir() + "/home");
  // The host profile takes a Windows variable from the process environment, a host path as a path on C:.
  ::setenv("VELTRANE_HOME", (benchDir() + "/home").c_str(), 1);
  ::setenv("VELTRANE_STORE_NOLAUNCH", "1", 1);
  if (!veltrane::bench::runAll(&argc, argv)) return 1;
  if (results.ours > 0 && results.curlRan) {
    fmt::print("download {} MiB: ours {:.3f} s, curl -o {:.3f} s; ours / curl = {:.2f} (goal 1.15 or less)\n",
               bodyBytes() >> 20, results.ours, results.curl, results.ours / results.curl);
  }
  stdfs::remove_all(benchDir());
  return 0;
}

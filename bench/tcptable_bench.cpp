// The TCP table with owning pids over 2,000 loop-back sockets and 500 processes, side by side with
// `ss -tanp` (iproute2) over the same sockets in the same run.
//
//   tcptable_bench [--benchmark_filter=...]   VELTRANE_BENCH_SOCKETS (default 2000), VELTRANE_BENCH_PROCS (500)
//
// Run it inside its own network namespace (unshare -n) so the table holds only its sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "platform/net.h"
#include "bench/timed.h"

namespace {

using Clock = std::chrono::steady_clock;

struct figures {
  double ours = 0, ss = 0;
  size_t rows = 0;
} results;

std::vector<pid_t> children;
std::vector<int> sockets;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// Listener/client/server triples on loopback, so the table holds every kind of row; then sleeping
// children that inherit a share of them, so the owners are spread over many processes.
void setUp() {
  int want = envInt("VELTRANE_BENCH_SOCKETS", 2000);
  while (static_cast<int>(sockets.size()) < want) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 8);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(l, nullptr, nullptr);
    for (int fd : {l, c, s}) sockets.push_back(fd);
  }
  int procs = envInt("VELTRANE_BENCH_PROCS", 500);
  for (int i = 0; i < procs; i++) {
    pid_t p = ::fork();
    if (p == 0) {
      // Keep only a slice of the sockets, so each has one owner process.
      for (size_t k = 0; k < sockets.size(); ++k) {
        if (static_cast<int>(k % procs) != i) ::close(sockets[k]);
      }
      ::pause();
      ::_exit(0);
    }
    if (p > 0) children.push_back(p);
  }
}

void tearDown() {
  for (pid_t p : children) ::kill(p, SIGKILL);
  for (pid_t p : children) ::waitpid(p, nullptr, 0);
  for (int fd : sockets) ::close(fd);
}

void BM_TcpTable(benchmark::State& state) {
  results.ours = veltrane::bench::timed(state, [] {
    auto t = veltrane::platform::net::TcpTable();
    results.rows = t ? t->size() : 0;
    benchmark::DoNotOptimize(t);
  });
  state.counters["rows"] = static_cast<double>(results.rows);
}
BENCHMARK(BM_TcpTable)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SsPeer(benchmark::State& state) {
  results.ss = veltrane::bench::timed(state, [] {
    if (std::system("ss -tanp >/dev/null 2>&1") != 0) std::abort();
  });
}
BENCHMARK(BM_SsPeer)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  tearDown();
  if (results.ours > 0 && results.ss > 0) {
    fmt::print("TCP table with pids, {} rows: {:.2f} ms; ss -tanp: {:.2f} ms; ratio {:.2f} (goal <= 1.0)\n", results.rows,
               results.ours * 1e3, results.ss * 1e3, results.ours / results.ss);
  }
  benchmark::Shutdown();
  return 0;
}

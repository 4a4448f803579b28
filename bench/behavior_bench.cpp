// The behaviour monitor's steady ticks (nothing new since the last one) over 500 extra processes,
// 200 established connections, 10,000 files in Downloads and 100 Image File Execution Options
// subkeys, side by side with `ps -eo pid,ppid,args` and `ss -tnp` over the same tables in the same
// run. Goals: the process tick costs no more than ps, the connection tick no more than ss, and the
// four watchers at their periods together stay under 1 % of a core.
//
//   behavior_bench [--benchmark_filter=...]   VELTRANE_BENCH_PROCS (sleeping children, default 500)
//
// Run it inside its own network namespace (unshare -n) so the table holds only its sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/timed.h"
#include "internal/av/start.h"
#include "internal/avprotect/behavior.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {

namespace av = veltrane::av;
namespace plat = veltrane::platform;

struct figures {
  double proc = 0, file = 0, reg = 0, net = 0, ps = 0, ss = 0;
} results;

std::string scratch;
std::vector<int> sockets;

std::string winOf(const std::string& host) { return plat::WindowsPath(host).value_or(host); }

void BM_ProcessTick(benchmark::State& state) {
  av::protect::behaviorPrimeProcesses();
  results.proc = veltrane::bench::timed(state, [] { av::protect::behaviorProcessTick(); });
}
BENCHMARK(BM_ProcessTick)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PsPeer(benchmark::State& state) {
  results.ps = veltrane::bench::timed(state, [] {
    if (std::system("ps -eo pid,ppid,args >/dev/null 2>&1") != 0) std::abort();
  });
}
BENCHMARK(BM_PsPeer)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FileTick(benchmark::State& state) {
  av::protect::behaviorPrimeFiles();
  results.file = veltrane::bench::timed(state, [] { av::protect::behaviorFileTick(); });
}
BENCHMARK(BM_FileTick)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_RegistryTick(benchmark::State& state) {
  av::protect::behaviorPrimeRegistry();
  results.reg = veltrane::bench::timed(state, [] { av::protect::behaviorRegistryTick(); });
}
BENCHMARK(BM_RegistryTick)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_NetworkTick(benchmark::State& state) {
  av::protect::behaviorNetworkTick();  // the first tick judges every connection once
  results.net = veltrane::bench::timed(state, [] { av::protect::behaviorNetworkTick(); });
}
BENCHMARK(BM_NetworkTick)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SsPeer(benchmark::State& state) {
  results.ss = veltrane::bench::timed(state, [] {
    if (std::system("ss -tnp >/dev/null 2>&1") != 0) std::abort();
  });
}
BENCHMARK(BM_SsPeer)->Unit(benchmark::kMillisecond)->MinTime(2);

// 100 loop-back client/server pairs: 200 established sockets of this process.
void openConnections() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 128);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < 100; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(l, nullptr, nullptr);
    sockets.push_back(c);
    sockets.push_back(s);
  }
  sockets.push_back(l);
}

// A machine whose profile, ProgramData, Windows folder and registry all lie in the scratch folder.
void setUp() {
  namespace fsys = std::filesystem;
  std::string home = scratch + "/home", downloads = home + "/Downloads";
  fsys::create_directories(downloads);
  fsys::create_directories(scratch + "/programdata");
  fsys::create_directories(scratch + "/windows");
  fsys::create_directories(scratch + "/av");
  static const char* kExts[] = {".exe", ".txt", ".pdf", ".zip", ".dll"};
  for (int i = 0; i < 10000; i++) std::ofstream(fmt::format("{}/f{:05}{}", downloads, i, kExts[i % 5])) << "x";
  // Settings off: Init loads the rules and starts nothing; the ticks are called here.
  std::ofstream(scratch + "/av/behavior.json") << R"({"enabled":false})";

  plat::Profile p = plat::HostProfile();
  p.stateDir = scratch + "/state";
  plat::Install(p);
  plat::Setenv("VELTRANE_AV_DIR", winOf(scratch + "/av"));
  plat::Setenv("VELTRANE_HOME", winOf(scratch + "/vhome"));
  plat::Setenv("USERPROFILE", winOf(home));
  plat::Setenv("PROGRAMDATA", winOf(scratch + "/programdata"));
  plat::Setenv("WINDIR", winOf(scratch + "/windows"));
  std::string seed;
  for (int i = 0; i < 100; i++) {
    seed += fmt::format(
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\app{}.exe]\n"
        "\"GlobalFlag\"=\"0\"\n",
        i);
  }
  seed += "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\n\"a\"=\"C:\\\\a.exe\"\n";
  if (auto st = plat::reg::Seed(seed); !st) std::fprintf(stderr, "registry seed: %s\n", st.error().text().c_str());
  av::Init();
  openConnections();
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/veltrane-behavior-bench-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return 1;
  scratch = buf.data();
  setUp();
  std::vector<pid_t> children = veltrane::bench::startSleepers();
  bool ok = veltrane::bench::runAll(&argc, argv);
  veltrane::bench::stopSleepers(children);
  for (int fd : sockets) ::close(fd);
  std::filesystem::remove_all(scratch);
  if (!ok) return 1;

  auto perSec = [](double tick, std::chrono::seconds period) { return tick / static_cast<double>(period.count()); };
  double core = perSec(results.proc, av::protect::kProcWatchEvery) +
                perSec(results.file, av::protect::kFileWatchEvery) + perSec(results.reg, av::protect::kRegWatchEvery) +
                perSec(results.net, av::protect::kNetWatchEvery);
  fmt::print("steady ticks over {} extra processes: process {:.3f} ms (ps {:.2f} ms, ratio {:.2f}, goal <= 1)\n",
             children.size(), results.proc * 1e3, results.ps * 1e3, results.ps > 0 ? results.proc / results.ps : 0);
  fmt::print("connections {:.3f} ms (ss -tnp {:.2f} ms, ratio {:.2f}, goal <= 1)\n", results.net * 1e3,
             results.ss * 1e3, results.ss > 0 ? results.net / results.ss : 0);
  fmt::print("files {:.3f} ms, registry {:.3f} ms\n", results.file * 1e3, results.reg * 1e3);
  fmt::print("four watchers at their periods: {:.3f} % of a core (goal < 1)\n", core * 100);
  return 0;
}

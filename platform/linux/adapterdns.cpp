// The DNS servers netsh sets on an adapter. They live in the emulated state folder beside the
// registry, one line per adapter ("{guid}\taddr,addr"), and overlay the adapters as listed; the
// host's own network configuration is never touched.
#include <atomic>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/net.h"

namespace veltrane::platform::net {

namespace {

std::atomic<uint64_t> generation{1};
Mutex writeMu;

std::string overlayFile() {
  const auto& sd = Current().stateDir;
  return sd.empty() ? std::string() : sd + "/network/dns.txt";
}

std::map<std::string, std::vector<std::string>> readOverlay() {
  std::map<std::string, std::vector<std::string>> out;
  std::string path = overlayFile();
  if (path.empty()) return out;
  auto data = file::Read(path, 1 << 20);
  if (!data) return out;
  for (const auto& line : text::Split(*data, "\n")) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::vector<std::string> servers;
    for (auto& s : text::Split(line.substr(tab + 1), ",")) {
      if (!s.empty()) servers.push_back(s);
    }
    out[text::ToUpper(line.substr(0, tab))] = std::move(servers);
  }
  return out;
}

}  // namespace

void applyDnsOverlay(std::vector<Adapter>& list) {
  auto ov = readOverlay();
  if (ov.empty()) return;
  for (auto& a : list) {
    if (auto it = ov.find(text::ToUpper(a.guid)); it != ov.end()) a.staticDns = it->second;
  }
}

Status SetAdapterDns(std::string_view guid, std::vector<std::string> servers) {
  std::string path = overlayFile();
  if (path.empty()) return Fail("网络配置不可用：机器配置没有状态文件夹");
  MutexLock lk(writeMu);
  auto ov = readOverlay();
  ov[text::ToUpper(guid)] = std::move(servers);
  std::string out;
  for (const auto& [g, s] : ov) out += g + "\t" + text::Join(s, ",") + "\n";
  if (auto s = file::MkdirAll(Current().stateDir + "/network", 0700); !s) return s;
  if (auto s = file::WriteAtomic(path, out, 0600); !s) return s;
  generation.fetch_add(1);
  return Ok();
}

// Installing another machine changes the adapters as well: each installed profile stays alive at
// its own address, so the address tells them apart.
uint64_t AdapterGeneration() {
  return generation.load() * 1000003u ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&Current()));
}

}  // namespace veltrane::platform::net

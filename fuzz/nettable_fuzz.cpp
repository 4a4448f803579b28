// libFuzzer target for the readers of the kernel's network texts (/proc/net/tcp{,6}, /proc/net/dev)
// and of netstat's output: any bytes give rows or nothing, never a sanitizer report.
// fuzz-sources: platform/linux/netparse.cpp internal/netdiag/netstat.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/netdiag/netdiag.h"
#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool v6 : {false, true}) {
    for (const auto& r : platform::net::ParseTcpTable(text, v6)) {
      if (r.state.empty() || r.localAddr.empty() || r.remoteAddr.empty()) __builtin_trap();
    }
  }
  for (const auto& c : platform::net::ParseNetDev(text)) {
    if (c.name.empty() || c.name == "lo") __builtin_trap();
  }
  for (const auto& r : netdiag::parseNetstat(text)) {
    if (r.state != "LISTENING" && r.state != "ESTABLISHED" && r.state != "UDP") __builtin_trap();
  }
  (void)platform::net::IsIPv4(text);
  return 0;
}

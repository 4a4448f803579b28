// libFuzzer target for the readers of the kernel's /proc texts, systemd's start-up figures and the
// journal's start-up entries: any bytes give a row, figures or nothing, never a sanitizer report.
// fuzz-sources: platform/linux/procfs.cpp
// fuzz-libs: -lre2
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform::procfs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseStat(text);
  (void)ParseIO(text);
  (void)ParseUids(text);
  if (auto c = ParseCpuTimes(text); c && c->idle > c->total) __builtin_trap();
  (void)ParseBootTime(text);
  if (auto m = ParseMemInfo(text); m && (m->available > m->total || m->committed > m->commitLimit)) __builtin_trap();
  if (auto n = ParseSiblings(text); n && *n <= 0) __builtin_trap();
  (void)ParseSystemdBootMs(text);
  for (const auto& b : ParseStartupFinished(text, "")) {
    if (b.ms == 0 || b.bootId.empty()) __builtin_trap();
  }
  for (auto [lo, hi] : PageOutRanges(text)) {
    if (lo >= hi) __builtin_trap();
  }
  (void)StripDeleted(text);
  (void)FdinfoFlags(text);
  if (auto m = SharedWritableMapping(text); m && !m->path.empty() && m->path[0] != '/') __builtin_trap();
  return 0;
}

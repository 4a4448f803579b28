// libFuzzer target for the reader of the mount table: any bytes give entries with absolute paths,
// and every other place of each mount point is absolute, never a sanitizer report.
// fuzz-sources: platform/linux/mountinfo.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mounts = ParseMountInfo(text);
  for (const MountEntry& m : mounts) {
    if (m.root.empty() || m.root[0] != '/' || m.mountPoint.empty() || m.mountPoint[0] != '/') __builtin_trap();
    for (const auto& place : MountPlaces(mounts, m.mountPoint)) {
      if (place.empty() || place[0] != '/') __builtin_trap();
    }
  }
  return 0;
}

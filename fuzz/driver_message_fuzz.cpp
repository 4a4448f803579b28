// libFuzzer target for what the filter driver client reads before judging a file open: any bytes
// give a message whose id the reply carries back, whose path is valid UTF-8 of at most 524
// characters, and whose device path maps to a drive-letter path, itself, or nothing.
// fuzz-sources: internal/avprotect/driver_msg.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/text.h"
#include "internal/avprotect/driver_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  auto m = av::protect::decodeDriverMessage(std::span<const uint8_t>(data, size));
  auto r = av::protect::driverReply(m.id, 1);
  uint64_t back = 0;
  for (int i = 15; i >= 8; i--) back = back << 8 | r[static_cast<size_t>(i)];
  if (back != m.id || r[16] != 1 || r[0] != 0) __builtin_trap();
  if (!m.path) return 0;
  if (!text::ValidUTF8(*m.path) || text::RuneCount(*m.path) > 524) __builtin_trap();
  auto query = [](std::string_view n) -> std::string {
    return n == "C:" ? "\\Device\\HarddiskVolume3" : n == "Q:" ? "\\Device\\Mup" : "";
  };
  std::string dos = av::protect::deviceToDos(*m.path, query);
  if (!text::HasPrefixFold(*m.path, "\\device\\")) {
    if (dos != *m.path) __builtin_trap();
  } else if (!dos.empty() && !(dos.size() >= 3 && (dos[0] == 'C' || dos[0] == 'Q') && dos[1] == ':' && dos[2] == '\\')) {
    __builtin_trap();
  }
  return 0;
}

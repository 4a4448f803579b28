// libFuzzer target for reading behavior.json: any bytes give settings, which encode and read back
// unchanged.
// fuzz-sources: internal/avprotect/behavior_config.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/avprotect/behavior.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  av::protect::BehaviorConfig c =
      av::protect::parseBehaviorConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  auto enc = json::EncodeIndent(c);
  if (!enc) __builtin_trap();
  auto again = json::Encode(av::protect::parseBehaviorConfig(*enc));
  if (!again || *again != json::Encode(c).value_or("")) __builtin_trap();
  return 0;
}

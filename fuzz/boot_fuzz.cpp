// libFuzzer target for the boot-time reader: any query output gives an Info whose figures are
// finite, so its reply always encodes.
// fuzz-sources: internal/boot/boot.cpp base/num.cpp base/text.cpp base/json.cpp
// fuzz-libs: -lre2
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/boot/boot.h"
#include "internal/executil/executil.h"
#include "platform/sys.h"

// The reader alone is fuzzed: the query's runners are never reached.
namespace veltrane {
platform::exec::Command executil::PowerShell(std::string_view) { return {}; }
Result<platform::exec::Output> platform::exec::Run(const Command&, std::stop_token) { return Fail("", Errc::kNotFound); }
Result<std::string> platform::sys::BootRecord() { return Fail("", Errc::kNotFound); }
}  // namespace veltrane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  boot::Info i = boot::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json::Encode(i)) __builtin_trap();
  if (i.available != i.records.has_value() || i.count > 7 || !std::isfinite(i.avgSec)) __builtin_trap();
  return 0;
}

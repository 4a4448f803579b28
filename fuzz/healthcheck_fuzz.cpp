// libFuzzer target for the check-up readers: the collection script's output (whatever PowerShell
// printed around the JSON), the analysis of a body the page sends back, and the model reply's
// fence. Any bytes give a value or an error; an accepted report writes out again.
// fuzz-sources: internal/anomaly/parse.cpp internal/diagnose/report.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "internal/anomaly/anomaly.h"
#include "internal/diagnose/diagnose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = anomaly::parse(in, std::nullopt)) {
    if (!json::Encode(*r) && std::isfinite(r->system.uptimeHours)) __builtin_trap();
  }
  if (auto rep = diagnose::ruleReport(in); rep && !rep->starts_with("【系统概况】")) __builtin_trap();
  if (diagnose::cleanReply(in).size() > in.size()) __builtin_trap();
  return 0;
}

// libFuzzer target for the texts the second opinion reads from outside: a model's reply, the lines
// of the triage cache and a file's bytes. Any bytes give a normal verdict or a clear error.
// fuzz-sources: internal/avreview/triage_parse.cpp base/json.cpp base/text.cpp base/time.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/avreview/triage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = av::review::parseTriage(bytes)) {
    if (r->verdict != "malware" && r->verdict != "suspicious" && r->verdict != "clean" && r->verdict != "unknown")
      __builtin_trap();
    if (r->confidence != "high" && r->confidence != "medium" && r->confidence != "low") __builtin_trap();
  } else if (r.error().text().rfind("模型输出不是合法 JSON：", 0) != 0) {
    __builtin_trap();
  }
  if (auto l = av::review::decodeTriageLine(bytes); l && l->first.empty()) __builtin_trap();
  auto strings = av::review::printableStrings(bytes, 16);
  if (strings.size() > 16) __builtin_trap();
  for (const auto& s : strings) {
    if (s.empty() || s.size() > 64) __builtin_trap();
  }
  return 0;
}

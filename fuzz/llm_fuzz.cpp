// libFuzzer target for the two outside texts the signature-name review reads: a model's answer and
// the lines of the verdict cache. Any bytes must give verdicts or a clear error, never a report.
// fuzz-sources: internal/avreview/llm_parse.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/avreview/llm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto v = av::review::parseLLMJSON(bytes)) {
    for (const auto& [name, verdict] : *v) {
      if (name.empty()) __builtin_trap();
    }
  } else if (v.error().text().rfind("模型输出不是约定 JSON: ", 0) != 0) {
    __builtin_trap();
  }
  for (size_t at = 0; at <= bytes.size();) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) nl = bytes.size();
    if (auto l = av::review::decodeLLMCacheLine(bytes.substr(at, nl - at)); l && l->first.empty()) __builtin_trap();
    at = nl + 1;
  }
  return 0;
}

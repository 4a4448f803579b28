// libFuzzer target for the threat-intelligence backend's replies: any bytes under any status must
// give the numbers, the verdicts or an error text, without a sanitizer report; verdict keys come
// out lower-cased.
// fuzz-sources: internal/ti/reply.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/ti/ti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  if (size == 0) return 0;
  // The first byte picks the HTTP status the body came with.
  static constexpr int kStatus[] = {200, 201, 302, 400, 429, 500};
  int status = kStatus[data[0] % std::size(kStatus)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto rep = ti::detail::ParseReport(status, body);
  if (!rep && rep.error().text().empty()) __builtin_trap();
  std::map<std::string, ti::CloudInfo> got;
  auto v = ti::detail::ParseVerdicts(status, body, got);
  if (!v && v.error().text().empty()) __builtin_trap();
  for (auto& [k, info] : got)
    if (k != text::ToLower(k)) __builtin_trap();
  return 0;
}

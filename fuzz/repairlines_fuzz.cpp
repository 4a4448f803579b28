// libFuzzer target for the deep repairs' line splitter: child output of any bytes, cut into any
// chunks, gives trimmed non-empty lines no longer than the limit.
// fuzz-sources: internal/repair/lines.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/repair/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  veltrane::repair::LineSplitter s(64);
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); i += cut + 1) s.Feed(in.substr(i, cut + 1), out);
  s.Finish(out);
  for (const auto& l : out) {
    if (l.empty() || l.size() > 64 || l.find('\n') != l.npos) __builtin_trap();
  }
  return 0;
}

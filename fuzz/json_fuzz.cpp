// libFuzzer target for the JSON reader every request body goes through: any bytes give a value or
// an error, never a sanitizer report; an accepted value writes out and reads back to the same text.
// fuzz-sources: base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto text = json::Marshal(*v);
  if (!text) return 0;  // NaN cannot come from text, but an overflowed number can fail to write
  auto again = json::Parse(*text);
  if (!again) __builtin_trap();
  auto twice = json::Marshal(*again);
  if (!twice || *twice != *text) __builtin_trap();
  return 0;
}

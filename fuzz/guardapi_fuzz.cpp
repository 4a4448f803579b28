// libFuzzer target for the device backend's replies: any bytes must decode to the envelope or be
// refused, land in a status that still encodes, and read through the value readers without a
// sanitizer report.
// fuzz-sources: internal/guardapi/reply.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "internal/guardapi/guardapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  guardapi::Status st;
  if (guardapi::detail::ApplyReply(bytes, st)) {
    auto out = json::Encode(st);
    if (!out) __builtin_trap();
    guardapi::Status back;
    if (!json::Decode(*out, back)) __builtin_trap();
  }
  if (auto v = json::Parse(bytes)) {
    (void)guardapi::detail::Str(&*v);
    (void)guardapi::detail::Num(&*v);
  }
  return 0;
}

// libFuzzer target for window names in COMPOUND_TEXT, which any X client sets: any bytes give
// valid UTF-8, and text without escapes, controls or high bytes reads as itself.
// fuzz-sources: platform/x11/ctext.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/x11/ctext.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = veltrane::platform::x11::FromCompoundText(in);
  check(veltrane::text::ValidUTF8(out));
  bool plain = true;
  for (unsigned char c : in) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) check(out == in);
  return 0;
}

// libFuzzer target for the XML text reader of task definitions (files and scheduler output we do not
// write): decoding never lengthens a text and keeps valid UTF-8 valid, a text without '&' is its own
// decoding, the writer's escaping then decoding is the identity, and a numeric reference to any code
// point becomes that character exactly when XML allows it, else stays as written.
// fuzz-sources: base/xml.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "base/xml.h"

namespace {

bool xmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string out = xml::Unescape(in);
  if (out.size() > in.size()) __builtin_trap();
  if (text::ValidUTF8(in) && !text::ValidUTF8(out)) __builtin_trap();
  if (in.find('&') == std::string_view::npos && out != in) __builtin_trap();
  if (xml::Unescape(xml::Escape(in)) != in) __builtin_trap();

  // The first four bytes as a code point, written both ways.
  if (size >= 4) {
    uint32_t cp = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    std::string want;
    if (xmlChar(cp)) text::AppendRune(want, cp);
    for (const std::string& ref :
         {fmt::format("&#{};", cp), fmt::format("&#x{:X};", cp), fmt::format("&#x{:08x};", cp)}) {
      if (xml::Unescape(ref) != (want.empty() ? ref : want)) __builtin_trap();
    }
  }
  return 0;
}

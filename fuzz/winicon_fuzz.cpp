// libFuzzer target for the icon reader: the resource walk of a PE image or ICO content, the choice
// of entry and the PNG and DIB decoders. Any bytes give an image of the size asked for or a clean
// error, never a sanitizer report or an allocation beyond the input.
// fuzz-sources: base/pe.cpp base/text.cpp internal/winicon/winicon.cpp
// fuzz-libs: -lspng
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/winicon/winicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int px : {32, 256}) {
    auto img = winicon::extractBytes(bytes, 0, px);
    if (img && (img->width != px || img->rgba.size() != size_t(px) * px * 4)) __builtin_trap();
  }
  (void)winicon::extractBytes(bytes, 1, 16);
  (void)winicon::hasIconIn(pe::FromBytes(bytes));
  (void)winicon::decodeEntry(bytes);
  return 0;
}

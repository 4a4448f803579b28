// libFuzzer target for reading skin.json: any bytes give settings inside their ranges with valid
// modes and colours, which encode and read back unchanged.
// fuzz-sources: internal/skin/config.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/skin/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool hasImage = size % 2 == 1;
  skin::Config c = skin::Parse(bytes, hasImage);
  bool ok = skin::validMode(c.mode) && (hasImage || c.mode != "image") && skin::validColor(c.color) &&
            skin::validColor(c.from) && skin::validColor(c.to) && skin::validColor(c.accent) && c.opacity >= 0.15 &&
            c.opacity <= 1 && c.blur >= 0 && c.blur <= 24 && c.dim >= 0 && c.dim <= 0.6 && c.cardAlpha >= 0.4 &&
            c.cardAlpha <= 1 && c.heroFade >= 0 && c.heroFade <= 1 && c.dialogAlpha >= 0.7 && c.dialogAlpha <= 1 &&
            c.topbarAlpha >= 0.5 && c.topbarAlpha <= 1;
  if (!ok) __builtin_trap();
  auto enc = json::EncodeIndent(c);
  if (!enc) __builtin_trap();
  auto again = json::Encode(skin::Parse(*enc, hasImage));
  if (!again || *again != json::Encode(c).value_or("")) __builtin_trap();
  return 0;
}

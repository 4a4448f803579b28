// libFuzzer target for what a damaged stored file still gives: any bytes read as an editor saved
// them (a BOM, UTF-16), and every element SplitArray keeps is a whole JSON object found in the text;
// the names read from the broken stretches are valid UTF-8, one per stretch.
// fuzz-sources: internal/paths/salvage.cpp base/filetext.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/filetext.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/paths/stored.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = text::FileText(bytes);
  if (text.size() > bytes.size() * 2) __builtin_trap();  // UTF-16 never grows past 3 bytes per 2
  paths::ArrayParts parts = paths::SplitArray(text);
  for (const std::string& o : parts.objects) {
    auto v = json::Parse(o);
    if (!v || !v->is_object() || text.find(o) == std::string::npos) __builtin_trap();
  }
  for (const std::string& b : parts.broken) {
    if (text.find(b) == std::string::npos) __builtin_trap();
  }
  auto names = paths::FieldOfEach(parts.broken, "name");
  if (names.size() != parts.broken.size()) __builtin_trap();
  for (const std::string& n : names) {
    if (n.empty() || !text::ValidUTF8(n)) __builtin_trap();
  }
  return 0;
}

// libFuzzer target for the registry script reader (REGEDIT5 and REGEDIT4 files, UTF-16 or UTF-8):
// any bytes give sections or an error, both as an import reads them and as a hive file is read,
// and every value read writes out as a script line.
// fuzz-sources: platform/linux/regfile.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform::reg::detail;
  std::string text = DecodeScriptBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  int deepLine = 0;
  (void)ParseScript(text, &deepLine);  // the hive files' reading, which leaves deep keys out
  auto script = ParseScript(text);
  if (!script) return 0;
  std::string out;
  for (const auto& s : script->sections) {
    for (const auto& v : s.values) {
      if (!v.remove) AppendValueLine(out, v.value, "\r\n");
    }
  }
  (void)Utf16LE(out);
  return 0;
}

// libFuzzer target for the text rules of the context-menu list: registry names and default values
// are written by other programs, and the switch's CLSID comes from the page. A cleaned name is
// never empty for a non-empty one, and only a text of the GUID's shape passes the check.
// fuzz-sources: internal/ctxmenu/names.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "internal/ctxmenu/ctxmenu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string name = ctxmenu::cleanName(bytes);
  if (!bytes.empty() && name.empty()) std::abort();
  if (name != bytes) {
    if (!text::ValidUTF8(name) || text::TrimSpace(name) != name) std::abort();
    for (unsigned char c : name)
      if (c < 0x20) std::abort();
  }
  std::string c = ctxmenu::normalizeCLSID(bytes);
  if (!c.empty() && c.front() != '{') std::abort();
  if (ctxmenu::isGUID(c)) {
    if (c.size() != 38 || c.find_first_not_of("{}-0123456789ABCDEF") != std::string::npos) std::abort();
  }
  return 0;
}

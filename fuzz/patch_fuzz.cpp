// libFuzzer target for the readers of the two update scripts' output: any bytes give a status and
// a pending result that encode, with a note, and a pending list only when the search counted as run.
// fuzz-sources: internal/patch/parse.cpp base/json.cpp base/num.cpp base/text.cpp
// fuzz-libs: -lre2
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "internal/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  patch::Status st = patch::parseHotfixes(bytes, "2026-12-01 09:00:00");
  if (st.note.empty() || !json::Encode(st)) std::abort();
  if (st.hotfixCount != (st.hotfixes ? static_cast<int>(st.hotfixes->size()) : 0) || st.hotfixCount > 25) std::abort();
  patch::Pending p = patch::parsePending(bytes, std::nullopt, "2026-12-01 09:00:00");
  if (p.note.empty() || p.items.has_value() != p.ok) std::abort();
  if (!json::Encode(p)) std::abort();
  return 0;
}

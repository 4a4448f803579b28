// libFuzzer target for the reading of Defender's query and MpCmdRun's output: any bytes give a
// status that encodes, with the note, no blank threat names and no empty threat list; the log's
// lines are trimmed, non-empty and at most eight.
// fuzz-sources: internal/guard/query.cpp base/json.cpp base/num.cpp base/text.cpp base/time.cpp
// fuzz-libs: -lre2
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "internal/guard/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  guard::Status st = guard::parseQuery(bytes);
  if (st.note != guard::kNote || !json::Encode(st)) std::abort();
  if (st.threats) {
    if (st.threats->empty()) std::abort();
    for (const auto& t : *st.threats) {
      if (text::TrimSpace(t.name).empty()) std::abort();
    }
  }
  (void)guard::prettyTime(bytes);
  auto lines = guard::tail(bytes, 8);
  if (lines.size() > 8) std::abort();
  for (const auto& l : lines) {
    if (l.empty() || text::TrimSpace(l) != l) std::abort();
  }
  return 0;
}

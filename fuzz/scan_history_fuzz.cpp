// libFuzzer target for the stored scan history and the automatic-scan switch: any bytes split into
// trimmed non-blank lines, and the records read back newest first carry a time and encode again.
// fuzz-sources: internal/avengine/scan_records.cpp base/json.cpp base/text.cpp base/time.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "internal/avengine/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  (void)av::engine::splitHistory(bytes, lines);
  for (const std::string& l : lines)
    if (l.empty() || text::TrimSpace(l) != l || l.find('\n') != std::string::npos) std::abort();
  auto recs = av::engine::newestRecords(lines, 20);
  if (recs.size() > 20 || recs.size() > lines.size()) std::abort();
  for (const auto& r : recs) {
    if (r.time.IsZero() || !json::Encode(r)) std::abort();
  }
  (void)av::engine::decodeAutoScan(bytes);
  return 0;
}

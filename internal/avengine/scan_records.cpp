// The stored forms of the scan history and the automatic-scan switch, apart from the files, so the
// fuzz target builds them with the JSON and text helpers alone.
#include "base/json_record.h"
#include "base/text.h"
#include "internal/avengine/scan.h"

namespace veltrane::av::engine {

VELTRANE_JSON(ScanRecord, time, mode, (root, ",omitempty"), scanned, malware, suspicious, result, seconds)
VELTRANE_JSON(AutoScanConfig, enabled)

namespace {
constexpr size_t kMaxLine = 1 << 20;
}  // namespace

Status splitHistory(std::string_view all, std::vector<std::string>& lines) {
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (line.size() > kMaxLine) return Fail("扫描记录有一行过长");
    if (auto t = text::TrimSpace(line); !t.empty()) lines.emplace_back(t);
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return Ok();
}

std::vector<ScanRecord> newestRecords(const std::vector<std::string>& lines, int n) {
  std::vector<ScanRecord> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < static_cast<size_t>(n); ++it) {
    ScanRecord r;
    if (!json::Decode(*it, r) || r.time.IsZero()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

bool decodeAutoScan(std::string_view body) {
  AutoScanConfig c;
  return json::Decode(body, c) && c.enabled;
}

}  // namespace veltrane::av::engine

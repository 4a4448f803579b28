// The scan history (one JSON line per finished scan, newest last, the newest historyMax kept) and
// the switch of the daily automatic scan.
#include <mutex>

#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/av/engine.h"
#include "internal/av/scan.h"
#include "platform/fs.h"

namespace veltrane::av {

VELTRANE_JSON(ScanRecord, time, mode, (root, ",omitempty"), scanned, malware, suspicious, result, seconds)
VELTRANE_JSON(AutoScanConfig, enabled)

namespace fs = platform::fs;

namespace {

constexpr size_t kMaxLine = 1 << 20;

std::mutex histMu;  // every append, trim and load of the history
std::mutex autoMu;  // autoscan.json

struct historyLines {
  std::vector<std::string> lines;
  Status err = Ok();
};

// Trimmed, non-blank; a line longer than kMaxLine ends the reading with an error, as a damaged
// stretch would.
historyLines readHistoryLines() {
  historyLines out;
  auto all = fs::ReadFile(historyPath());
  if (!all) {
    if (!all.error().Is(Errc::kNotFound)) out.err = Fail(all.error());
    return out;
  }
  std::string_view rest = *all;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) {
      out.err = Fail("扫描记录有一行过长");
      return out;
    }
    if (auto t = text::TrimSpace(line); !t.empty()) out.lines.emplace_back(t);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// histMu is held by the caller.
void trimHistory() {
  historyLines h = readHistoryLines();
  if (!h.err || h.lines.size() <= historyMax) return;
  std::string body;
  for (size_t i = h.lines.size() - historyMax; i < h.lines.size(); ++i) {
    body += h.lines[i];
    body += '\n';
  }
  (void)fs::WriteFileAtomic(historyPath(), body, 0644);  // a failed write leaves the file as it was
}

}  // namespace

std::string historyPath() { return winpath::Join(DataDir(), "scan_history.jsonl"); }
std::string autoScanPath() { return winpath::Join(DataDir(), "autoscan.json"); }

void appendScanHistory(const ScanRecord& rec) {
  auto line = json::Encode(rec);
  if (!line) return;
  *line += '\n';
  std::lock_guard lk(histMu);
  if (!fs::AppendFile(historyPath(), *line, 0644)) return;  // dropped: the history is a convenience
  trimHistory();
}

std::vector<ScanRecord> LoadHistory(int n) {
  if (n <= 0) n = 20;
  std::lock_guard lk(histMu);
  historyLines h = readHistoryLines();
  std::vector<ScanRecord> out;
  if (!h.err) return out;
  for (auto it = h.lines.rbegin(); it != h.lines.rend() && out.size() < static_cast<size_t>(n); ++it) {
    ScanRecord r;
    if (!json::Decode(*it, r) || r.time.IsZero()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

bool LoadAutoScan() {
  std::lock_guard lk(autoMu);
  auto body = fs::ReadFile(autoScanPath());
  if (!body) return false;
  AutoScanConfig c;
  if (!json::Decode(*body, c)) return false;
  return c.enabled;
}

Status SetAutoScan(bool enabled) {
  std::lock_guard lk(autoMu);
  auto body = json::Encode(AutoScanConfig{enabled});
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(autoScanPath(), *body, 0644);
}

}  // namespace veltrane::av

// The scan history (one JSON line per finished scan, newest last, the newest historyMax kept) and
// the switch of the daily automatic scan.
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/scan.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

namespace fs = platform::fs;

namespace {

constexpr size_t kMaxHistoryLine = 1 << 20;

Mutex histMu;  // every append, trim and load of the history
Mutex autoMu;  // autoscan.json

struct historyLines {
  std::vector<std::string> lines;
  Status err = Ok();
};

// A line that does not decode keeps the file aside and the good lines are written afresh.
historyLines readHistoryLines() {
  auto read = paths::ReadStoredLines(historyPath(), "av 扫描记录", [](std::string_view l) {
    ScanRecord r;
    return l.size() <= kMaxHistoryLine && json::Decode(text::TrimSpace(l), r);
  });
  return {std::move(read.lines), read.state};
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
  MutexLock lk(histMu);
  if (!fs::AppendFile(historyPath(), *line, 0644)) return;  // dropped: the history is a convenience
  trimHistory();
}

std::optional<std::string> HistoryDamage() { return paths::DamagedNotice(historyPath()); }

std::vector<ScanRecord> LoadHistory(int n) {
  if (n <= 0) n = 20;
  MutexLock lk(histMu);
  historyLines h = readHistoryLines();
  if (!h.err) return {};
  return newestRecords(h.lines, n);
}

bool LoadAutoScan() {
  MutexLock lk(autoMu);
  auto body = fs::ReadFile(autoScanPath());
  if (!body) return false;
  return decodeAutoScan(*body);
}

Status SetAutoScan(bool enabled) {
  {
    MutexLock lk(autoMu);
    auto body = json::Encode(AutoScanConfig{enabled});
    if (!body) return Fail(body.error());
    if (Status st = fs::WriteFileAtomic(autoScanPath(), *body, 0644); !st) return st;
  }
  actlog::Add("设置", fmt::format("巡检后自动快扫：{}", enabled));
  return Ok();
}

}  // namespace veltrane::av::engine

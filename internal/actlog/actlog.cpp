#include "internal/actlog/actlog.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"

namespace veltrane::actlog {

VELTRANE_JSON(Entry, time, kind, text);
VELTRANE_JSON(LogsReply, items, (damaged, ",omitempty"));

namespace {

constexpr size_t kMaxLine = 1 << 20;

Mutex mu;

std::string logFile() { return paths::Join("activity.jsonl"); }

bool appendFailing = false;  // the process log already says so

// Lines of the file as they stand; one longer than 1 MiB (a damaged stretch) is passed over, so
// what was written after it still shows.
std::vector<std::string_view> lines(std::string_view all) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    if (end - pos <= kMaxLine) out.push_back(all.substr(pos, end - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Called with mu held after every append.
void cut() {
  auto all = platform::fs::ReadFile(logFile());
  if (!all) return;
  std::vector<std::string_view> kept;
  for (auto l : lines(*all))
    if (!text::TrimSpace(l).empty()) kept.push_back(l);
  if (kept.size() <= maxLines) return;
  std::string out;
  for (size_t i = kept.size() - keepLines; i < kept.size(); ++i) {
    out.append(kept[i]);
    out += '\n';
  }
  platform::fs::WriteFileAtomic(logFile(), out, 0644);
}

// Whether the file ends inside a line (a write cut short before this process, say).
bool endsMidLine() {
  auto f = platform::fs::OpenRead(logFile());
  if (!f) return false;
  auto size = f->Size();
  char last = '\n';
  return size && *size > 0 && f->ReadAt(&last, 1, *size - 1).value_or(0) == 1 && last != '\n';
}

// A lost entry is said once in the process log, until an append succeeds again.
void lost(const Error& e) {
  if (appendFailing) return;
  appendFailing = true;
  log::Printf("操作记录写入失败，此后的记录会丢失：{}", e.text());
}

}  // namespace

void Add(std::string_view kind, std::string_view txt) {
  if (txt.empty()) return;
  MutexLock lk(mu);
  Entry e{Format(clock::Now(), "2006-01-02 15:04:05"), std::string(kind), std::string(txt)};
  auto line = json::Encode(e);
  if (!line) return;
  if (auto st = platform::fs::MkdirAll(paths::Home(), 0755); !st) return lost(st.error());
  *line += '\n';
  // A partial last line would swallow this entry: start on a line of its own.
  if (endsMidLine()) line->insert(0, "\n");
  if (auto st = platform::fs::AppendFile(logFile(), *line, 0644); !st) return lost(st.error());
  appendFailing = false;
  cut();
}

std::vector<Entry> Load(int n) {
  MutexLock lk(mu);
  platform::fs::MkdirAll(paths::Home(), 0755);
  std::vector<Entry> out;
  (void)paths::ReadStoredLines(logFile(), "操作记录", [&](std::string_view l) {
    Entry e;
    if (l.size() > kMaxLine || !json::Decode(text::TrimSpace(l), e)) return false;
    out.push_back(std::move(e));
    return true;
  });
  std::reverse(out.begin(), out.end());
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Damage() { return paths::DamagedNotice(logFile()); }

int ParseCount(std::string_view value, bool present) {
  constexpr int kDefault = 200;
  if (!present) return kDefault;
  int n = 0;
  if (value.starts_with('+')) value.remove_prefix(1);
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p == value.data()) return kDefault;
  return n;
}

LogsReply Logs(int n) {
  LogsReply r;
  auto entries = Load(n);
  if (!entries.empty()) r.items = std::move(entries);
  r.damaged = Damage().value_or("");
  return r;
}

}  // namespace veltrane::actlog

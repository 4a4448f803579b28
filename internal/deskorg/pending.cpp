#include "internal/deskorg/pending.h"

#include <atomic>

#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"
#include "internal/paths/paths.h"

namespace veltrane::deskorg::detail {

namespace fs = platform::fs;

namespace {

struct pendingHead {
  std::string id;
  std::string time;
};
VELTRANE_JSON_DECLARE(pendingHead);
VELTRANE_JSON(pendingHead, id, time)

// A move, or (made set) a folder the batch creates.
struct pendingMove {
  std::string from;
  std::string to;
  int64_t size = 0;
  std::string made;
};
VELTRANE_JSON_DECLARE(pendingMove);
VELTRANE_JSON(pendingMove, from, to, size, (made, ",omitempty"))

std::atomic<int> failAfter{-1};

}  // namespace

void FailJournalAfterForTest(int n) { failAfter = n; }

std::string PendingPath() { return paths::Join("deskorg", "pending.jsonl"); }

Status PendingJournal::Open(const Batch& b) {
  auto head = json::Encode(pendingHead{b.id, b.time});
  if (!head) return Fail(head.error());
  if (auto st = fs::MkdirAll(paths::Join("deskorg"), 0755); !st) return st;
  // Written whole and synced with its folder, then kept open for the lines.
  if (auto st = fs::WriteFileAtomic(PendingPath(), *head + "\n", 0644); !st) return st;
  auto f = fs::OpenInPlace(PendingPath());
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  end_ = *size;
  f_.emplace(std::move(*f));
  return Ok();
}

Status PendingJournal::append(const std::string& line) {
  if (!f_) return Fail(std::string("撤销日志没有打开"));
  if (failAfter.load() >= 0 && failAfter.fetch_sub(1) == 0) return Fail(std::string("磁盘空间不足。"));
  if (auto st = f_->WriteAt(line.data(), line.size(), end_); !st) return st;
  if (auto st = f_->Sync(); !st) return st;
  end_ += static_cast<int64_t>(line.size());
  return Ok();
}

Status PendingJournal::Add(const std::string& from, const std::string& to, int64_t size) {
  auto line = json::Encode(pendingMove{from, to, size});
  if (!line) return Fail(line.error());
  return append(*line + "\n");
}

Status PendingJournal::AddMade(const std::string& dir) {
  auto line = json::Encode(pendingMove{.made = dir});
  if (!line) return Fail(line.error());
  return append(*line + "\n");
}

void PendingJournal::Drop() {
  if (f_) (void)f_->Close();
  f_.reset();
  (void)fs::Remove(PendingPath());
}

std::optional<Batch> ReadPending() {
  auto body = fs::ReadFile(PendingPath());
  if (!body) return std::nullopt;
  auto lines = text::Split(*body, "\n");
  pendingHead head;
  if (lines.empty() || !json::Decode(lines[0], head) || head.id.empty()) return std::nullopt;
  Batch b{.id = head.id, .time = head.time};
  // A name taken meanwhile makes a move try the next one: the last line of a source is its move.
  std::vector<pendingMove> moves;
  for (size_t i = 1; i < lines.size(); ++i) {
    pendingMove mv;
    if (text::TrimSpace(lines[i]).empty() || !json::Decode(lines[i], mv)) continue;  // a line cut short
    if (!mv.made.empty()) {
      b.made.push_back(std::move(mv.made));
      continue;
    }
    if (!moves.empty() && moves.back().from == mv.from) moves.pop_back();
    moves.push_back(std::move(mv));
  }
  int64_t bytes = 0;
  for (const pendingMove& mv : moves) {
    // Not moved: never tried, failed, or a copy cut short whose source is whole where it was.
    if (!fs::Exists(mv.to) || fs::Exists(mv.from)) continue;
    b.moves.push_back({mv.from, mv.to});
    bytes += mv.size;
  }
  if (b.moves.empty()) return std::nullopt;
  b.count = static_cast<int64_t>(b.moves.size());
  b.bytesMB = num::Round1(static_cast<double>(bytes) / 1048576.0);
  return b;
}

}  // namespace veltrane::deskorg::detail

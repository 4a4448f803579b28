/*
 * Cuts a byte stream into trimmed lines across chunk borders: Feed gathers bytes in buf_ until a
 * line feed, flush hands the line on, and Finish does so once at the end.
 */
#include "base/text.h"
#include "internal/repair/repair.h"

namespace veltrane::repair {

void LineSplitter::Feed(std::string_view chunk, std::vector<std::string>& out) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      // A line of exactly max_ bytes is kept; one more byte drops it.
      if (buf_.size() + part.size() > max_) {
        // Too long to keep: drop what we have and everything up to the next line feed.
        buf_.clear();
        buf_.shrink_to_fit();
        skipping_ = true;
      } else {
        buf_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    flush(out);
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish(std::vector<std::string>& out) { flush(out); }

void LineSplitter::flush(std::vector<std::string>& out) {
  // The state is reset before the return, so a dropped line does not take the next one with it.
  bool skip = skipping_;
  skipping_ = false;
  std::string line = std::move(buf_);
  buf_.clear();
  if (skip) return;
  std::string_view t = text::TrimSpace(line);
  if (!t.empty()) out.emplace_back(t);
}

}  // namespace veltrane::repair

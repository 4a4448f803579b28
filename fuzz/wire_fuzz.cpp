// libFuzzer target for what the local server reads off the wire: a request head as the server
// delimits it (request line, header lines, target and query) and a body in its framing, chunked
// included, under a small cap.
// fuzz-sources: app/wire.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/wire.h"

namespace {

class Bytes : public veltrane::app::ByteSource {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  ssize_t Read(char* p, size_t n) override {
    n = std::min(n, s_.size());
    std::memcpy(p, s_.data(), n);
    s_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::app;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The head ends where the line check sees its blank line, as the server reads it.
  HeadCheck check;
  HeadCheck::Verdict verdict = HeadCheck::kMore;
  size_t end = 0;
  while (end < in.size() && verdict == HeadCheck::kMore) verdict = check.Feed(in[end++]);
  std::string_view head = in.substr(0, end);
  // A bare LF anywhere before the blank line: the check refuses it and the head's reader takes
  // nothing of it, so no line of a head is read one way by one and skipped by the other.
  bool bareLF = false;
  for (size_t i = 0; i < head.size(); ++i) bareLF |= head[i] == '\n' && (i == 0 || head[i - 1] != '\r');
  if (bareLF && verdict != HeadCheck::kBad) __builtin_trap();
  if (auto h = ParseHead(head)) {
    if (bareLF) __builtin_trap();
    // What the line check lets pass, the head's reader takes the same way: no name with a blank.
    for (const auto& [k, v] : h->headers) {
      if (verdict != HeadCheck::kBad && k.find_first_of(" \t") != std::string::npos) __builtin_trap();
    }
    (void)KeepsAlive(*h);
    Target t = ParseTarget(h->target);
    for (size_t i = 0; i < t.query.size(); ++i) {
      if (t.query[i].first.empty() || (i > 0 && t.query[i - 1].first > t.query[i].first)) __builtin_trap();
    }
    if (auto f = BodyFraming(h->headers)) {
      Bytes body(in.substr(head.size()));
      std::string out;
      constexpr size_t kCap = 4096;
      if (ReadBody(body, *f, kCap, out) == BodyResult::kOk && out.size() > kCap) __builtin_trap();
    }
  }
  // The same bytes as a chunked body alone.
  Bytes chunked(in);
  std::string out;
  (void)ReadBody(chunked, Framing{Framing::kChunked, 0}, 4096, out);
  return 0;
}

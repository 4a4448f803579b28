// libFuzzer target for what the local server reads itself off the wire: a request head (header
// lines, target) and a body in its framing, chunked included, under a small cap.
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
  size_t end = in.find("\r\n\r\n");
  std::string_view head = in.substr(0, end == std::string_view::npos ? in.size() : end + 4);
  // What the line check lets pass, the head's reader takes the same way: no name with a blank.
  HeadCheck check;
  bool refused = false;
  for (char c : head) refused = refused || check.Feed(c) == HeadCheck::kBad;
  if (auto h = ParseHead(head); h && !refused) {
    for (const auto& [k, v] : h->headers) {
      if (k.find_first_of(" \t") != std::string::npos) __builtin_trap();
    }
  }
  if (auto h = ParseHead(head)) {
    (void)ParseTarget(h->target);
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

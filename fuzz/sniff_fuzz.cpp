// libFuzzer target for content sniffing: any bytes give one of the table's types, and only the
// first 512 bytes decide it.
// fuzz-sources: base/sniff.cpp
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/sniff.h"

// Classifies the input whole and, when it is longer than the sniff length, once more cut short. A
// broken rule traps, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  // Static, so the set is built on the first call and reused by later inputs. The whole string
  // must match: text/html without its charset would trap.
  static const std::set<std::string> kTypes = {
      "text/html; charset=utf-8", "text/xml; charset=utf-8", "application/pdf", "application/postscript",
      "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "text/plain; charset=utf-8", "image/x-icon",
      "image/bmp", "image/gif", "image/webp", "image/png", "image/jpeg", "audio/basic", "audio/aiff", "audio/mpeg",
      "application/ogg", "audio/midi", "video/avi", "audio/wave", "video/mp4", "video/webm",
      "application/vnd.ms-fontobject", "font/ttf", "font/otf", "font/collection", "font/woff", "font/woff2",
      "application/x-gzip", "application/zip", "application/x-rar-compressed", "application/wasm",
      "application/octet-stream"};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string t = sniff::DetectContentType(bytes);
  if (!kTypes.contains(t)) __builtin_trap();
  // Inputs up to kSniffLen bytes skip the second call, as the cut would change nothing.
  if (size > sniff::kSniffLen && sniff::DetectContentType(bytes.substr(0, sniff::kSniffLen)) != t) __builtin_trap();
  return 0;
}

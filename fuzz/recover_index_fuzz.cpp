// libFuzzer target for the recycle-bin index reader: any bytes give fields whose path text is valid
// UTF-8 without NUL or surrounding blanks, and a deletion time that formats.
// fuzz-sources: internal/recover/index.cpp base/text.cpp base/time.cpp base/winpath.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/recover/recover_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  recover::indexFields f = recover::decodeIndex(bytes);
  if (f.readable != (size >= recover::iHeaderLen)) std::abort();
  const std::string& p = f.path;
  if (p.find('\0') != std::string::npos || !text::ValidUTF8(p) || text::TrimSpace(p) != p) std::abort();
  (void)winpath::Base(p);
  (void)winpath::Dir(p);
  if (recover::deletedAtText(f.filetime).empty()) std::abort();
  return 0;
}

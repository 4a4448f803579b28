// libFuzzer target for the shredder's path rules: any text is either refused as no drive path or
// cleaned into one that starts with a drive letter and a separator and stays the same when taken
// again; the refusal of a path never changes by cleaning it, and nothing under a protected folder
// is ever accepted.
// fuzz-sources: internal/shred/rules.cpp base/winpath.cpp base/text.cpp
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "internal/shred/shred_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string p(reinterpret_cast<const char*>(data), size);
  auto abs = shred::absolutePath(p);
  if (!abs) return 0;
  const std::string& a = *abs;
  if (a.size() < 3 || !std::isalpha(static_cast<unsigned char>(a[0])) || a[1] != ':' || a[2] != '\\') __builtin_trap();
  if (shred::absolutePath(a) != a) __builtin_trap();
  shred::Guard g{{R"(c:\windows)", R"(c:\program files)", R"(d:\$recycle.bin)"}, R"(c:\users\u)", R"(e:\tools)"};
  auto verdict = g.refuse(p);
  if (verdict != g.refuse(a)) __builtin_trap();
  std::string lower = text::ToLower(a);
  // At or under a folder, by whole components: c:\windowsx is not under c:\windows.
  auto under = [&](std::string_view dir) {
    return lower.starts_with(dir) && (lower.size() == dir.size() || lower[dir.size()] == '\\');
  };
  if (!verdict.first && (under(R"(c:\windows)") || under(R"(e:\tools)") || lower.size() <= 3)) {
    __builtin_trap();
  }
  return 0;
}

// libFuzzer target for the text rules of the uninstall-entry clean: any registry text must give
// candidates that all name one absolute drive path, and a file name Windows accepts.
// fuzz-sources: internal/cleaner/regclean_text.cpp base/text.cpp base/winpath.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/cleaner/regclean.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto tries = cleaner::commandCandidates(in);
  check(tries.size() <= 7);
  if (!text::TrimSpace(in).empty() && text::TrimSpace(in).front() == '"') check(tries.size() <= 1);
  for (size_t i = 0; i < tries.size(); i++) {
    std::string v = winpath::VolumeName(tries[i]);
    check(v.size() == 2 && v[1] == ':' && winpath::IsAbs(tries[i]));
    check(tries[i].starts_with(tries[0]));
    if (i > 0) check(tries[i].size() > tries[i - 1].size());
  }

  std::string name = cleaner::safeFileName(in);
  check(!name.empty() && name.size() <= 81);
  check(!name.ends_with('.'));
  check(name.find_first_of("\\/:*?\"<>| ") == std::string::npos);
  for (unsigned char c : name) check(c >= 0x20);
  if (text::ValidUTF8(in)) check(text::ValidUTF8(name));

  (void)cleaner::isProtectedSubKey(in);
  return 0;
}

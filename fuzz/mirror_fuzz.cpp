// libFuzzer target for the runtime sources' listings and the texts the installer reads back: the
// Node.js index, the Go release list, the Python mirrors' HTML listings, SHASUMS256.txt, a version
// command's output and a signer's subject. Any bytes must parse or be refused without a report, and
// what comes out must hold what the installer relies on.
// fuzz-sources: internal/mirror/parse.cpp base/json.cpp base/num.cpp base/text.cpp
// fuzz-libs: -lre2
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/mirror/mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::mirror;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)detail::pickNode(in);
  if (auto g = detail::pickGo(in); g && *g) {
    const auto& [rel, file] = **g;
    if (!rel.stable || file.os != "windows" || file.arch != "amd64" || file.kind != "installer") __builtin_trap();
  }
  for (const auto& dir : detail::pyVersionDirs(in))
    if (compareVer(dir, "3.14.0") >= 0 || !dir.starts_with("3.")) __builtin_trap();
  if (auto exe = detail::pyExe(in); exe && !detail::fileNameOf(*exe)) __builtin_trap();
  if (auto flat = detail::pyFlat(in); flat && compareVer(flat->second, "3.14.0") >= 0) __builtin_trap();
  (void)detail::shasumFor(in, "node-v20.12.0-x64.msi");
  (void)detail::versionIn(in);
  (void)detail::subjectOrg(in);
  if (auto name = detail::fileNameOf(in); name && (name->find("..") != std::string::npos || name->empty()))
    __builtin_trap();
  size_t half = in.size() / 2;
  (void)compareVer(in.substr(0, half), in.substr(half));
  return 0;
}

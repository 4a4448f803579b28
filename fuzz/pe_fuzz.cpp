// libFuzzer target for the PE reader and the heuristics over it: any bytes must give a clean "not
// a PE" or features, within the reader's caps, and never a sanitizer report.
// fuzz-sources: base/pe.cpp base/text.cpp internal/avengine/pe.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/pe.h"
#include "internal/avengine/pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pe::Input in = pe::FromBytes(bytes);
  if (auto f = pe::Parse(in)) {
    for (const auto& s : f->sections) {
      (void)pe::ReadSection(in, *f, s, [](std::string_view) {}, 4096);
      (void)av::engine::peSectionName(s);
    }
    (void)pe::Imports(in, *f);
    for (const auto& d : f->dataDirectories) (void)pe::RvaToOffset(*f, d.virtualAddress);
  }
  auto r = av::engine::analyzePEInput(in, int64_t(size));
  auto s = av::engine::score(r.info);
  if (s.points < 0 || s.points > 100) __builtin_trap();
  (void)av::engine::Strong(r.info);
  (void)av::engine::importSummary(r.info);
  return 0;
}

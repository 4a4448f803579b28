// libFuzzer target for the regression manifest: any text gives rows whose expected value is malware
// or clean and whose disk paths, once joined to the samples folder, stay inside it.
// fuzz-sources: internal/avengine/regression_manifest.cpp base/text.cpp base/winpath.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/winpath.h"
#include "internal/avengine/regression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  av::engine::manifestRows m =
      av::engine::parseRegressionManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  constexpr std::string_view kSamples = R"(C:\eng\regression\samples)";
  for (const av::engine::RegressionSample& r : m.rows) {
    if (r.expected != "malware" && r.expected != "clean") std::abort();
    for (std::string_view f : {std::string_view(r.path), std::string_view(r.note)}) {
      if (f.find_first_of("\t\n") != std::string_view::npos) std::abort();
    }
    if (r.path.starts_with(av::engine::kVirtualPrefix)) continue;
    if (winpath::IsAbs(r.path) || !winpath::VolumeName(r.path).empty()) std::abort();
    std::string joined = winpath::Join(kSamples, r.path);
    if (!winpath::IsUnder(joined, kSamples)) std::abort();
  }
  return 0;
}

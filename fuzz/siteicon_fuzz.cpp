// libFuzzer target for what a web site sends the icon fetcher: any bytes score without reading past
// them, and any page gives at most three http(s)-parsed addresses.
// fuzz-sources: internal/appstore/siteparse.cpp base/url.cpp base/text.cpp
// fuzz-libs: -lcurl -lre2
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/appstore/appstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"image/svg+xml", "image/png", "image/x-icon", "image/gif", "image/webp", ""}) {
    if (appstore::iconScore(in, type) < 0) std::abort();
  }
  auto links = appstore::htmlIconURLs(in, "https://vendor.test/a/page.html");
  if (links.size() > 3) std::abort();
  return 0;
}

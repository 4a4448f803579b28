// libFuzzer target for the resident watch's stored files: any bytes give either nothing or an
// alert list or report that encodes and reads back the same.
// fuzz-sources: internal/watch/store.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "internal/watch/watch.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T, class Parse>
void roundTrip(const T& v, Parse parse) {
  auto body = veltrane::json::EncodeIndent(v);
  check(body.has_value());
  auto again = parse(*body);
  check(again.has_value() && veltrane::json::Encode(*again).value() == veltrane::json::Encode(v).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto list = watch::parseAlerts(in)) roundTrip(*list, watch::parseAlerts);
  if (auto r = watch::parseReport(in)) roundTrip(*r, watch::parseReport);
  return 0;
}

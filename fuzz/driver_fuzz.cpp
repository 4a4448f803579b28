// libFuzzer target for the driver listing's reader and its page: any bytes give a report whose
// counts agree with its rows, whose reply encodes, and whose page holds no tag from the data.
// fuzz-sources: internal/driver/report.cpp base/json.cpp base/text.cpp base/time.cpp
// fuzz-libs: -lre2
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "internal/driver/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = driver::parseList(bytes, std::nullopt, Time::FromUnix(1764570000));
  if (!r) return 0;
  int unsig = 0, old = 0;
  for (const auto& d : r->items) {
    unsig += !d.signed_;
    old += d.old;
  }
  if (r->count != static_cast<int>(r->items.size()) || r->unsigned_ != unsig || r->old != old) std::abort();
  if (!json::Encode(*r)) std::abort();
  std::string page = driver::reportHtml(*r, "<script>");
  if (page.find("<script") != std::string::npos) std::abort();
  return 0;
}

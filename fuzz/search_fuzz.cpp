// libFuzzer target for the ranking of a search box's text (from the page) against program and
// document names (from the registry and the disk): any bytes give a capped, ordered report whose
// query is the normalized input.
// fuzz-sources: internal/search/rank.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "internal/search/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the query; the others alternate between programs and documents.
  auto lines = text::Split(bytes, "\n");
  std::vector<software::App> apps;
  std::vector<recent::File> files;
  for (size_t i = 1; i < lines.size(); i++) {
    if (i % 2) {
      apps.push_back({.id = lines[i], .name = lines[i], .publisher = lines[i - 1]});
    } else {
      files.push_back({.name = lines[i], .path = lines[i - 1]});
    }
  }
  std::string q = search::normalize(lines[0]);
  if (q.empty()) return 0;
  search::Report r = search::collect(q, apps, files);
  if (r.query != q || !r.filesReady) std::abort();
  if (r.total != static_cast<int64_t>(r.items.size()) || r.items.size() > search::kMaxItems) std::abort();
  size_t perKind[3] = {0, 0, 0};
  for (size_t i = 0; i < r.items.size(); i++) {
    const auto& it = r.items[i];
    if (it.score != 100 && it.score != 85 && it.score != 65 && it.score != 45 && it.score != 40) std::abort();
    if (i > 0 && r.items[i - 1].score < it.score) std::abort();
    size_t k = it.kind == "tool" ? 0 : it.kind == "app" ? 1 : it.kind == "file" ? 2 : 3;
    if (k == 3 || ++perKind[k] > search::kPerKind) std::abort();
  }
  return 0;
}

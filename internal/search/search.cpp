/*
 * Normalizes the raw text, answers a blank one with an empty report, and otherwise has both cached
 * lists ranked against it.
 */
#include "internal/search/search.h"

#include "base/json_record.h"

namespace veltrane::search {

VELTRANE_JSON(Item, kind, title, subtitle, detail, action, target, score)
VELTRANE_JSON(Report, query, total, filesReady, items)

Report Query(std::string_view raw) {
  std::string q = normalize(raw);
  // An empty box reads neither cache.
  if (q.empty()) return {};
  return collect(std::move(q), software::ListCached(), recent::Cached());
}

}  // namespace veltrane::search

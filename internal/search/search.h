// Global search: one query over the program's own pages and tools, the cached list of installed
// programs and the cached list of recent documents, ranked and capped. Only the caches are read,
// so a query never starts a scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/recent/recent.h"
#include "internal/software/software.h"

namespace veltrane::search {

struct Item {
  std::string kind;    // "tool", "app" or "file"
  std::string title;
  std::string subtitle;
  std::string detail;
  std::string action;  // "tab", "tool", "app" or "file"
  std::string target;
  int64_t score = 0;
};
VELTRANE_JSON_DECLARE(Item);

struct Report {
  std::string query;  // normalized, in full
  int64_t total = 0;
  bool filesReady = false;
  std::vector<Item> items;
};
VELTRANE_JSON_DECLARE(Report);

// Never fails: caches that are missing only make the report smaller.
Report Query(std::string_view raw);

// Internal, exposed for tests and the fuzz target.
inline constexpr size_t kMatchRunes = 40;
inline constexpr size_t kPerKind = 10;
inline constexpr size_t kMaxItems = 24;

struct toolDef {
  std::string_view title;
  std::string_view subtitle;
  std::string_view keywords;
  std::string_view action;
  std::string_view target;
};
std::span<const toolDef> tools();

// Trimmed (Unicode white space) and lower-cased (Unicode simple case mapping).
std::string normalize(std::string_view s);
// 100 equal, 85 prefix, 65 contained, else 0; q is already normalized.
int64_t score(std::string_view text, std::string_view q);
// The report for a normalized, non-empty q over the given lists (files: none when not ready).
Report collect(std::string q, const std::vector<software::App>& apps,
               const std::optional<std::vector<recent::File>>& files);

}  // namespace veltrane::search

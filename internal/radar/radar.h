// One list, ranked by risk, of what acts on the machine unasked: the enabled start-up items and
// the current pop-up candidates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::radar {

struct Item {
  std::string category;  // "startup" or "popup"
  std::string title;
  std::string detail;
  int64_t risk = 0;
  std::string riskText;
  std::vector<std::string> reasons;
  std::string scope;
  std::string name;
  uint64_t hwnd = 0;
  std::string process;
  bool foreground = false;
};
VELTRANE_JSON_DECLARE(Item);

struct Report {
  int64_t startupOn = 0;
  int64_t startupDead = 0;
  int64_t popupCount = 0;
  int64_t high = 0;
  std::string scannedAt;
  std::vector<Item> items;  // never null
};
VELTRANE_JSON_DECLARE(Report);

Report Scan();
std::vector<std::string> suspiciousCommand(std::string_view command);
std::string riskText(int64_t risk);

}  // namespace veltrane::radar

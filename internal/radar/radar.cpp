/*
 * Merges the enabled start-up entries and the current pop-up candidates into one report of scored
 * items. Start-up entries are scored here, from a base of 10 raised by a missing target and by
 * suspicious words in the command, while pop-ups bring their own score. Both are capped at 100,
 * then share one pass for the text and the high count, and one sort.
 */
#include "internal/radar/radar.h"

#include <algorithm>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/popups/popups.h"
#include "internal/startup/startup.h"

namespace veltrane::radar {

VELTRANE_JSON(Item, category, title, detail, risk, riskText, reasons, (scope, ",omitempty"), (name, ",omitempty"),
              (hwnd, ",omitempty"), (process, ",omitempty"), (foreground, ",omitempty"))
VELTRANE_JSON(Report, startupOn, startupDead, popupCount, high, scannedAt, items)

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

// The item's key: its id after the first "|".
std::string keyOf(const std::string& id) {
  // Only the first bar splits: "a|b|c" gives "b|c", and an id without a bar gives an empty name.
  size_t bar = id.find('|');
  return bar == id.npos ? "" : id.substr(bar + 1);
}

}  // namespace

std::vector<std::string> suspiciousCommand(std::string_view command) {
  std::string c = text::ToLower(command);
  std::vector<std::string> out;
  // Each list yields at most one reason however many of its words match, so a command adds at most
  // 60 points in Scan.
  if (containsAny(c, {"\\temp\\", "\\downloads\\", "\\appdata\\local\\temp\\"})) out.push_back("启动程序在临时/下载目录");
  if (containsAny(c, {"powershell", "cmd.exe /c", "wscript", "mshta"})) out.push_back("通过脚本宿主启动");
  return out;
}

std::string riskText(int64_t risk) {
  if (risk >= 75) return "高";
  if (risk < 50) return "低";
  return "中";
}

Report Scan() {
  Report rep;
  rep.scannedAt = Format(clock::Now().Local(), "2006-01-02 15:04:05");
  for (const startup::Item& s : startup::List()) {
    if (!s.enabled) continue;
    ++rep.startupOn;
    Item it{.category = "startup", .title = s.name, .detail = s.command, .risk = 10, .reasons = {"开机自动启动"},
            .scope = s.scope, .name = keyOf(s.id)};
    if (!s.exists) {
      // Replaces the base of 10, so it must come before the additions below: a dead entry in a
      // temp folder run through powershell goes 60, 90, 120 and is then capped at 100.
      it.risk = 60;
      it.reasons.push_back("启动命令指向的程序已不存在");
      ++rep.startupDead;
    }
    for (std::string& r : suspiciousCommand(s.command)) {
      it.reasons.push_back(std::move(r));
      it.risk += 30;
    }
    it.risk = std::min<int64_t>(it.risk, 100);
    rep.items.push_back(std::move(it));
  }
  std::vector<popups::Item> pops = popups::Scan();
  rep.popupCount = int64_t(pops.size());
  for (popups::Item& p : pops) {
    rep.items.push_back(Item{.category = "popup", .title = p.title, .detail = p.path,
                             .risk = std::min<int64_t>(p.score, 100), .reasons = std::move(p.reasons),
                             .hwnd = p.hwnd, .process = p.process, .foreground = p.foreground});
  }
  for (Item& it : rep.items) {
    it.riskText = riskText(it.risk);
    if (it.risk >= 50) ++rep.high;
  }
  // On equal risk "popup" sorts before "startup", and a stable sort keeps the order of the sources
  // within a category.
  std::stable_sort(rep.items.begin(), rep.items.end(), [](const Item& a, const Item& b) {
    if (a.risk != b.risk) return a.risk > b.risk;
    return a.category < b.category;
  });
  return rep;
}

}  // namespace veltrane::radar

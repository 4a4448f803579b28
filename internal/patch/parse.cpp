// The reading of the two scripts' JSON.
#include "internal/patch/patch.h"

#include <cmath>

#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"

namespace veltrane::patch {

// Each macro call names the fields of one struct that take part in its JSON form.
VELTRANE_JSON(Hotfix, id, description, installed)
VELTRANE_JSON(Status, osVersion, osBuild, hotfixCount, hotfixes, lastChecked, autoUpdate, note)
VELTRANE_JSON(PendingItem, title, kb, severity, sizeMB)
VELTRANE_JSON(Pending, ok, count, sizeMB, items, checked, note, cached, busy)

namespace {

struct HotfixQuery {
  std::string osVersion;
  std::string osBuild;
  // Optional, so that a list not given stays apart from an empty one; parseHotfixes keeps that
  // difference in Status::hotfixes.
  std::optional<std::vector<Hotfix>> hotfix;
  bool autoUpdateDisabled = false;
};
VELTRANE_JSON(HotfixQuery, osVersion, osBuild, hotfix, autoUpdateDisabled)

struct PendingQuery {
  bool ok = false;
  bool skipped = false;
  std::vector<PendingItem> updates;
  std::string note;
  std::string error;
};
VELTRANE_JSON(PendingQuery, ok, skipped, updates, note, error)

constexpr size_t kMaxHotfixes = 25;

// The trimmed output from its first "{" to its last "}"; nullopt when there is no such span.
std::optional<std::string_view> jsonSpan(std::string_view out) {
  out = text::TrimSpace(out);
  size_t b = out.find('{');
  size_t e = out.rfind('}');
  // A "}" that comes before the first "{", as in "} {", gives b > e and counts as no span. Whether
  // the braces balance is left to Decode.
  if (b == std::string_view::npos || e == std::string_view::npos || b >= e) return std::nullopt;
  return out.substr(b, e - b + 1);
}

}  // namespace

Status parseHotfixes(std::string_view out, std::string lastChecked) {
  Status st;
  st.lastChecked = std::move(lastChecked);
  auto span = jsonSpan(out);
  if (!span) {
    st.note = "补丁查询失败";
    return st;
  }
  HotfixQuery q;
  // The fields of st are filled after this succeeds, so a failed decode returns just lastChecked
  // and the note, with nothing half read.
  if (auto d = json::Decode(*span, q); !d) {
    st.note = "解析失败: " + d.error().text();
    return st;
  }
  // Cut before counting, so that hotfixCount matches the list: 30 entries become 25 with a count
  // of 25.
  if (q.hotfix && q.hotfix->size() > kMaxHotfixes) q.hotfix->resize(kMaxHotfixes);
  st.osVersion = std::move(q.osVersion);
  st.osBuild = std::move(q.osBuild);
  st.hotfixCount = q.hotfix ? static_cast<int>(q.hotfix->size()) : 0;
  st.hotfixes = std::move(q.hotfix);
  st.autoUpdate = !q.autoUpdateDisabled;
  st.note = q.autoUpdateDisabled ? "系统自动更新已关闭（NoAutoUpdate=1）。补丁只做提示，不会自动安装。"
                                 : "系统自动更新处于默认状态。";
  return st;
}

Pending parsePending(std::string_view out, const std::optional<Error>& runErr, std::string checked) {
  Pending p;
  p.checked = std::move(checked);
  PendingQuery q;
  auto span = jsonSpan(out);
  // The reply outranks the run's error: runErr is used just when no JSON could be decoded. Output
  // cut off after {"ok": has no "}", hence no span, and gets the error's text.
  if (!span || !json::Decode(*span, q)) {
    if (runErr) {
      p.note = runErr->text();
    } else {
      p.note = text::TrimSpace(out).empty() ? "查询失败" : "返回内容无法解析";
    }
    return p;
  }
  if (!q.ok) {
    p.note = q.error.empty() ? "Windows 更新查询失败" : q.error;
    return p;
  }
  p.ok = true;
  if (q.skipped) {
    // An engaged but empty list, since null stands for a failed search.
    p.items.emplace();
    p.note = q.note.empty() ? "系统自动更新已关闭，跳过待装更新查询" : q.note;
    return p;
  }
  double sum = 0;
  for (const auto& u : q.updates) sum += u.sizeMB;
  // Counted from the list, as PendingQuery has no field for the reply's own count: a stated 9 with
  // two updates gives 2.
  p.count = static_cast<int>(q.updates.size());
  // Huge sizes could add up past a double, which no JSON reply can carry.
  p.sizeMB = std::isfinite(sum) ? num::Round1(sum) : 0;
  p.note = q.updates.empty() ? "系统当前没有待装更新" : "以下更新只做展示，安装请走系统「设置 → Windows 更新」";
  p.items = std::move(q.updates);
  return p;
}

}  // namespace veltrane::patch

// The reading of Defender's texts: the query's JSON, its time texts and MpCmdRun's output.
#include "internal/guard/guard.h"

#include <optional>

#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"
#include "base/time.h"

namespace veltrane::guard {

// The field names become the JSON keys in this order, so renaming or moving one changes what
// readers of the status receive.
VELTRANE_JSON(Threat, name, path, time)
VELTRANE_JSON(Status, available, realTimeOn, antivirusOn, antiSpywareOn, signatureVersion, signatureUpdatedAt,
              signatureAge, tamperProtected, runningMode, lastQuickScan, scanning, scanStartedAt, scanFinishedAt,
              scanResult, scanLog, threats, note)

namespace {

// What the query prints.
struct Query {
  bool ok = false;
  bool rt = false;
  bool av = false;
  bool as = false;
  std::string sig;
  std::string sigAt;
  int64_t age = 0;
  bool tamper = false;
  std::string mode;
  std::string qs;
  std::string qe;
  std::vector<Threat> threats;
};
VELTRANE_JSON(Query, ok, rt, av, as, sig, sigAt, age, tamper, mode, qs, qe, threats)

// Millisecond count at the start of a "/Date(...)/" text, sign allowed.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
  // No digit after the optional sign, as in "x" or "-".
  if (j == i) return std::nullopt;
  return num::Atoi(s.substr(0, j));
}

}  // namespace

std::string prettyTime(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  if (s.empty() || s == "/Date(0)/") return "";
  if (s.starts_with("/Date(")) {
    s.remove_prefix(6);
    if (s.ends_with(")/")) s.remove_suffix(2);
    // Stops at the first non-digit, so "1700000000000+0800" gives the bare count, which is already
    // UTC.
    auto ms = leadingInt(s);
    if (!ms) return "";
    return Format(Time::FromUnixMilli(*ms).Truncate(std::chrono::seconds(1)).Local(), "2006-01-02 15:04");
  }
  // Tried in order, the first match wins. The slashed form with the year last is month first:
  // 03/05/2024 is 5 March.
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02 15:04:05", "2006/1/2 15:04:05", "01/02/2006 15:04:05", kRFC3339, "2006-01-02T15:04:05",
  };
  for (auto layout : kLayouts) {
    auto t = ParseInLocal(layout, s);
    if (!t) continue;
    // An unset .NET date prints as year 1 and counts as missing.
    if (t->Fields().year < 1600) return "";
    return Format(*t, "2006-01-02 15:04");
  }
  return std::string(s);
}

std::vector<std::string> tail(std::string_view out, size_t n) {
  std::vector<std::string> lines;
  for (const auto& raw : text::Split(text::ReplaceAll(out, "\r", ""), "\n")) {
    std::string_view l = text::TrimSpace(raw);
    if (l.empty() || l.starts_with("---") || l.starts_with("===")) continue;
    lines.emplace_back(l);
  }
  // With ten lines and n = 8 the first two are erased.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

Status parseQuery(std::string_view out) {
  Status st;
  st.note = std::string(kNote);
  size_t b = out.find('{');
  size_t e = out.rfind('}');
  // Also turns away "} then {", where the length e - b + 1 below would wrap around.
  if (b == std::string_view::npos || e == std::string_view::npos || b >= e) return st;
  Query q;
  // Decoding into a separate record means a failure leaves st with nothing but its note.
  if (!json::Decode(out.substr(b, e - b + 1), q)) return st;
  // ok sets only this flag; the other fields are copied even when it is false.
  st.available = q.ok;
  st.realTimeOn = q.rt;
  st.antivirusOn = q.av;
  st.antiSpywareOn = q.as;
  st.signatureVersion = std::string(text::TrimSpace(q.sig));
  st.signatureUpdatedAt = prettyTime(q.sigAt);
  st.signatureAge = q.age;
  st.tamperProtected = q.tamper;
  st.runningMode = std::string(text::TrimSpace(q.mode));
  st.lastQuickScan = prettyTime(q.qe);
  for (auto& t : q.threats) {
    if (text::TrimSpace(t.name).empty()) continue;
    // Created at the first named threat, so a list with none stays null.
    if (!st.threats) st.threats.emplace();
    st.threats->push_back({std::move(t.name), std::move(t.path), prettyTime(t.time)});
  }
  return st;
}

}  // namespace veltrane::guard

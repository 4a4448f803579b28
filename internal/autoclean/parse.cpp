// The texts the auto-clean reads from outside: its own log, the scheduler's output and the time the
// page sends. Nothing here touches the machine.
#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"
#include "base/xml.h"
#include "internal/autoclean/autoclean.h"

namespace veltrane::autoclean {

// The order of the names is the order of the keys in a log line, which the tests compare byte for
// byte.
VELTRANE_JSON(LogEntry, kind, time, freedMB, count, note)
VELTRANE_JSON(State, ok, enabled, taskName, time, exec, arg, lastRun, lastFreedMB, lastCount, note)

double truncMB(double mb) { return static_cast<double>(static_cast<int64_t>(mb * 10)) / 10; }

Result<std::string> validTime(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.empty()) return Fail("时间不能为空", Errc::kInvalid);
  size_t colon = t.find(':');
  // The second search starts after the first colon, so "03:00:00" is refused here and both halves
  // below are free of colons.
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
    return Fail("时间要写成 03:00 这种格式", Errc::kInvalid);
  }
  auto h = num::Atoi(t.substr(0, colon));
  auto m = num::Atoi(t.substr(colon + 1));
  // Both parses are checked before their values are read; an overflowing number has none.
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) {
    return Fail(fmt::format("时间不合法：{}", t), Errc::kInvalid);
  }
  return fmt::format("{:02}:{:02}", *h, *m);
}

std::optional<LogEntry> lastRunIn(std::string_view log) {
  std::string_view rest = text::TrimSpace(log);
  while (!rest.empty()) {
    // Lines are cut off from the end, so the first match is the newest run and older lines are
    // never decoded.
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    // A fresh entry for each line, so a failed decode leaves nothing behind for the next.
    LogEntry e;
    if (json::Decode(line, e) && !e.time.empty() && e.kind == "run") return e;
  }
  return std::nullopt;
}

TaskInfo parseTaskXML(std::string_view xml) {
  TaskInfo t;
  if (xml.empty() || xml.find("<Task") == std::string_view::npos) return t;
  t.found = true;
  // "2026-01-01T03:05:00": the hour and minute stand at bytes 11 to 15.
  if (auto sb = xml::Element(xml, "StartBoundary"); sb && sb->size() >= 16) t.time = sb->substr(11, 5);
  // Quotes around the program are kept; only blanks go.
  if (auto cmd = xml::Element(xml, "Command")) t.program = std::string(text::TrimSpace(*cmd));
  return t;
}

bool missingTask(std::string_view output) {
  // "找不到" as UTF-8 and as the console's GBK bytes.
  if (output.find("找不到") != std::string_view::npos) return true;
  if (output.find("\xD5\xD2\xB2\xBB\xB5\xBD") != std::string_view::npos) return true;
  std::string lower(output);
  // Only A to Z are folded, byte by byte, so the result depends on no locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("cannot find") != std::string::npos;
}

}  // namespace veltrane::autoclean

/*
 * Ties the report types to their JSON keys and cuts the JSON out of a run's mixed output before
 * decoding it.
 */
#include "base/json_record.h"
#include "base/text.h"
#include "internal/anomaly/anomaly.h"

namespace veltrane::anomaly {

// These names are the keys the script prints; renaming one means changing both.
VELTRANE_JSON(Startup, name, command, location, user, exists)
VELTRANE_JSON(Service, name, displayName, state, startMode, pathName)
VELTRANE_JSON(Task, taskName, taskPath, state)
VELTRANE_JSON(Conn, remoteAddr, remotePort, pid, process)
VELTRANE_JSON(File, path, sizeMB, modTime)
VELTRANE_JSON(SysInfo, caption, version, build, installDate, lastBoot, uptimeHours)
VELTRANE_JSON(Report, startup, services, tasks, hosts, conns, recentExe, system, scanTime)

Result<Report> parse(std::string_view out, const std::optional<Error>& runErr) {
  std::string_view t = text::TrimSpace(out);
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    // The run's error is preferred because it tells why no JSON came.
    if (runErr) return Fail(*runErr);
    return Fail("采集结果不是合法 JSON");
  }
  Report r;
  // For 'x {"a":1} y' open is 2 and close is 8, so 7 characters are decoded.
  if (auto st = json::Decode(t.substr(open, close - open + 1), r); !st) return Fail(st.error());
  return r;
}

}  // namespace veltrane::anomaly

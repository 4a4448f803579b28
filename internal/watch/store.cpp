// The records' JSON forms and the readers of the stored files, apart from the rest so that the
// fuzz target links them alone.
#include "base/json_record.h"
#include "internal/watch/watch.h"

namespace veltrane::watch {

VELTRANE_JSON(Alert, key, level, title, detail, time)
VELTRANE_JSON(Report, at, cpuPercent, memPercent, memUsedMB, memTotalMB, diskCFreeGB, diskCPercent, startups,
              signatureAge, summary)
VELTRANE_JSON(Snapshot, alerts, lastReport, lastCheck, nextRun, watching)

std::optional<std::vector<Alert>> parseAlerts(std::string_view body) {
  std::vector<Alert> out;
  if (!json::Decode(body, out)) return std::nullopt;
  return out;
}

std::optional<Report> parseReport(std::string_view body) {
  Report r;
  if (!json::Decode(body, r)) return std::nullopt;
  return r;
}

}  // namespace veltrane::watch

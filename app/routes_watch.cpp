// The resident watch: its snapshot, dismissals and the immediate daily report. No activity-log entry.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/autostart/autostart.h"
#include "internal/watch/watch.h"

namespace veltrane::app {

namespace {

// Answers the page with one snapshot of the watch plus the autostart flag, which is looked up
// separately for each request. The snapshot is a local copy, so its parts are moved into the
// reply. The member order in the JSON declaration is the key order the page receives, and a report
// not made yet is sent as null.
struct watchReply {
  std::vector<watch::Alert> alerts;
  std::optional<watch::Report> lastReport;
  std::string lastCheck;
  std::string nextRun;
  bool watching = false;
  bool autostart = false;
};
VELTRANE_JSON_DECLARE(watchReply);
VELTRANE_JSON(watchReply, alerts, lastReport, lastCheck, nextRun, watching, autostart)

struct dismissBody {
  std::string key;
};
VELTRANE_JSON_DECLARE(dismissBody);
VELTRANE_JSON(dismissBody, key)

}  // namespace

void handleWatch(const Request&, Reply& w) {
  watch::Snapshot s = watch::SnapshotNow();
  jsonResp(w, 200, watchReply{std::move(s.alerts), std::move(s.lastReport), std::move(s.lastCheck),
                              std::move(s.nextRun), s.watching, autostart::Enabled()});
}

void handleWatchDismiss(const Request& r, Reply& w) {
  // The extra check gives an empty key the same refusal as unreadable JSON, so Dismiss is not
  // called with one.
  auto b =
      DecodeBody<dismissBody>(r, w, BodyRefusal{"缺少 key"}, [](const dismissBody& d) { return !d.key.empty(); });
  if (!b) return;
  watch::Dismiss(b->key);
  jsonResp(w, 200, json::Object({{"message", "已忽略，6 小时内不再提示"}}));
}

void handleWatchReport(const Request&, Reply& w) { jsonResp(w, 200, watch::RunReportNow()); }

}  // namespace veltrane::app

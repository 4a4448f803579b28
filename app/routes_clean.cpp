// The junk cleaner's catalogue routes: the measured targets, the large items only reported, and
// the analysis stream.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/cleaner/analyze.h"
#include "internal/cleaner/scan.h"

namespace veltrane::app {

void handleCleanScan(const Request&, Reply& w) {
  // Always an array: the pages iterate it without a null check.
  jsonResp(w, 200, json::ToValue(cleaner::Scan()));
}

void handleCleanHeavy(const Request&, Reply& w) {
  jsonResp(w, 200, json::Value::object({{"items", json::ToValue(cleaner::HeavyTargets())}}));
}

// Server-sent events, one per analysis event, flushed one by one. The handler's task blocks for the
// whole analysis; a page that goes away only stops receiving, the analysis runs on for the cache.
void handleCleanScanStream(const Request&, Reply& w) {
  w.status = 200;
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  w.Stream("text/event-stream; charset=utf-8", [](StreamWriter& sw) {
    cleaner::SubscribeAnalyze([&sw](const json::Value& ev) {
      if (sw.StopToken().stop_requested()) return;
      json::Value sorted = ev;
      json::SortKeys(sorted);
      auto frame = json::Marshal(sorted);
      if (frame) sw.Event(*frame);
    });
  });
}

}  // namespace veltrane::app

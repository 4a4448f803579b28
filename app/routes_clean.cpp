// The junk cleaner's routes: the measured targets, the large items only reported, the analysis
// stream, and clean runs with their progress.
#include "app/routes.h"
#include <fmt/format.h>

#include "base/json_record.h"
#include "internal/cleaner/analyze.h"
#include "internal/cleaner/run.h"
#include "internal/cleaner/scan.h"

namespace veltrane::app {

namespace {

struct runRequest {
  std::vector<std::string> keys;
  std::vector<cleaner::CleanTarget> targets;
};
VELTRANE_JSON_DECLARE(runRequest);
VELTRANE_JSON(runRequest, keys, targets)

}  // namespace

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

void handleCleanRun(const Request& r, Reply& w) {
  auto req = DecodeBody<runRequest>(r, w, kBadJSONCause);
  if (!req) return;
  // Bounded by what an analysis can list: a longer request only costs memory and every poll.
  if (req->keys.size() > cleaner::maxRunKeys() || req->targets.size() > cleaner::maxRunTargets()) {
    return errorResp(w, 400, fmt::format("一次最多清理 {} 个目标", std::max(cleaner::maxRunKeys(), cleaner::maxRunTargets())));
  }
  std::string id = !req->targets.empty() ? cleaner::StartRunTargets(req->targets) : cleaner::StartRun(req->keys);
  jsonResp(w, 200, json::Value::object({{"id", id}}));
}

void handleCleanProgress(const Request& r, Reply& w) {
  auto t = cleaner::Progress(r.Query("id").value_or(""));
  if (!t) return errorResp(w, 404, "没有正在进行的清理任务");
  jsonResp(w, 200, *t);
}

}  // namespace veltrane::app

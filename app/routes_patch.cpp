// The toolbox's Windows patches and driver report.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/driver/driver.h"
#include "internal/patch/patch.h"

namespace veltrane::app {

void handlePatch(const Request&, Reply& w) { jsonResp(w, 200, patch::Query()); }

// Only exactly "1" forces a new search.
void handlePatchPending(const Request& r, Reply& w) {
  // A missing force compares unequal to "1" just as any other text does, so both get the cached
  // answer.
  jsonResp(w, 200, r.Query("force") == "1" ? patch::SearchPending() : patch::PendingCached());
}

void handlePatchScan(const Request&, Reply& w) {
  // A start that fails still answers 200; ok and message carry the outcome.
  patch::ScanOutcome s = patch::TriggerScan();
  jsonResp(w, 200, json::Object({{"message", s.message}, {"ok", s.ok}}));
}

void handleDriverList(const Request&, Reply& w) {
  auto r = driver::List();
  // A failed listing is a 500, while a failed export stays a 200 with ok false.
  if (!r) return errorResp(w, 500, r.error().text());
  jsonResp(w, 200, *r);
}

void handleDriverExport(const Request&, Reply& w) { jsonResp(w, 200, driver::ExportReport()); }

}  // namespace veltrane::app

// The junk cleaner's catalogue routes: the measured targets and the large items only reported.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/cleaner/scan.h"

namespace veltrane::app {

void handleCleanScan(const Request&, Reply& w) {
  // Always an array: the pages iterate it without a null check.
  jsonResp(w, 200, json::ToValue(cleaner::Scan()));
}

void handleCleanHeavy(const Request&, Reply& w) {
  jsonResp(w, 200, json::Value::object({{"items", json::ToValue(cleaner::HeavyTargets())}}));
}

}  // namespace veltrane::app

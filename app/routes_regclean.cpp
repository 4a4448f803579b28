// The orphaned uninstall-entry routes: list them, and back up and delete the ones the user ticked.
// Neither writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/cleaner/regclean.h"

namespace veltrane::app {

namespace {

struct regItems {
  std::vector<cleaner::RegIssue> items;
};
VELTRANE_JSON_DECLARE(regItems);
VELTRANE_JSON(regItems, items)

}  // namespace

void handleCleanRegScan(const Request&, Reply& w) { jsonResp(w, 200, regItems{cleaner::ScanReg()}); }

void handleCleanRegClean(const Request& r, Reply& w) {
  auto req = DecodeBody<regItems>(r, w, kBadJSONCause);
  if (!req) return;
  jsonResp(w, 200, regItems{cleaner::CleanReg(req->items)});
}

}  // namespace veltrane::app

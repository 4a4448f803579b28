// Recycle-bin restore routes: the current user's entries on the fixed drives and the restore of
// chosen ones. Neither writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/recover/recover.h"

namespace veltrane::app {

namespace {

struct restoreRequest {
  std::vector<std::string> ids;
};
VELTRANE_JSON_DECLARE(restoreRequest);
VELTRANE_JSON(restoreRequest, ids)

}  // namespace

void handleRecoverList(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(recover::List())); }

void handleRecoverRestore(const Request& r, Reply& w) {
  restoreRequest req;
  if (!json::Decode(r.body, req)) {
    errorResp(w, 400, "参数读不懂");
    return;
  }
  if (req.ids.empty()) {
    errorResp(w, 400, "没选要还原的项");
    return;
  }
  jsonResp(w, 200, recover::Restore(req.ids));
}

}  // namespace veltrane::app

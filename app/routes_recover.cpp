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
  auto req = DecodeBody<restoreRequest>(r, w, kUnreadable);
  if (!req) return;
  if (req->ids.empty()) return errorResp(w, 400, "没选要还原的项");
  jsonResp(w, 200, recover::Restore(req->ids));
}

}  // namespace veltrane::app

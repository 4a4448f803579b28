// Context-menu handlers: the list and the switch. No activity-log entry is written.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/ctxmenu/ctxmenu.h"

namespace veltrane::app {

namespace {

struct setRequest {
  std::string clsid;
  bool off = false;
};
VELTRANE_JSON_DECLARE(setRequest);
VELTRANE_JSON(setRequest, clsid, off)

}  // namespace

void handleCtxmenuList(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(ctxmenu::List())); }

void handleCtxmenuSet(const Request& r, Reply& w) {
  auto req = DecodeBody<setRequest>(r, w, kBadArgs);
  if (!req) return;
  if (auto st = ctxmenu::Set(req->clsid, req->off); !st) return errorResp(w, 400, st.error().text());
  jsonResp(w, 200, json::Value::object({{"message", "已更新"}}));
}

}  // namespace veltrane::app

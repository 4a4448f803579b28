// Start-up items: the list and the switch. No activity-log entry is written.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/startup/startup.h"

namespace veltrane::app {

namespace {

struct toggleRequest {
  std::string scope;
  std::string name;
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(toggleRequest);
VELTRANE_JSON(toggleRequest, scope, name, enabled)

}  // namespace

// The list as an array; while the backups file is or was damaged, the list with the notice the
// page shows above it.
void handleStartup(const Request&, Reply& w) {
  auto damaged = startup::BackupDamage();
  json::Value items = json::ToValue(startup::List());
  if (!damaged) return jsonResp(w, 200, items);
  jsonResp(w, 200, json::Value::object({{"items", std::move(items)}, {"damaged", *damaged}}));
}

void handleStartupToggle(const Request& r, Reply& w) {
  auto req = DecodeBody<toggleRequest>(r, w);
  if (!req) return;
  if (req->scope.empty() || req->name.empty()) return errorResp(w, 400, "缺少 scope 或 name");
  Status st = req->enabled ? startup::Enable(req->scope, req->name) : startup::Disable(req->scope, req->name);
  if (!st) return errorResp(w, 400, st.error().text());
  jsonResp(w, 200, json::Value::object({{"message", req->enabled ? "已恢复开机启动" : "已禁用开机启动（可随时恢复）"}}));
}

}  // namespace veltrane::app

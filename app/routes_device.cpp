// The device binding's routes: its status for the profile dialog, and a refresh on request.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"

namespace veltrane::app {

void handleGuardStatus(const Request&, Reply& w) { jsonResp(w, 200, guardapi::StatusSnapshot()); }

// Backend failures answer 200 too: the status carries their text.
void handleGuardRefresh(const Request&, Reply& w) {
  std::string token = secure::LoadToken();
  if (token.empty()) return errorResp(w, 401, "请先登录Qarvel账号");
  guardapi::Status s =
      guardapi::StatusSnapshot().attached ? guardapi::Heartbeat() : guardapi::Attach(token, json::Value::object());
  jsonResp(w, 200, s);
}

}  // namespace veltrane::app

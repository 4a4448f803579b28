// Microsoft Defender's routes: its status, a quick scan, a signature update and the security
// centre. (The device binding's "/api/guard/status" and "/api/guard/refresh" are in routes_device.cpp.)
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/guard/guard.h"

namespace veltrane::app {

namespace {

void messageOrError(Reply& w, const Result<std::string>& r) {
  if (!r) return errorResp(w, 400, r.error().text());
  jsonResp(w, 200, json::Object({{"message", *r}}));
}

}  // namespace

void handleDefender(const Request&, Reply& w) { jsonResp(w, 200, guard::Get()); }

void handleDefenderScan(const Request&, Reply& w) { messageOrError(w, guard::StartQuickScan()); }

void handleDefenderUpdate(const Request&, Reply& w) { messageOrError(w, guard::UpdateSignature()); }

void handleDefenderOpen(const Request&, Reply& w) {
  auto r = guard::OpenSecurityCenter();
  if (!r) return errorResp(w, 400, r.error().text());
  jsonResp(w, 200, json::Object({{"message", "已打开 Windows 安全中心"}}));
}

}  // namespace veltrane::app

// System repair and first aid.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/firstaid/firstaid.h"
#include "internal/repair/repair.h"

namespace veltrane::app {

namespace {

struct actionBody {
  std::string action;
};
VELTRANE_JSON(actionBody, action)

// These bodies are read leniently: one that does not parse leaves the action empty, which then
// fails as an unknown action.
std::string actionOf(const Request& r) {
  auto b = DecodeLenient<actionBody>(r);
  return b.action;
}

}  // namespace

void handleRepairQuick(const Request& r, Reply& w) {
  std::string out;
  auto st = repair::QuickAction(actionOf(r), out);
  // An action not in the list is the caller's fault; a script or a tool that failed is not.
  // A place the judge refuses is refused before anything starts.
  int status = st ? 200 : st.error().code() == Errc::kInvalid ? 400 : st.error().code() == Errc::kAccessDenied ? 403 : 500;
  if (!st) return jsonResp(w, status, json::Object({{"error", st.error().text()}, {"output", out}}));
  jsonResp(w, 200, json::Object({{"output", out}}));
}

void handleRepairDeep(const Request& r, Reply& w) {
  auto t = repair::StartDeep(actionOf(r));
  if (!t) return errorResp(w, 400, t.error().text());
  jsonResp(w, 200, *t);
}

void handleRepairTask(const Request& r, Reply& w) {
  std::string id = r.Query("id").value_or("");
  if (id.empty()) return jsonResp(w, 200, json::ToValue(repair::ListTasks()));
  auto t = repair::GetTask(id);
  if (!t) return errorResp(w, 404, "task not found");
  jsonResp(w, 200, *t);
}

void handleRepairAdmin(const Request&, Reply& w) {
  jsonResp(w, 200, json::Object({{"isAdmin", repair::IsAdmin()}}));
}

void handleFirstaid(const Request&, Reply& w) { jsonResp(w, 200, firstaid::Scan()); }

void handleFirstaidRescue(const Request&, Reply& w) {
  jsonResp(w, 200, json::Object({{"steps", json::ToValue(firstaid::Rescue())}}));
}

}  // namespace veltrane::app

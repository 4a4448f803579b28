// The scheduled auto-clean: its state, switching the daily task, and a run started by hand.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/autoclean/autoclean.h"

namespace veltrane::app {

namespace {

struct autocleanSetBody {
  bool enabled = false;
  std::string time;
};
VELTRANE_JSON_DECLARE(autocleanSetBody);
VELTRANE_JSON(autocleanSetBody, enabled, time)

}  // namespace

void handleAutocleanState(const Request&, Reply& w) { jsonResp(w, 200, autoclean::GetState()); }

void handleAutocleanSet(const Request& r, Reply& w) {
  // The time travels to Enable as it was typed, and a malformed one comes back as a failed Status,
  // hence 500. The state read afterwards carries the padded form: "3:5" is answered as "03:05".
  auto b = DecodeBody<autocleanSetBody>(r, w, kBadJSONCause);
  if (!b) return;
  Status st = b->enabled ? autoclean::Enable(b->time) : autoclean::Disable();
  if (!st) return errorResp(w, 500, st.error().text());
  jsonResp(w, 200, autoclean::GetState());
}

void handleAutocleanRun(const Request&, Reply& w) {
  // Fails while an earlier run is still busy, hence 409. A 200 means started, not finished.
  Status st = autoclean::StartManualRun();
  if (!st) return errorResp(w, 409, st.error().text());
  jsonResp(w, 200, json::Object({{"msg", "开始清理，结果会写进记录"}}));
}

}  // namespace veltrane::app

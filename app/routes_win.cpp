// The window's routes. Until the window exists there is nothing to show, move or close, so each
// answers 200 {}: the page and a second copy's hand-over see success.
#include "app/routes.h"
#include "base/json_record.h"

namespace veltrane::app {

void handleWinNoop(const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }

}  // namespace veltrane::app

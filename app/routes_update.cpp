// The self-update routes behind the "关于与更新" pane.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/update/update.h"

namespace veltrane::app {

namespace {

// Turns calls into the updater into JSON replies. A success carries the updater's state, read
// after the call, so the page can redraw without asking again. A refused check, download or
// install is answered 400 with the updater's own text; a preference that cannot be set is a 500,
// because its body had already been accepted.
struct updateAutoBody {
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(updateAutoBody);
VELTRANE_JSON(updateAutoBody, enabled)

json::Value state() { return json::ToValue(update::State()); }

}  // namespace

void handleUpdateState(const Request&, Reply& w) { jsonResp(w, 200, update::State()); }

void handleUpdateCheck(const Request&, Reply& w) {
  auto newer = update::Check();
  // This failure carries the state beside the error, since a failed check also changes the phase
  // the page shows.
  if (!newer) return jsonResp(w, 400, json::Object({{"error", newer.error().text()}, {"state", state()}}));
  jsonResp(w, 200, json::Object({{"hasUpdate", *newer}, {"state", state()}}));
}

void handleUpdateDownload(const Request&, Reply& w) {
  if (auto st = update::Download(); !st) return errorResp(w, 400, st.error().text());
  jsonResp(w, 200, json::Object({{"message", "开始下载更新"}, {"state", state()}}));
}

void handleUpdateInstall(const Request&, Reply& w) {
  if (auto st = update::Install(); !st) return errorResp(w, 400, st.error().text());
  jsonResp(w, 200, json::Object({{"message", "正在重启安装，请稍候"}, {"state", state()}}));
}

void handleUpdateAuto(const Request& r, Reply& w) {
  auto b = DecodeBody<updateAutoBody>(r, w);
  if (!b) return;
  if (auto st = update::SetAutoCheck(b->enabled); !st) return errorResp(w, 500, st.error().text());
  jsonResp(w, 200, json::Object({{"state", state()}}));
}

}  // namespace veltrane::app

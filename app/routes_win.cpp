// The window's routes. The page draws its own window bar and asks for minimise, maximise, close and
// drag here; without a window every route still answers 200 and does nothing.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/tray/tray.h"

namespace veltrane::app {

namespace {

struct winZone {
  int barH = 0;
  int noDragLeft = 0;
};
VELTRANE_JSON_DECLARE(winZone);
VELTRANE_JSON(winZone, barH, noDragLeft)

void replyOk(Reply& w) { jsonResp(w, 200, json::Value::object({{"ok", true}})); }
void replyMaximized(Reply& w, bool m) { jsonResp(w, 200, json::Value::object({{"maximized", m}})); }

}  // namespace

void handleWinZone(const Request& r, Reply& w) {
  auto z = DecodeBody<winZone>(r, w, BodyRefusal{"参数不合法"});
  if (!z) return;
  tray::SetDragZone(z->barH, z->noDragLeft);
  replyOk(w);
}

void handleWinDrag(const Request&, Reply& w) {
  tray::StartDrag();
  replyOk(w);
}

void handleWinState(const Request&, Reply& w) { replyMaximized(w, tray::IsMaximized()); }

void handleWinMinimize(const Request&, Reply& w) {
  tray::HideToTray();
  replyOk(w);
}

void handleWinMaximize(const Request&, Reply& w) { replyMaximized(w, tray::ToggleMaximize()); }

void handleWinClose(const Request&, Reply& w) {
  tray::HideToTray();
  replyOk(w);
}

void handleWinShow(const Request&, Reply& w) {
  tray::ShowFromTray();
  replyOk(w);
}

}  // namespace veltrane::app

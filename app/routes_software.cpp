// Installed programs: the list, one program's detail, opening its folder or starting it, its icon,
// the uninstall and its leftovers. None of them writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/iconcache/iconcache.h"
#include "internal/software/leftovers.h"
#include "internal/software/software.h"

namespace veltrane::app {

namespace {

constexpr std::string_view kNotFound = "没找到这个软件";

// A target of exactly "run" starts the program. Other text, or no target at all, opens the folder,
// so a misspelt target still answers 200 when the folder opens.
struct openRequest {
  std::string id;
  std::string target;
};
VELTRANE_JSON_DECLARE(openRequest);
VELTRANE_JSON(openRequest, id, target)

struct idRequest {
  std::string id;
};
VELTRANE_JSON_DECLARE(idRequest);
VELTRANE_JSON(idRequest, id)

struct leftoverRequest {
  std::string id;
  // A body without this field asks for the real removal, because false leads to RemoveLeftover.
  bool forget = false;
};
VELTRANE_JSON_DECLARE(leftoverRequest);
VELTRANE_JSON(leftoverRequest, id, forget)

json::Value message(std::string text) { return json::Value::object({{"message", std::move(text)}}); }

}  // namespace

void handleSoftware(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(software::List())); }

void handleSoftwareDetail(const Request& r, Reply& w) {
  // A missing id becomes an empty string and ends in the 404 like an unknown one. The lookup uses
  // the cached list, so a program that handleSoftware already shows can still be unknown here
  // until the cache expires.
  auto a = software::FindCached(r.Query("id").value_or(""));
  if (!a) return errorResp(w, 404, kNotFound);
  jsonResp(w, 200, json::ToValue(software::DetailOf(*a)));
}

void handleSoftwareOpen(const Request& r, Reply& w) {
  auto req = DecodeBody<openRequest>(r, w);
  if (!req) return;
  auto a = software::FindCached(req->id);
  if (!a) return errorResp(w, 404, kNotFound);
  if (req->target == "run") {
    auto exe = software::OpenApp(*a);
    if (!exe) return errorResp(w, 400, exe.error().text());
    return jsonResp(w, 200, message("已启动 " + *exe));
  }
  auto dir = software::OpenFolder(*a);
  if (!dir) return errorResp(w, 400, dir.error().text());
  jsonResp(w, 200, message("已打开 " + *dir));
}

void handleSoftwareUninstall(const Request& r, Reply& w) {
  auto req = DecodeBody<idRequest>(r, w);
  if (!req) return;
  // Recorded first, whatever the uninstaller then does: the leftover check looks only where this looked.
  software::WatchUninstall(req->id);
  // There is no FindCached step here: an unknown id is refused by Uninstall itself and so answers
  // 400, where detail and open answer 404.
  auto msg = software::Uninstall(req->id);
  if (!msg) return errorResp(w, 400, msg.error().text());
  jsonResp(w, 200, message(std::move(*msg)));
}

// The reply has two shapes, and a caller must accept both: normally a bare array, but an object
// with "items" and "damaged" when WatchDamage returns a text.
void handleSoftwareLeftovers(const Request&, Reply& w) {
  json::Value items = json::ToValue(software::CheckLeftovers());
  auto damaged = software::WatchDamage();
  if (!damaged) return jsonResp(w, 200, items);
  jsonResp(w, 200, json::Value::object({{"items", std::move(items)}, {"damaged", *damaged}}));
}

void handleSoftwareLeftoversRemove(const Request& r, Reply& w) {
  auto req = DecodeBody<leftoverRequest>(r, w);
  if (!req) return;
  // Forgetting has no failure path: an id without a record also gets 200, while the removal below
  // answers 400 for it.
  if (req->forget) {
    software::ForgetLeftover(req->id);
    return jsonResp(w, 200, message("已从残留列表里移除记录，目录没动"));
  }
  auto msg = software::RemoveLeftover(req->id);
  if (!msg) return errorResp(w, 400, msg.error().text());
  jsonResp(w, 200, message(std::move(*msg)));
}

}  // namespace veltrane::app

namespace veltrane::app {

void handleSoftwareIcon(const Request& r, Reply& w) {
  auto a = software::FindCached(r.Query("id").value_or(""));
  // Failures here are plain text, unlike the JSON errors of the other handlers in this namespace.
  if (!a) return textError(w, 404, "没有这个软件");
  auto icon = iconcache::Program(*a);
  if (!icon) return textError(w, 404, icon.error().text());
  iconReply(w, std::move(*icon));
}

}  // namespace veltrane::app

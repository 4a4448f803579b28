// Developer-runtime routes of the settings drawer's "开发环境" block. None writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/mirror/mirror.h"

namespace veltrane::app {

namespace {

// This id names a package, such as "go"; the id that the progress route takes is the task returned
// by the install route.
struct mirrorInstallBody {
  std::string id;
};
VELTRANE_JSON_DECLARE(mirrorInstallBody);
VELTRANE_JSON(mirrorInstallBody, id)

}  // namespace

void handleMirrorList(const Request&, Reply& w) {
  // Starts as an explicit array, so that an empty list is sent as [] and not as null.
  json::Value items = json::Value::array();
  for (auto& it : mirror::List()) items.push_back(std::move(it));
  jsonResp(w, 200, json::Object({{"items", std::move(items)}}));
}

void handleMirrorInstall(const Request& r, Reply& w) {
  auto b = DecodeBody<mirrorInstallBody>(r, w);
  if (!b) return;
  auto id = mirror::Start(b->id);
  // An error of kind kExists becomes 409; the others, such as an unsupported package, become 400.
  if (!id) return errorResp(w, id.error().Is(Errc::kExists) ? 409 : 400, id.error().text());
  jsonResp(w, 200, json::Object({{"task", *id}}));
}

void handleMirrorProgress(const Request& r, Reply& w) {
  // A missing id is looked up as the empty string, so it ends in the same 404 as an unknown one.
  auto t = mirror::GetTask(r.Query("id").value_or(""));
  if (!t) return errorResp(w, 404, "没有这个安装任务");
  jsonResp(w, 200, *t);
}

}  // namespace veltrane::app

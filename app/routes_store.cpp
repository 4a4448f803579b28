// The store catalogue: the list, a direct install and its progress, the official page, and the icons
// of the catalogue's cards and of winget packages. None of them writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/appstore/appstore.h"
#include "internal/iconcache/iconcache.h"
#include "internal/winget/winget.h"

namespace veltrane::app {

namespace {

struct storeRequest {
  std::string id;
};
VELTRANE_JSON_DECLARE(storeRequest);
VELTRANE_JSON(storeRequest, id)

// The two POST routes: a body {"id"}, the operation's text under key, or 400 with its error.
void withId(const Request& r, Reply& w, const char* key, Result<std::string> (*op)(std::string_view)) {
  auto req = DecodeBody<storeRequest>(r, w);
  if (!req) return;
  auto v = op(req->id);
  if (!v) return errorResp(w, 400, v.error().text());
  jsonResp(w, 200, json::Value::object({{key, *v}}));
}

}  // namespace

void handleStore(const Request&, Reply& w) {
  json::Value rows = json::Value::array();
  for (const auto& e : appstore::List()) rows.push_back(appstore::EntryValue(e));
  jsonResp(w, 200, rows);
}

void handleStoreInstall(const Request& r, Reply& w) { withId(r, w, "id", appstore::StartInstall); }

void handleStoreProgress(const Request& r, Reply& w) {
  auto t = appstore::Progress(r.Query("id").value_or(""));
  if (!t) return errorResp(w, 404, "没有这个下载任务");
  jsonResp(w, 200, *t);
}

void handleStoreOpen(const Request& r, Reply& w) { withId(r, w, "message", appstore::OpenOfficial); }

void handleStoreIcon(const Request& r, Reply& w) {
  std::string name = r.Query("n").value_or("");
  if (std::string id = r.Query("id").value_or(""); !id.empty()) {
    if (auto own = iconcache::ProgramNamed(name)) return iconReply(w, std::move(*own));
    auto icon = appstore::Icon(id);
    if (!icon) return textError(w, 404, icon.error().text());
    return iconReply(w, std::move(*icon));
  }
  if (std::string pkg = r.Query("pkg").value_or(""); !pkg.empty()) {
    auto src = winget::IconSource(pkg);  // refuses an id that is not a package id's shape
    if (!src) return textError(w, 404, src.error().text());
    if (auto own = iconcache::ProgramNamed(name)) return iconReply(w, std::move(*own));
    auto icon = appstore::PackageIcon(pkg, src->page, src->repo.empty() ? "" : winget::OwnerAvatar(src->repo), src->direct);
    if (!icon) return textError(w, 404, icon.error().text());
    return iconReply(w, std::move(*icon));
  }
  textError(w, 400, "缺少 id 或 pkg");
}

}  // namespace veltrane::app

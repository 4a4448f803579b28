// winget: search, the upgrade list, the download-network switch, one operation and its progress.
// None of them writes to the activity log.
#include "app/routes.h"

#include <chrono>

#include "base/json_record.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/software/software.h"
#include "internal/winget/winget.h"

namespace veltrane::app {

namespace {

using namespace std::chrono_literals;

// Puts winget searches, upgrades, proxy settings and operations behind JSON routes. Searching and
// listing answer 200 even when winget fails, with the error inside the reply, so the page can
// still draw an empty or older list. An operation only starts in its request: the reply holds an
// id, and the page asks the progress route with it until the work is done.
struct netRequest {
  bool proxy = false;
};
VELTRANE_JSON_DECLARE(netRequest);
VELTRANE_JSON(netRequest, proxy)

struct opRequest {
  std::string id;
  std::string name;
  std::string op;
};
VELTRANE_JSON_DECLARE(opRequest);
VELTRANE_JSON(opRequest, id, name, op)

}  // namespace

void handleStoreSearch(const Request& r, Reply& w) {
  auto list = winget::Search(r.Query("q").value_or(""), 40);
  if (!list) {
    return jsonResp(w, 200, json::Object({{"available", winget::Available()},
                                          {"error", list.error().text()},
                                          {"items", json::Value::array()}}));
  }
  winget::Annotate(*list);
  // The task outlives this handler, so it owns a copy of the list. The copy is taken after
  // Annotate and before the reply is built.
  task::Go("winget-warm", [items = *list] { winget::WarmHomepages(items); });
  jsonResp(w, 200, json::Object({{"available", true}, {"items", json::ToValue(*list)}}));
}

void handleStoreUpgrades(const Request& r, Reply& w) {
  bool force = r.Query("force").value_or("") == "1";
  // A forced request accepts no age at all; others take a list up to 15 minutes old.
  auto c = winget::CachedUpgrades(force ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(15min));
  json::Value v = json::Object({{"available", winget::Available()},
                                {"checkedAt", Format(c.checkedAt.Local(), kRFC3339)},
                                {"items", json::ToValue(c.items)}});
  // A cut name no longer equals its program's name: the page finds that one by its row instead.
  std::optional<std::vector<software::App>> apps;
  for (size_t i = 0; i < c.items.size(); ++i) {
    const auto& u = c.items[i];
    if (!u.name.ends_with("…")) continue;
    // The installed programs are listed at the first cut name and reused for the rest, so a reply
    // without cut names does not pay for it.
    if (!apps) apps = software::ListCached();
    if (auto row = software::RowOfCutName(u.name, u.id, *apps); !row.empty()) v["items"][i]["row"] = row;
  }
  if (c.error) v["error"] = c.error->text();
  // Sorted last, once "error" and each "row" have been added, so late keys fall into order too.
  json::SortKeys(v);
  jsonResp(w, 200, v);
}

void handleStoreNet(const Request& r, Reply& w) {
  if (r.method == "POST") {
    auto req = DecodeBody<netRequest>(r, w);
    if (!req) return;
    if (auto s = winget::SaveNet(req->proxy); !s) return errorResp(w, 500, s.error().text());
    // The system proxy may hold a user name and password, so it is masked before it leaves.
    return jsonResp(w, 200, json::Object({{"proxy", req->proxy}, {"detected", winget::maskProxy(winget::SystemProxy())}}));
  }
  jsonResp(w, 200, json::Object({{"proxy", winget::LoadNet()},
                                 {"detected", winget::maskProxy(winget::SystemProxy())},
                                 {"feature", winget::ProxyFeatureEnabled()}}));
}

void handleWingetInstall(const Request& r, Reply& w) {
  auto req = DecodeBody<opRequest>(r, w);
  if (!req) return;
  std::string op(text::TrimSpace(req->op));
  // A missing or blank operation means install; other text goes on to StartOp, which may refuse
  // it.
  if (op.empty()) op = "install";
  auto id = winget::StartOp(req->id, req->name, op);
  if (!id) return errorResp(w, 400, id.error().text());
  jsonResp(w, 200, json::Object({{"id", *id}}));
}

void handleWingetProgress(const Request& r, Reply& w) {
  auto t = winget::Progress(r.Query("id").value_or(""));
  if (!t) return errorResp(w, 404, "没有这个安装任务");
  jsonResp(w, 200, *t);
}

}  // namespace veltrane::app

// Desktop organiser and recent documents routes. Neither writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/deskorg/deskorg.h"
#include "internal/recent/recent.h"

namespace veltrane::app {

namespace {

struct deskApplyRequest {
  std::vector<std::string> paths;
};
VELTRANE_JSON_DECLARE(deskApplyRequest);
VELTRANE_JSON(deskApplyRequest, paths)

struct deskPathRequest {
  // Shared by the open and reveal requests, which both name one file.
  std::string path;
};
VELTRANE_JSON_DECLARE(deskPathRequest);
VELTRANE_JSON(deskPathRequest, path)

struct recentReply {
  // Wrapped in a struct so the reply is an object with an "items" array, not a bare array.
  std::vector<recent::File> items;
};
VELTRANE_JSON_DECLARE(recentReply);
VELTRANE_JSON(recentReply, items)

void resultResp(Reply& w, const veltrane::Result<deskorg::Result>& r) {
  // A failed operation answers 400 with its own text, so limits and missing undo records reach the
  // page unchanged.
  if (!r) return errorResp(w, 400, r.error().text());
  jsonResp(w, 200, *r);
}

// Common path of open and reveal: decode the body, run act on the path, then answer with done.
// They differ only in the function and the success text passed in.
void recentAction(const Request& r, Reply& w, Status (*act)(std::string_view), std::string_view done) {
  auto req = DecodeBody<deskPathRequest>(r, w, kBadJSONCause);
  // DecodeBody has already written the error reply, so nothing more may be sent here.
  if (!req) return;
  if (auto st = act(req->path); !st) return errorResp(w, 400, st.error().text());
  jsonResp(w, 200, json::Value::object({{"message", done}}));
}

}  // namespace

void handleDeskorgScan(const Request&, Reply& w) { jsonResp(w, 200, deskorg::Scan()); }

void handleDeskorgApply(const Request& r, Reply& w) {
  auto req = DecodeBody<deskApplyRequest>(r, w, kBadArgs);
  if (!req) return;
  resultResp(w, deskorg::Apply(req->paths));
}

void handleDeskorgUndo(const Request&, Reply& w) { resultResp(w, deskorg::Undo()); }

void handleRecent(const Request&, Reply& w) { jsonResp(w, 200, recentReply{recent::Scan()}); }

void handleRecentOpen(const Request& r, Reply& w) { recentAction(r, w, recent::Open, "已打开"); }

void handleRecentReveal(const Request& r, Reply& w) { recentAction(r, w, recent::Reveal, "已定位"); }

}  // namespace veltrane::app

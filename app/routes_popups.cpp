// Pop-up blocker and permission radar. No activity-log entry is written.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/popups/popups.h"
#include "internal/radar/radar.h"

namespace veltrane::app {

namespace {

struct closeRequest {
  std::vector<uint64_t> hwnds;
};
VELTRANE_JSON_DECLARE(closeRequest);
VELTRANE_JSON(closeRequest, hwnds)

struct autoReply {
  // Capitalised because auto is a C++ keyword; the mapping below gives the JSON key its lower-case
  // name.
  bool Auto = false;
};
VELTRANE_JSON_DECLARE(autoReply);
VELTRANE_JSON(autoReply, (Auto, "auto"))

struct scanReply {
  std::vector<popups::Item> items;
  int64_t count = 0;
};
VELTRANE_JSON_DECLARE(scanReply);
VELTRANE_JSON(scanReply, items, count)

struct closeReply {
  int64_t closed = 0;
};
VELTRANE_JSON_DECLARE(closeReply);
VELTRANE_JSON(closeReply, closed)

}  // namespace

void handlePopupsScan(const Request&, Reply& w) {
  // Only items is set here; count stays 0 until the next line takes it from the list, so the two
  // agree.
  scanReply rep{popups::Scan()};
  rep.count = int64_t(rep.items.size());
  jsonResp(w, 200, rep);
}

void handlePopupsClose(const Request& r, Reply& w) {
  auto req = DecodeBody<closeRequest>(r, w);
  if (!req) return;
  jsonResp(w, 200, closeReply{popups::Close(req->hwnds)});
}

void handlePopupsAuto(const Request& r, Reply& w) {
  // Any method but POST reads; the route table has already refused those other than GET and POST.
  if (r.method != "POST") return jsonResp(w, 200, autoReply{popups::LoadCfg()});
  auto req = DecodeBody<autoReply>(r, w);
  if (!req) return;
  // The setting is echoed only after it is saved, so a failed save gives a 500 and not the new
  // value.
  if (auto st = popups::SaveCfg(req->Auto); !st) return errorResp(w, 500, st.error().text());
  jsonResp(w, 200, *req);
}

void handleRadar(const Request&, Reply& w) { jsonResp(w, 200, radar::Scan()); }

}  // namespace veltrane::app

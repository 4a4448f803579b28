// File shredder routes: the check of the chosen paths, the start of a job and its progress. None of
// them writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/shred/shred.h"

namespace veltrane::app {

namespace {

constexpr BodyRefusal kNoPaths{"缺少路径"};

struct shredRequest {
  std::vector<std::string> paths;
  int64_t passes = 0;
};
VELTRANE_JSON_DECLARE(shredRequest);
VELTRANE_JSON(shredRequest, paths, passes)

// A bad body and an empty list get the same refusal.
std::optional<shredRequest> decodePaths(const Request& r, Reply& w) {
  return DecodeBody<shredRequest>(r, w, kNoPaths, [](const shredRequest& b) { return !b.paths.empty(); });
}

}  // namespace

void handleShredCheck(const Request& r, Reply& w) {
  auto req = decodePaths(r, w);
  if (!req) return;
  jsonResp(w, 200, shred::Check(req->paths));
}

void handleShredRun(const Request& r, Reply& w) {
  auto req = decodePaths(r, w);
  if (!req) return;
  int passes = static_cast<int>(std::clamp<int64_t>(req->passes, shred::passesMin - 1, shred::passesMax + 1));
  auto id = shred::Start(req->paths, passes);
  if (!id) return errorResp(w, 400, id.error().text());
  jsonResp(w, 200, json::Value::object({{"id", *id}}));
}

void handleShredProgress(const Request& r, Reply& w) {
  auto rec = shred::Progress(r.Query("id").value_or(""));
  if (!rec) return errorResp(w, 404, "没有正在进行的粉碎任务");
  jsonResp(w, 200, *rec);
}

}  // namespace veltrane::app

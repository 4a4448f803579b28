// Program mover routes: candidates and their measured sizes, drives, the pre-flight, the move job, its progress and the
// undo. None of them writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/appmove/appmove.h"

namespace veltrane::app {

namespace {

struct moveRequest {
  std::string path;
  std::string target;
};
VELTRANE_JSON_DECLARE(moveRequest);
VELTRANE_JSON(moveRequest, path, target)

// A bad body and a missing value get the same refusal.
std::optional<moveRequest> decodeMove(const Request& r, Reply& w) {
  return DecodeBody<moveRequest>(r, w, BodyRefusal{"缺少路径或目标盘"},
                                 [](const moveRequest& b) { return !b.path.empty() && !b.target.empty(); });
}

}  // namespace

void handleAppmoveList(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(appmove::List())); }

// The folders' measured sizes, which the list does not wait for.
void handleAppmoveSizes(const Request&, Reply& w) { jsonResp(w, 200, appmove::Sizes()); }

void handleAppmoveDrives(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(appmove::Drives())); }

void handleAppmoveCheck(const Request& r, Reply& w) {
  auto req = decodeMove(r, w);
  if (!req) return;
  jsonResp(w, 200, appmove::Check(req->path, req->target));
}

void handleAppmoveRun(const Request& r, Reply& w) {
  auto req = decodeMove(r, w);
  if (!req) return;
  auto job = appmove::Run(req->path, req->target);
  if (!job) return errorResp(w, 400, job.error().text());
  jsonResp(w, 200, *job);
}

void handleAppmoveProgress(const Request&, Reply& w) {
  auto job = appmove::Progress();
  if (!job) return errorResp(w, 404, "没有进行中的搬移任务");
  jsonResp(w, 200, *job);
}

void handleAppmoveUndo(const Request&, Reply& w) {
  auto msg = appmove::Undo();
  if (!msg) return errorResp(w, 400, msg.error().text());
  jsonResp(w, 200, json::Value::object({{"message", *msg}}));
}

}  // namespace veltrane::app

// Memory tools: figures and the process list, trimming (at once or as a task), ending, suspending
// and resuming processes, the standby purge and process icons. Only the trim task and suspending
// are written to the activity log, after the request is checked and before anything is done.
#include "app/routes.h"


#include "base/json_record.h"
#include "base/num.h"
#include "internal/iconcache/iconcache.h"
#include "internal/memory/memory.h"

namespace veltrane::app {

namespace {

constexpr int kMemDefaultProcs = 25;
// A larger n is not clamped to this limit: 101 falls back to the default of 25, just like 0 or
// text.
constexpr int kMemMaxProcs = 100;

struct memoryReply {
  memory::Info info;
  // Null in the reply both when the caller asked for no list and when the listing came back empty.
  std::optional<std::vector<memory::ProcUse>> procs;
  double compressMB = 0;
};
VELTRANE_JSON_DECLARE(memoryReply);
VELTRANE_JSON(memoryReply, info, procs, compressMB)

struct pidsRequest {
  std::vector<int32_t> pids;
  // Read only by the suspend route, where true suspends and false resumes; a body without it
  // therefore resumes.
  bool on = false;
};
VELTRANE_JSON_DECLARE(pidsRequest);
VELTRANE_JSON(pidsRequest, pids, on)

struct standbyReply {
  std::string message;
  std::string note;
  uint64_t availMB = 0;
  bool admin = false;
};
VELTRANE_JSON_DECLARE(standbyReply);
VELTRANE_JSON(standbyReply, message, note, availMB, admin)

// The process routes refuse a body that names none.
std::optional<pidsRequest> decodePids(const Request& r, Reply& w) {
  // On failure the reply is already written, "bad json" for an unreadable body or the second text
  // for an empty list, so callers just return.
  return DecodeBody<pidsRequest>(
      r, w, kBadJSON, [](const pidsRequest& b) { return !b.pids.empty(); }, "没有选中进程");
}

}  // namespace

void handleMemory(const Request& r, Reply& w) {
  auto n = num::Atoi(r.Query("n").value_or(""));
  int count = !n || *n < 1 || *n > kMemMaxProcs ? kMemDefaultProcs : static_cast<int>(*n);
  memoryReply rep{memory::GetInfo()};
  // Only the exact value "0" leaves the list out; the memory figures are sent either way.
  if (r.Query("procs") != "0") {
    auto l = memory::ListProcs(count);
    if (!l.empty()) rep.procs = std::move(l);
  }
  rep.compressMB = memory::CompressionMB();
  jsonResp(w, 200, rep);
}

void handleMemoryTrim(const Request& r, Reply& w) {
  auto req = decodePids(r, w);
  if (!req) return;
  jsonResp(w, 200, memory::TrimMany(req->pids));
}

// Returns at once with a task id, to be polled through handleMemoryTrimProgress, while
// handleMemoryTrim replies with the finished result.
void handleMemoryTrimStart(const Request& r, Reply& w) {
  auto req = decodePids(r, w);
  if (!req) return;
  jsonResp(w, 200, json::Value::object({{"id", memory::StartTrim(req->pids)}}));
}

void handleMemoryTrimProgress(const Request& r, Reply& w) {
  auto t = memory::TrimProgress(r.Query("id").value_or(""));
  if (!t) return errorResp(w, 404, "任务不存在");
  jsonResp(w, 200, *t);
}

void handleMemoryIcon(const Request& r, Reply& w) {
  auto pid = num::Atoi(r.Query("pid").value_or(""));
  // The range has to be checked before the cast: 99999999999 would wrap to 1215752191 and could
  // name some other process.
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return errorResp(w, 400, "bad pid");
  auto path = memory::ProcPath(static_cast<int32_t>(*pid));
  auto icon = path && !path->empty() ? iconcache::Process(static_cast<int32_t>(*pid), *path)
                                     : veltrane::Result<winicon::Icon>(Fail("读不到进程的程序路径"));
  // An unreadable program path and a failed icon lookup end alike, in a 404 with no body; the
  // error text is dropped.
  if (!icon) {
    w.status = 404;
    return;
  }
  // Process ids are reused, so the same request can later mean another program; no-cache makes the
  // browser ask again before it shows a stored icon.
  w.SetHeader("Cache-Control", "no-cache");
  w.Bytes(200, icon->mime, std::move(icon->bytes));
}

void handleMemoryKill(const Request& r, Reply& w) {
  auto req = decodePids(r, w);
  if (!req) return;
  jsonResp(w, 200, memory::KillMany(req->pids));
}

void handleMemorySuspend(const Request& r, Reply& w) {
  auto req = decodePids(r, w);
  if (!req) return;
  jsonResp(w, 200, memory::SuspendMany(req->pids, req->on));
}

void handleMemoryStandby(const Request&, Reply& w) {
  if (auto st = memory::ReleaseStandby(); !st) return errorResp(w, 400, st.error().text());
  // Read after the purge, so that availMB shows the state it left.
  memory::Info in = memory::GetInfo();
  jsonResp(w, 200,
           standbyReply{"备用内存已清理",
                        "任务管理器里的「已缓存」会下降；备用内存本身就能被系统自动回收，所以可用内存总量不会因此变大，"
                        "这一步的实际收益有限。",
                        in.availMB, in.admin});
}

}  // namespace veltrane::app

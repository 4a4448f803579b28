// Disk usage routes: the root choices, a scan with its progress, the drill-down into one folder
// and the reveal of a listed path in Explorer. None of them writes to the activity log.
#include "app/routes.h"

#include "base/json_record.h"
#include "base/text.h"
#include "internal/filescan/filescan.h"
#include "platform/fs.h"

namespace veltrane::app {

namespace {

struct rootRequest {
  std::string root;
};
VELTRANE_JSON_DECLARE(rootRequest);
VELTRANE_JSON(rootRequest, root)

struct pathRequest {
  std::string path;
};
VELTRANE_JSON_DECLARE(pathRequest);
VELTRANE_JSON(pathRequest, path)

struct dirRankReply {
  std::string path;
  std::vector<filescan::DirRank> rows;
};
VELTRANE_JSON_DECLARE(dirRankReply);
VELTRANE_JSON(dirRankReply, path, rows)

struct dupRemoveRequest {
  std::string hash;
  std::vector<std::string> paths;
  bool allowPermanent = false;
};
VELTRANE_JSON_DECLARE(dupRemoveRequest);
VELTRANE_JSON(dupRemoveRequest, hash, paths, allowPermanent)

struct pathsRequest {
  std::vector<std::string> paths;
};
VELTRANE_JSON_DECLARE(pathsRequest);
VELTRANE_JSON(pathsRequest, paths)

}  // namespace

void handleFilescanRoots(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(filescan::Roots())); }

void handleFilescanStart(const Request& r, Reply& w) {
  auto req = DecodeLenient<rootRequest>(r);  // a body that does not parse is the empty root
  jsonResp(w, 200, json::Value::object({{"id", filescan::Start(req.root)}}));
}

void handleFilescanProgress(const Request& r, Reply& w) {
  auto rec = filescan::Progress(r.Query("id").value_or(""));
  if (!rec) return errorResp(w, 404, "没有正在进行的扫描");
  jsonResp(w, 200, *rec);
}

void handleFilescanReveal(const Request& r, Reply& w) {
  auto req = DecodeLenient<pathRequest>(r);  // a body that does not parse has no path
  auto st = filescan::Reveal(req.path);
  if (!st) {
    int code = st.error().Is(Errc::kInvalid) ? 400 : st.error().Is(Errc::kNotFound) ? 404 : 500;
    return errorResp(w, code, st.error().text());
  }
  jsonResp(w, 200, json::Value::object({{"message", "已在资源管理器打开"}}));
}

void handleFilescanDirRank(const Request& r, Reply& w) {
  std::string path = r.Query("path").value_or("");
  std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.empty()) return errorResp(w, 400, "缺少路径");
  auto info = platform::fs::Stat(trimmed);
  if (!info) return errorResp(w, 404, "目录已不存在");
  if (!info->IsDir()) return errorResp(w, 400, "不是目录");
  auto rows = filescan::DirRankOne(path);
  if (!rows) return errorResp(w, 500, rows.error().text());
  jsonResp(w, 200, dirRankReply{path, std::move(*rows)});
}

void handleFilescanDupRemove(const Request& r, Reply& w) {
  auto req = DecodeBody<dupRemoveRequest>(r, w, kUnreadable);
  if (!req) return;
  if (req->hash.empty() || req->paths.empty()) return errorResp(w, 400, "缺少分组或路径");
  auto res = filescan::RemoveDups(req->hash, req->paths, req->allowPermanent);
  if (!res) return errorResp(w, 400, res.error().text());
  jsonResp(w, 200, *res);
}

void handleFilescanRecycleStatus(const Request& r, Reply& w) {
  auto req = DecodeOrEmpty<pathsRequest>(r);  // a body that does not parse names no paths
  jsonResp(w, 200, json::ToValue(filescan::RecycleStatus(req.paths)));
}

}  // namespace veltrane::app

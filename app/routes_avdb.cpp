// Signature-database routes of the antivirus engine: the status and its jobs (update, import,
// review), the download sources, the own signatures, the database mode and the regression self-test.
#include <fmt/format.h>

#include "app/routes.h"
#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/own.h"
#include "internal/avengine/regression.h"

namespace veltrane::app {

namespace {

// Serves both when the query has no limit and when its limit is not a number.
constexpr int64_t kOwnListDefault = 50;

struct importBody {
  std::vector<std::string> paths;
};
struct reviewBody {
  std::string action;
  int64_t limit = 0;
};
// Both the body of a POST and the reply of the sources route, so what a client reads can be sent
// back in the same shape.
struct sourcesBody {
  std::vector<av::db::BootstrapSource> sources;
};
struct ownRemoveBody {
  std::string md5;
  std::string sha256;
  std::string name;
};
struct modeBody {
  std::string mode;
};
// entries obeys the limit asked for, while ownCount and ownFiles describe the whole own library.
// damaged is left out of the JSON when it is empty.
struct ownListReply {
  std::vector<av::engine::OwnEntry> entries;
  int64_t ownCount = 0;
  int64_t ownFiles = 0;
  std::string damaged;
};
struct ownChangeReply {
  std::string message;
  int64_t ownCount = 0;
  int64_t ownFiles = 0;
};
struct modeReply {
  std::string message;
  std::string bootstrapMode;
  av::engine::ShadowStats shadow;
};
VELTRANE_JSON_DECLARE(importBody);
VELTRANE_JSON_DECLARE(reviewBody);
VELTRANE_JSON_DECLARE(sourcesBody);
VELTRANE_JSON_DECLARE(ownRemoveBody);
VELTRANE_JSON_DECLARE(modeBody);
VELTRANE_JSON_DECLARE(ownListReply);
VELTRANE_JSON_DECLARE(ownChangeReply);
VELTRANE_JSON_DECLARE(modeReply);
VELTRANE_JSON(importBody, paths)
VELTRANE_JSON(reviewBody, action, limit)
VELTRANE_JSON(sourcesBody, sources)
VELTRANE_JSON(ownRemoveBody, md5, sha256, name)
VELTRANE_JSON(modeBody, mode)
VELTRANE_JSON(ownListReply, entries, ownCount, ownFiles, (damaged, ",omitempty"))
VELTRANE_JSON(ownChangeReply, message, ownCount, ownFiles)
VELTRANE_JSON(modeReply, message, bootstrapMode, shadow)

// A job start: its refusal is 409, else the fresh status.
void startOr409(Reply& w, const Status& started) {
  if (!started) return errorResp(w, 409, started.error().text());
  // Read after the start, so the reply already shows the new job as running.
  jsonResp(w, 200, av::db::DBStatusSnapshot());
}

// Total number of own entries, counted by listing them with limit 0. The list route's own limit
// must not be passed here, or the total would shrink with it.
int64_t ownFiles() { return static_cast<int64_t>(av::engine::OwnList(0).size()); }

// The update job fetches base + file name: anything but an absolute http or https address would
// be read as a local path or another scheme by the client.
Status checkSources(const std::vector<av::db::BootstrapSource>& list) {
  for (const av::db::BootstrapSource& s : list) {
    // A source may be kept without an address: a blank base passes here and is saved with the
    // others.
    if (text::TrimSpace(s.base).empty()) continue;
    if (Status ok = av::db::CheckSourceBase(s.base); !ok) return ok;
  }
  return Ok();
}

}  // namespace

void handleAvDB(const Request&, Reply& w) { jsonResp(w, 200, av::db::DBStatusSnapshot()); }

void handleAvDBUpdate(const Request&, Reply& w) { startOr409(w, av::db::StartDBUpdate()); }

void handleAvDBImport(const Request& r, Reply& w) {
  auto req =
      DecodeBody<importBody>(r, w, BodyRefusal{"需要 paths 数组"}, [](const importBody& b) { return !b.paths.empty(); });
  if (!req) return;
  startOr409(w, av::db::StartDBImport(req->paths));
}

void handleAvDBReview(const Request& r, Reply& w) {
  auto req = DecodeLenient<reviewBody>(r);  // an unreadable body is an empty action with limit 0
  // Exact match: any other action, the empty one included, goes on to start a job.
  if (req.action == "stop") {
    return jsonResp(w, 200, av::db::RequestReviewStop());
  }
  startOr409(w, av::db::StartReviewPending(req.limit));
}

void handleAvDBSources(const Request& r, Reply& w) {
  if (r.method == "POST") {
    auto req = DecodeBody<sourcesBody>(r, w, BodyRefusal{"需要 sources 数组"},
                                       [](const sourcesBody& b) { return !b.sources.empty(); });
    if (!req) return;
    // The whole list is checked before the save, so one bad address leaves the stored sources as
    // they were.
    if (Status ok = checkSources(req->sources); !ok) return errorResp(w, 400, ok.error().text());
    if (Status saved = av::db::SaveBootstrapSources(req->sources); !saved)
      return errorResp(w, 400, saved.error().text());
  }
  // GET and a successful POST both end here. The list is loaded again, so a POST is answered with
  // what was stored, not with its own body.
  jsonResp(w, 200, sourcesBody{av::db::LoadBootstrapSources()});
}

void handleAvDBOwn(const Request& r, Reply& w) {
  if (r.method != "POST") {
    int64_t limit = kOwnListDefault;
    if (auto q = r.Query("limit")) limit = num::Atoi(*q).value_or(kOwnListDefault);
    // Clamped before the cast, so a huge number cannot wrap into a negative int. For example -7
    // becomes -1, and a value above INT32_MAX becomes INT32_MAX.
    int lim = static_cast<int>(std::clamp<int64_t>(limit, -1, INT32_MAX));
    return jsonResp(w, 200,
                    ownListReply{av::engine::OwnList(lim), av::engine::OwnCount(), ownFiles(),
                                 av::engine::OwnDamage().value_or("")});
  }
  auto req = DecodeBody<av::engine::OwnEntry>(r, w, kNotJSON);  // the fields an add takes, as the list shows them
  if (!req) return;
  if (Status s =
          av::engine::AddOwnSignature(req->md5, req->sha256, req->size, req->name, {req->source, req->confidence});
      !s) {
    return errorResp(w, 400, s.error().text());
  }
  // The counts are taken after the add and so include the new entry.
  jsonResp(w, 200, ownChangeReply{"已写入自有病毒库", av::engine::OwnCount(), ownFiles()});
}

void handleAvDBOwnRemove(const Request& r, Reply& w) {
  auto req = DecodeBody<ownRemoveBody>(r, w, kNotJSON);
  if (!req) return;
  auto removed = av::engine::RemoveOwnSignature(req->md5, req->sha256, req->name);
  // One status for both refusals: a hash that is not in the library and a request without a valid
  // hash. The text tells them apart.
  if (!removed) return errorResp(w, 410, removed.error().text());
  jsonResp(w, 200, ownChangeReply{fmt::format("已移除 {} 条哈希", *removed), av::engine::OwnCount(), ownFiles()});
}

void handleAvDBMode(const Request& r, Reply& w) {
  auto req = DecodeBody<modeBody>(r, w, kNotJSON);
  if (!req) return;
  // An unknown mode and a switch the engine will not make now are both 409.
  if (Status s = av::engine::SetBootstrapMode(req->mode); !s) return errorResp(w, 409, s.error().text());
  // The mode is read back from the engine, so the reply has its normal spelling: " Combined" is
  // answered as "combined".
  jsonResp(w, 200, modeReply{"模式已切换", av::engine::BootstrapMode(), av::engine::ShadowSnapshot()});
}

void handleAvRegression(const Request&, Reply& w) { jsonResp(w, 200, av::engine::RegressionSummary()); }

void handleAvRegressionRun(const Request&, Reply& w) {
  // Runs within the request, unlike the database jobs: the reply is the finished result, not a
  // status to poll.
  auto res = av::engine::RunRegression();
  if (!res) return errorResp(w, 400, res.error().text());
  jsonResp(w, 200, *res);
}

}  // namespace veltrane::app

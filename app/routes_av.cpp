// Antivirus routes of the local API: the engine summary, on-demand scans and their progress, the
// quarantine, the allow list, the scan history and the switch of the daily automatic scan.
#include <algorithm>
#include <charconv>
#include <climits>

#include "app/routes.h"
#include "base/json_record.h"
#include "base/winpath.h"
#include "internal/av/status.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/scan.h"
#include "internal/avquarantine/quarantine.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"

namespace veltrane::app {

namespace {

constexpr int kHistoryDefault = 30;

struct scanBody {
  std::string mode;
  std::string path;
};
struct quarantineBody {
  std::string path;
  std::string rule;
  std::string level;
};
struct idBody {
  std::string id;
};
struct allowBody {
  std::string path;
  std::string note;
};
// Missing and mistyped stay apart: a protection switch is never flipped by a body that says nothing.
struct autoScanBody {
  std::optional<bool> enabled;
};
struct quarantineList {
  std::vector<av::quarantine::QEntry> items;
  int64_t count = 0;
  std::string damaged;  // the page shows it above the list
};
struct allowList {
  std::vector<av::engine::AllowEntry> items;
  int64_t count = 0;
  std::string damaged;
};
struct historyReply {
  std::vector<av::engine::ScanRecord> items;
  std::string damaged;
};
struct messageReply {
  std::string message;
};
VELTRANE_JSON_DECLARE(scanBody);
VELTRANE_JSON_DECLARE(quarantineBody);
VELTRANE_JSON_DECLARE(idBody);
VELTRANE_JSON_DECLARE(allowBody);
VELTRANE_JSON_DECLARE(autoScanBody);
VELTRANE_JSON_DECLARE(quarantineList);
VELTRANE_JSON_DECLARE(allowList);
VELTRANE_JSON_DECLARE(historyReply);
VELTRANE_JSON_DECLARE(messageReply);
VELTRANE_JSON(scanBody, mode, path)
VELTRANE_JSON(quarantineBody, path, rule, level)
VELTRANE_JSON(idBody, id)
VELTRANE_JSON(allowBody, path, note)
VELTRANE_JSON(autoScanBody, enabled)
VELTRANE_JSON(quarantineList, items, count, (damaged, ",omitempty"))
VELTRANE_JSON(allowList, items, count, (damaged, ",omitempty"))
VELTRANE_JSON(historyReply, items, (damaged, ",omitempty"))
VELTRANE_JSON(messageReply, message)

// The body decoded, with a non-empty id; else the reply is already written.
std::optional<std::string> idOf(const Request& r, Reply& w) {
  auto b = DecodeBody<idBody>(r, w, kBadJSON, [](const idBody& v) { return !v.id.empty(); });
  if (!b) return std::nullopt;
  return b->id;
}

// A stored list with its count and, while its store is or was damaged, the notice: what could be
// read is still listed.
template <class Listed, class T>
void listResp(Reply& w, Result<std::vector<T>> list, std::optional<std::string> damaged) {
  if (!list) return jsonResp(w, 200, Listed{{}, 0, list.error().text()});
  int64_t n = static_cast<int64_t>(list->size());
  jsonResp(w, 200, Listed{std::move(*list), n, damaged.value_or("")});
}

// The spelling every guard compares, or the path as given where it cannot be mapped.
std::string canonical(std::string_view p) { return platform::fs::Canonical(p).value_or(std::string(p)); }

// Moving the index, allow.json or a stored file out of the data directories would break the engine.
bool ownFile(std::string_view path) {
  std::string p = canonical(path);
  return winpath::IsUnder(p, canonical(paths::Home())) || winpath::IsUnder(p, canonical(av::engine::DataDir()));
}

// A leading decimal number, as a %d scan reads it; none leaves the default.
int historyCount(std::optional<std::string> q) {
  if (!q) return kHistoryDefault;
  std::string_view s = *q;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return kHistoryDefault;
  return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

// A window bound of the progress query: a leading decimal number (too large is the most there
// is); none, a sign or garbage gives the fallback.
size_t windowBound(const std::optional<std::string>& q, size_t fallback) {
  if (!q) return fallback;
  size_t n = 0;
  auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), n);
  if (ec == std::errc::result_out_of_range) return SIZE_MAX;
  return ec == std::errc() && end != q->data() ? n : fallback;
}

}  // namespace

void handleAvStatus(const Request&, Reply& w) { jsonResp(w, 200, av::EngineStatus()); }

void handleAvScan(const Request& r, Reply& w) {
  auto b = DecodeBody<scanBody>(r, w);
  if (!b) return;
  auto t = av::engine::StartScan(b->mode, b->path);
  if (!t) return errorResp(w, 400, t.error().text());
  jsonResp(w, 200, *t);
}

void handleAvProgress(const Request& r, Reply& w) {
  std::string id = r.Query("id").value_or("");
  if (id.empty()) return errorResp(w, 400, "缺少任务 id");
  auto from = r.Query("from");
  auto limit = r.Query("limit");
  if (!from && !limit) {
    auto t = av::engine::GetTask(id);
    if (!t) return errorResp(w, 404, "没有这个扫描任务");
    return jsonResp(w, 200, *t);
  }
  // A page that follows a long scan asks for the findings after those it holds, so a poll costs
  // what is new, not everything found so far; threatCount says how many there are in all.
  size_t n = 0;
  auto t = av::engine::GetTaskWindow(id, windowBound(from, 0), windowBound(limit, SIZE_MAX), &n);
  if (!t) return errorResp(w, 404, "没有这个扫描任务");
  json::Value v = json::ToValue(*t);
  v["threatCount"] = n;
  jsonResp(w, 200, v);
}

void handleAvQuarantine(const Request& r, Reply& w) {
  if (r.method != "POST") {
    auto list = av::quarantine::QuarantineList();
    return listResp<quarantineList>(w, std::move(list), av::quarantine::QuarantineDamage());
  }
  auto b = DecodeBody<quarantineBody>(r, w, kBadJSON, [](const quarantineBody& q) { return !q.path.empty(); });
  if (!b) return;
  if (ownFile(b->path)) return errorResp(w, 400, "程序自己的文件不能隔离");
  auto e = av::quarantine::Quarantine(b->path, b->rule, b->level);
  if (!e) return errorResp(w, 400, e.error().text());
  jsonResp(w, 200, *e);
}

void handleAvQuarantineRestore(const Request& r, Reply& w) {
  auto id = idOf(r, w);
  if (!id) return;
  auto path = av::quarantine::RestoreAndAllow(*id);
  if (!path) return errorResp(w, 400, path.error().text());
  jsonResp(w, 200, messageReply{"已还原到 " + *path + "，并加入白名单"});
}

void handleAvQuarantineDelete(const Request& r, Reply& w) {
  auto id = idOf(r, w);
  if (!id) return;
  if (Status s = av::quarantine::Delete(*id); !s) return errorResp(w, 400, s.error().text());
  jsonResp(w, 200, messageReply{"已彻底删除"});
}

void handleAvAllow(const Request& r, Reply& w) {
  if (r.method != "POST") {
    auto list = av::engine::AllowList();
    return listResp<allowList>(w, std::move(list), av::engine::AllowDamage());
  }
  auto b = DecodeBody<allowBody>(r, w);
  if (!b) return;
  if (b->path.empty()) return errorResp(w, 400, "缺少 path");
  auto e = av::engine::AllowAdd(b->path, b->note);
  if (!e) return errorResp(w, callerStatus(e.error(), 400), e.error().text());
  jsonResp(w, 200, *e);
}

void handleAvAllowRemove(const Request& r, Reply& w) {
  auto b = DecodeBody<allowBody>(r, w, kBadJSON, [](const allowBody& a) { return !a.path.empty(); });
  if (!b) return;
  if (Status s = av::engine::AllowRemove(b->path); !s)
    return errorResp(w, callerStatus(s.error(), 404), s.error().text());
  jsonResp(w, 200, messageReply{"已移出白名单"});
}

void handleAvHistory(const Request& r, Reply& w) {
  auto items = av::engine::LoadHistory(historyCount(r.Query("n")));
  jsonResp(w, 200, historyReply{std::move(items), av::engine::HistoryDamage().value_or("")});
}

void handleAvAutoScan(const Request& r, Reply& w) {
  if (r.method != "POST") return jsonResp(w, 200, json::Object({{"enabled", av::engine::LoadAutoScan()}}));
  auto b = DecodeBody<autoScanBody>(r, w, kBadJSON, [](const autoScanBody& a) { return a.enabled.has_value(); });
  if (!b) return;
  if (Status s = av::engine::SetAutoScan(*b->enabled); !s) return errorResp(w, 500, s.error().text());
  jsonResp(w, 200, json::Object({{"enabled", av::engine::LoadAutoScan()}}));
}

}  // namespace veltrane::app

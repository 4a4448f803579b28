// The backend's replies to reports and verdict requests.
#include <algorithm>

#include <fmt/core.h>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/ti/ti.h"

namespace veltrane::ti {

namespace detail {
VELTRANE_JSON(ReportCounts, accepted, merged, invalid, rejected, reject_reason);
}  // namespace detail

namespace {

struct reportReply {
  int64_t code = 0;
  std::string msg;
  detail::ReportCounts data;
};
struct verdictItem {
  std::string sha256;
  std::string verdict;
  int64_t risk_score = 0;
  std::string virus_name;
  bool queued = false;
  int64_t queue_status = 0;
};
struct verdictData {
  std::vector<verdictItem> items;
};
struct verdictReply {
  int64_t code = 0;
  std::string msg;
  verdictData data;
};

VELTRANE_JSON(reportReply, code, msg, data);
VELTRANE_JSON(verdictItem, sha256, verdict, risk_score, virus_name, queued, queue_status);
VELTRANE_JSON(verdictData, items);
VELTRANE_JSON(verdictReply, code, msg, data);

// The backend's message when it says something, else our own text.
std::string msgOr(const std::string& msg, std::string fallback) {
  // A message of nothing but blanks counts as none; otherwise it is returned as received,
  // untrimmed.
  return text::TrimSpace(msg).empty() ? std::move(fallback) : msg;
}

// Sums of several chunks must not overflow.
int64_t clampInt(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

}  // namespace

namespace detail {

// Decoding comes before the status check, so an HTML error page with status 502 is reported as not
// JSON, with the 502 in the text. Status 200 with a code other than 0 is still a failure. Status
// 429 is split off only for its own fallback text.
veltrane::Result<ReportCounts> ParseReport(int status, std::string_view body) {
  reportReply rep;
  if (!json::Decode(body, rep)) return Failf("后台返回非 JSON（HTTP {}）", status);
  if (status == 429) return Fail(msgOr(rep.msg, "后台限流"));
  if (status >= 400 || rep.code != 0) return Fail(msgOr(rep.msg, fmt::format("后台 HTTP {}", status)));
  ReportCounts& c = rep.data;
  // Clamps the four counts in place through pointers into rep.data, which c refers to.
  for (int64_t* n : {&c.accepted, &c.merged, &c.invalid, &c.rejected}) *n = clampInt(*n);
  return c;
}

// Adds to the caller's map, so the answers to several chunks gather there. The checks come before
// the loop, so a failed reply leaves the map as it was. Keys are lower-cased to match normalised
// hashes, and a hash that appears twice keeps its last entry.
veltrane::Status ParseVerdicts(int status, std::string_view body, std::map<std::string, CloudInfo>& into) {
  verdictReply rep;
  if (!json::Decode(body, rep)) return Failf("后台返回非 JSON（HTTP {}）", status);
  if (status >= 400 || rep.code != 0) return Fail(msgOr(rep.msg, fmt::format("后台 HTTP {}", status)));
  for (auto& it : rep.data.items)
    into[text::ToLower(it.sha256)] = CloudInfo{it.verdict, it.risk_score, it.virus_name, it.queued, it.queue_status};
  return Ok();
}

}  // namespace detail

}  // namespace veltrane::ti

// The check-up, its analysis and the process explanation. None writes the activity log.
#include "app/routes.h"

#include <cmath>

#include "base/json_record.h"
#include "base/num.h"
#include "internal/anomaly/anomaly.h"
#include "internal/diagnose/diagnose.h"

namespace veltrane::app {

namespace {

// What lies past this is not read: the JSON is cut and the analysis says it does not parse.
constexpr size_t kHealthBodyRead = 4u << 20;

}  // namespace

void handleHealthScan(const Request&, Reply& w) {
  auto r = anomaly::Scan();
  if (!r) return errorResp(w, 500, r.error().text());
  jsonResp(w, 200, *r);
}

void handleAIHealth(const Request& r, Reply& w) {
  std::string_view body = r.body;
  auto [report, source] = diagnose::AnalyzeHealth(body.substr(0, kHealthBodyRead));
  jsonResp(w, 200, json::Value::object({{"report", report}, {"source", source}}));
}

void handleExplain(const Request& r, Reply& w) {
  std::string name = r.Query("name").value_or("");
  if (name.empty()) return errorResp(w, 400, "name required");
  auto mem = num::ParseFloat(r.Query("mem").value_or(""));
  double memMB = mem && std::isfinite(*mem) ? *mem : 0;
  jsonResp(w, 200, diagnose::Explain(name, r.Query("path").value_or(""), memMB));
}

}  // namespace veltrane::app

// The system overview, the process ranking and the boot times.
#include "app/routes.h"

#include "base/json_record.h"
#include "base/num.h"
#include "internal/boot/boot.h"
#include "internal/collector/collector.h"

namespace veltrane::app {

namespace {

constexpr int kDefaultProcs = 30;
constexpr int kMaxProcs = 200;

// A value out of range falls back to the default and is not clamped: "200" gives 200, but "201",
// "0" and "abc" all give 30. A missing n is parsed as an empty string and ends there too.
int procCount(const Request& r) {
  auto n = num::Atoi(r.Query("n").value_or(""));
  if (!n || *n < 1 || *n > kMaxProcs) return kDefaultProcs;
  return static_cast<int>(*n);
}

}  // namespace

void handleOverview(const Request&, Reply& w) { jsonResp(w, 200, collector::SharedOverview()); }

void handleProcesses(const Request& r, Reply& w) {
  auto procs = collector::SharedTopProcesses(procCount(r));
  // Fails when the processes cannot be enumerated.
  if (!procs) return errorResp(w, 500, procs.error().text());
  jsonResp(w, 200, json::ToValue(*procs));
}

void handleBoot(const Request&, Reply& w) { jsonResp(w, 200, boot::Read()); }

}  // namespace veltrane::app

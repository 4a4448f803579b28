// Network diagnosis, the port list and the traffic monitor.
#include "app/routes.h"

#include "base/json_record.h"
#include "base/snapshot.h"
#include "internal/netdiag/netdiag.h"
#include "internal/netflow/netflow.h"

namespace veltrane::app {

namespace {
struct portsReply {
  std::vector<netdiag::PortRow> ports;
};
VELTRANE_JSON(portsReply, ports)
}  // namespace

void handleNetdiag(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(netdiag::Diagnose())); }

void handlePorts(const Request&, Reply& w) {
  // One netstat run serves every request within half a second: pages poll it side by side.
  static SharedSnapshot<Result<std::vector<netdiag::PortRow>>> shared(std::chrono::milliseconds(500),
                                                                      netdiag::ListPorts);
  auto rows = shared.Get();
  if (!*rows) return errorResp(w, 500, rows->error().text());
  jsonResp(w, 200, json::ToValue(portsReply{**rows}));
}

void handleNetflowNow(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(netflow::Scan())); }

}  // namespace veltrane::app

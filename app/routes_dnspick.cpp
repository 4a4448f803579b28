// The DNS picker: benchmark, the adapter's servers, and writing the choice.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/dnspick/dnspick.h"

namespace veltrane::app {

namespace {
struct applyRequest {
  // Fields left out of the body stay empty, so a request without a secondary server still decodes.
  std::string iface;
  std::string primary;
  std::string secondary;
};
VELTRANE_JSON(applyRequest, iface, primary, secondary)
}  // namespace

void handleDnspickScan(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(dnspick::Scan())); }

void handleDnspickIface(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(dnspick::CurrentIface())); }

void handleDnspickApply(const Request& r, Reply& w) {
  auto req = DecodeBody<applyRequest>(r, w, kBadArgs);
  if (!req) return;
  // The adapter name and both addresses are judged by Apply, whose error text goes to the page as
  // a 400. A success reply is reached only after it has succeeded.
  if (auto st = dnspick::Apply(req->iface, req->primary, req->secondary); !st) {
    return errorResp(w, 400, st.error().text());
  }
  jsonResp(w, 200, json::Value::object({{"message", "已写入网卡 DNS"}}));
}

}  // namespace veltrane::app

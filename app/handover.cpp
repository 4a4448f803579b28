// The hand-over to a copy that already runs: ask it to show its window.
#include <string>

#include "app/server.h"
#include "base/http.h"

namespace veltrane::app {

bool ActivateExisting(std::string_view addr, std::chrono::milliseconds limit) {
  if (addr.rfind(':') == std::string_view::npos) return false;
  http::Request req;
  req.method = "POST";
  req.url = "http://" + std::string(addr) + "/api/win/show";
  req.headers = {{"Content-Type", "application/json"}};
  // One deadline for the whole exchange: a listener that never answers is given up on.
  req.timeout = limit;
  req.connectTimeout = limit;
  req.redirects = http::Redirects::kNone;
  req.proxy = http::Proxy::kNone;
  req.maxBody = 4096;
  auto res = http::Do(req);
  return res && res->status == 200;
}

}  // namespace veltrane::app

#include "app/request_guard.h"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/text.h"

namespace veltrane::app {

namespace {

// The one value of a header the request guard reads; nullopt when absent, and an error when sent
// more than once, which would let two readers of the request see different values.
struct Single {
  bool repeated = false;
  std::optional<std::string_view> value;
};

Single single(const Request& r, std::string_view name) {
  Single s;
  for (const auto& [k, v] : r.headers) {
    if (!text::EqualFold(k, name)) continue;
    if (s.value) s.repeated = true;
    s.value = v;
  }
  return s;
}

}  // namespace

// The page at "/" and same-origin calls say "same-origin"; a typed address says "none". An empty
// value names no site we know, so it is foreign like any other.
const char* RequestGuardRefusal(std::string_view allowedHost, bool peerOk, const Request& r) {
  if (!peerOk) return "拒绝访问：连接来自其他用户";
  auto host = single(r, "Host");
  if (host.repeated || !host.value || *host.value != allowedHost) return "拒绝访问：只接受本机地址的请求";
  auto origin = single(r, "Origin");
  if (origin.repeated || (origin.value && *origin.value != fmt::format("http://{}", allowedHost))) {
    return "拒绝访问：请求来自其他网页";
  }
  auto site = single(r, "Sec-Fetch-Site");
  if (site.repeated || (site.value && *site.value != "same-origin" && *site.value != "none")) {
    return "拒绝访问：请求来自其他网站";
  }
  return nullptr;
}

}  // namespace veltrane::app

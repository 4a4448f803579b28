// The one outbound HTTP client. http and https only (redirects included), TLS always verified,
// HTTP/1.1, a fresh connection per request, the proxy from the environment or none, one deadline
// for the whole exchange (redirects included), a body cap, byte ranges and a redirect policy.
//
// Transport failures read as Go's net/http errors do: `Get "URL": dial tcp 127.0.0.1:1: connect:
// connection refused`, "... no such host", "... i/o timeout", "tls handshake ...", "x509:
// certificate ...", "unexpected EOF", "connection reset by peer"; retry rules look for these words.
// A time-out carries Errc::kTimeout, a stop Errc::kCanceled. An HTTP status is never an error here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veltrane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Redirects {
  kFollow,  // up to 10 hops, as Go's default client
  kNone,    // the 3xx reply itself is the result
};

enum class Proxy {
  kEnvironment,  // http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY; loopback never
  kNone,
};

// What a request gets when its caller names no deadline or cap: no request waits or reads unbounded.
constexpr std::chrono::milliseconds kDefaultTimeout{60000};
constexpr size_t kDefaultMaxBody = 64u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a value holding CR, LF or NUL fails the request before anything is sent
  std::string body;
  // The whole exchange, every redirect hop and the body read included; zero means kDefaultTimeout.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30000};
  // Bytes of body kept; what lies beyond is not read and Response::truncated is set.
  size_t maxBody = kDefaultMaxBody;
  // "Range: bytes=from-" or "bytes=from-to" (to inclusive) when from is set.
  std::optional<int64_t> rangeFrom;
  std::optional<int64_t> rangeTo;
  Redirects redirects = Redirects::kFollow;
  // A redirect from https to http is refused unless allowed here. Authorization and Cookie never
  // follow a redirect that changes the scheme, the host or the port.
  bool allowHttpsToHttp = false;
  // Asked before each hop with the next URL and the hops already taken; an error stops the request
  // with that error (worded as Go's `Get "URL": <text>`). Only with kFollow.
  std::function<Status(const std::string& next, int hops)> checkRedirect;
  Proxy proxy = Proxy::kEnvironment;
  // Receives the body as it arrives instead of Response::body; false stops the transfer (an error).
  std::function<bool(std::string_view chunk)> onBody;
  // With onBody: called once with the final reply's status before its first body byte; false stops
  // the transfer as onBody's false does. Not called for a reply without a body.
  std::function<bool(int status)> onStatus;
  std::stop_token stop;
};

struct Response {
  int status = 0;
  Headers headers;  // of the last reply, names as sent
  std::string body;
  std::string url;  // after redirects
  bool truncated = false;
  // The first value of a header, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

Result<Response> Do(const Request& req);

Result<Response> Get(std::string url, std::chrono::milliseconds timeout, size_t maxBody = kDefaultMaxBody);
Result<Response> Post(std::string url, std::string contentType, std::string body, std::chrono::milliseconds timeout,
                      size_t maxBody = kDefaultMaxBody);

// Tests only: a PEM file of the only certificates trusted from now on; "" returns to the system's.
void SetTestCA(std::string pemFile);
// Tests only: the deadline of requests that name none (zero returns to kDefaultTimeout).
void SetTestDefaultTimeout(std::chrono::milliseconds t);

}  // namespace veltrane::http

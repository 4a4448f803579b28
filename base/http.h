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

// Which peers a connection may reach, judged on each socket's address after name resolution, so a
// redirect hop, a second address of a name and a name that resolves to loopback are all caught.
enum class Addresses {
  kAny,
  kPublic,  // refuses loopback, private, link-local, shared (100.64/10), multicast and unspecified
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
  // A refused address fails the request as "dial tcp <addr>: connect: address refused by policy".
  Addresses addresses = Addresses::kAny;
  // Receives the body as it arrives instead of Response::body; false stops the transfer (an error).
  std::function<bool(std::string_view chunk)> onBody;
  // Asked once with the status and headers of the reply that is the result (not of a redirect being
  // followed nor of a 1xx), before its first body byte; false stops the transfer (an error).
  std::function<bool(int status, const Headers& headers)> onHeaders;
  // The longest wait, from the start of each hop, for the reply's headers; zero: no limit of its
  // own. Fails with "net/http: timeout awaiting response headers" (Errc::kTimeout).
  std::chrono::milliseconds headerTimeout{0};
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

// Whether ip (IPv4 or IPv6 text; an IPv4-mapped IPv6 address judged as its IPv4 address) is one
// that Addresses::kPublic lets a connection reach. Text that is no address is not public.
bool PublicAddress(std::string_view ip);

// Tests only: the one loopback address and port (as connected to, "127.0.0.1" and the port) that
// Addresses::kPublic still lets through; an empty ip, or one that is not loopback, allows nothing.
void SetTestAllowedAddress(std::string ip, int port);

// Tests only: a PEM file of the only certificates trusted from now on; "" returns to the system's.
void SetTestCA(std::string pemFile);
// Tests only: the deadline of requests that name none (zero returns to kDefaultTimeout).
void SetTestDefaultTimeout(std::chrono::milliseconds t);

}  // namespace veltrane::http

/*
 * Runs one outbound exchange over libcurl and follows redirects itself. Do loops over hops: it
 * checks the URL and headers, works out what is left of the deadline, picks the proxy, sets up a
 * fresh curl handle and performs it. The curl callbacks share one Transfer per hop; they gather
 * headers and body there and note why they stopped a transfer, and Do reads those notes before it
 * settles on success or an error text. Method, URL, body and headers live outside the loop, so
 * what one redirect changes carries into later hops. Process-wide test settings sit behind mutexes
 * or an atomic.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/url.h"

namespace veltrane::http {

namespace {

constexpr int kMaxRedirects = 10;

Mutex gCAMu;
std::string gTestCA GUARDED_BY(gCAMu);
std::atomic<int64_t> gTestTimeoutMs{0};
Mutex gAllowMu;
std::string gAllowIP GUARDED_BY(gAllowMu);
int gAllowPort GUARDED_BY(gAllowMu) = 0;

// The request's own timeout wins, then the test default, then 60000 ms. Zero and negative values
// count as not set.
std::chrono::milliseconds deadlineOf(const Request& r) {
  if (r.timeout.count() > 0) return r.timeout;
  int64_t test = gTestTimeoutMs.load();
  return test > 0 ? std::chrono::milliseconds(test) : kDefaultTimeout;
}

// Returns a copy taken under the lock, so Do can use the path for a whole exchange while a test
// sets another one.
std::string testCA() {
  MutexLock lk(gCAMu);
  return gTestCA;
}

// Must run before the first easy handle is made. call_once makes concurrent first callers of Do
// wait until the one initialisation is finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's url.Error op: "Get", "Post", ...
std::string opName(std::string_view method) {
  std::string op = text::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

struct URLParts {
  std::string scheme, host, port;
};

// Checks the first URL and also each redirect target, so a Location with a file or ftp scheme ends
// here and never reaches curl. The port is filled in with the scheme's default, which lets later
// origin checks compare ports as text.
Result<URLParts> parseURL(const std::string& url) {
  auto u = url::Parse(url);
  // A scheme-less text is an error, as in Go, rather than curl's guess of http.
  if (!u) {
    if (url.find("://") == std::string::npos) return Failf("unsupported protocol scheme \"\"");
    return Fail(u.error());
  }
  URLParts p{u->scheme, u->host, u->PortOrDefault()};
  if (p.scheme != "http" && p.scheme != "https") return Failf("unsupported protocol scheme \"{}\"", p.scheme);
  if (p.host.empty()) return Failf("http: no Host in request URL");
  return p;
}

// A variable that is set but empty counts as absent, so the second name still gets its turn.
std::string envFirst(const char* a, const char* b) {
  for (const char* n : {a, b}) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

bool isLoopback(std::string_view host) {
  std::string h = text::ToLower(host);
  return h == "localhost" || text::HasSuffix(h, ".localhost") || text::HasPrefix(h, "127.") || h == "::1";
}

// Matches a host against a comma-separated list by exact name or by domain suffix. The entry
// ".Example:8080" becomes "example" and then matches both "example" and "service.example"; the dot
// put before the entry keeps "myexample" from matching.
bool noProxyMatches(std::string_view host, const std::string& list) {
  std::string h = text::ToLower(host);
  for (std::string entry : text::Split(list, ",")) {
    entry = text::ToLower(text::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Cuts off a port only when there is a single colon. An IPv6 address has several and stays
    // whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) entry.resize(colon);
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (h == entry || text::HasSuffix(h, "." + entry)) return true;
  }
  return false;
}

// Go's ProxyFromEnvironment: upper case first, then lower; loopback is never proxied.
std::string proxyFor(const URLParts& u) {
  if (isLoopback(u.host)) return "";
  // Each scheme reads its own pair of variables; an https URL does not fall back to the http
  // proxy.
  std::string proxy = u.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (noProxyMatches(u.host, envFirst("NO_PROXY", "no_proxy"))) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its port apart: "::1"
// and "443" give "[::1]:443".
std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// State of one hop, handed to the curl callbacks as their user pointer. It lives on Do's stack and
// must outlast curl_easy_perform. capHit, sinkStopped and headerTimedOut exist because curl
// reports a callback's refusal with a general code; they tell Do which callback refused and why.
struct Transfer {
  const Request* req = nullptr;
  bool followHop = false;  // this reply is a redirect we will follow: its body is dropped
  // Set at the first body chunk, so that followHop is worked out once per hop.
  bool decided = false;
  bool capHit = false;
  bool sinkStopped = false;
  bool headersDone = false;  // a whole reply head arrived (any reply)
  bool headerTimedOut = false;
  std::string refusedPeer;  // "ip:port" of the last socket the address policy refused
  std::chrono::steady_clock::time_point hopStart;
  CURL* h = nullptr;
  Response resp;
};

long infoLong(CURL* h, CURLINFO what);

// 300 and 304 are not in the set, so Do returns them as results even when they carry a Location.
bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// curl hands over one header line per call, line end included. Returning fewer bytes than were
// given makes curl fail the transfer with CURLE_WRITE_ERROR.
size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (text::HasPrefix(line, "HTTP/")) {
    t->resp.headers.clear();  // a new reply (100 Continue, proxy CONNECT) replaces the last
    return size * n;
  }
  // The blank line ends a reply head. onHeaders is asked here rather than at the first body chunk,
  // because a reply such as a 204 has no body chunk.
  if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
    long status = infoLong(t->h, CURLINFO_RESPONSE_CODE);
    // The same test stands in onWrite and, turned round, in Do after the transfer. The three must
    // agree, or a redirect's head or body would reach the caller as if it were the result.
    bool hop = t->req->redirects == Redirects::kFollow && isRedirectStatus(status) && !t->resp.Header("Location").empty();
    if (t->req->onHeaders && status >= 200 && !hop && !t->req->onHeaders(static_cast<int>(status), t->resp.headers)) {
      t->sinkStopped = true;
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(text::TrimSpace(line.substr(0, colon)));
    std::string value(text::TrimSpace(line.substr(colon + 1)));
    if (!name.empty()) t->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

long infoLong(CURL* h, CURLINFO what) {
  long v = 0;
  curl_easy_getinfo(h, what, &v);
  return v;
}

// Passes body bytes to one of three places: nowhere for a redirect being followed, to onBody if
// the caller gave one, else into resp.body up to maxBody.
size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    t->followHop = t->req->redirects == Redirects::kFollow && isRedirectStatus(status) && !t->resp.Header("Location").empty();
  }
  if (t->followHop) return len;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->sinkStopped = true;
      return 0;
    }
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping below zero. With maxBody 10 and an empty
  // body, a chunk of 16 bytes leaves 10 stored and capHit set. A body of exactly 10 bytes is not
  // cut, since len must exceed room.
  size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->capHit = true;
    return 0;  // stop reading: the rest is never fetched
  }
  t->resp.body.append(data, len);
  return len;
}

// A non-zero return makes curl end with CURLE_ABORTED_BY_CALLBACK. A stop or a late header is
// noticed when curl next calls here, so it takes effect a little after the moment itself.
// headerTimedOut separates the two causes.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->stop.stop_requested()) return 1;
  if (t->req->headerTimeout.count() > 0 && !t->headersDone &&
      std::chrono::steady_clock::now() - t->hopStart > t->req->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

std::string infoString(CURL* h, CURLINFO what) {
  char* s = nullptr;
  if (curl_easy_getinfo(h, what, &s) == CURLE_OK && s) return s;
  return "";
}

// Fixed wording for the common errors, so that the text does not hang on the system's own
// messages; the rest is strerror in lower case.
std::string errnoPhrase(long err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "i/o timeout";
    default: return text::ToLower(std::strerror(static_cast<int>(err)));
  }
}

// Called once curl has already refused the peer. X509_V_OK then means the chain itself verified,
// which leaves the host name as the cause.
std::string x509Phrase(long verify, const std::string& host) {
  switch (verify) {
    case X509_V_OK: return fmt::format("x509: certificate is not valid for {}", host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return fmt::format("x509: certificate is not valid for {}", host);
    default: return "x509: certificate signed by unknown authority";
  }
}

bool publicV4(uint32_t a) {  // host byte order
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xE0000000, 4) ||
           in(0xF0000000, 4));
}

bool publicV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return publicV4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return false;
  if ((b[0] & 0xFE) == 0xFC) return false;                     // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;     // old site-local fec0::/10
  return b[0] != 0xFF;                                         // multicast ff00::/8
}

bool testAllowed(const std::string& ip, int port) {
  MutexLock lk(gAllowMu);
  // Compares the text that inet_ntop prints. Without the empty check, an address of neither
  // family, whose text and port stay unset, would equal an unset allowance.
  return !gAllowIP.empty() && ip == gAllowIP && port == gAllowPort;
}

// Every socket curl opens passes here with the address it is about to connect to: the name is
// resolved by then, so no later lookup can answer differently.
curl_socket_t openPolicySocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  char ip[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  bool ok = false;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    port = ntohs(v4->sin_port);
    ok = publicV4(ntohl(v4->sin_addr.s_addr));
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
    port = ntohs(v6->sin6_port);
    ok = publicV6(v6->sin6_addr);
  }
  // Returning CURL_SOCKET_BAD makes curl give up on this address; it may go on to another address
  // of the same name, which comes through here too. If none connects, transportError reports the
  // last refused peer.
  if (!ok && !testAllowed(ip, port)) {
    t->refusedPeer = hostPort(ip, std::to_string(port));
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts with exec.
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The transport failure in Go's words, without the `Op "URL": ` prefix.
Error transportError(CURLcode rc, const Transfer& t, const char* errbuf, const URLParts& u, bool proxied) {
  CURL* h = t.h;
  std::string remote = infoString(h, CURLINFO_PRIMARY_IP);
  long rport = infoLong(h, CURLINFO_PRIMARY_PORT);
  std::string raddr = remote.empty() ? hostPort(u.host, u.port) : hostPort(remote, std::to_string(rport));
  std::string local = infoString(h, CURLINFO_LOCAL_IP);
  // A known local address gives the "local:port->remote:port" form; otherwise the remote side
  // stands alone.
  std::string conn = local.empty() ? raddr : hostPort(local, std::to_string(infoLong(h, CURLINFO_LOCAL_PORT))) + "->" + raddr;
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  long oserr = infoLong(h, CURLINFO_OS_ERRNO);
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  std::string pre = proxied ? "proxyconnect tcp: " : "";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return Error(fmt::format("dial tcp: lookup {}: no such host", u.host));
    case CURLE_COULDNT_RESOLVE_PROXY: return Error("proxyconnect tcp: dial tcp: lookup proxy: no such host");
    case CURLE_COULDNT_CONNECT:
      // Comes first because no socket was opened for a refused address, so an errno phrase would
      // hide the real cause.
      if (!t.refusedPeer.empty()) return Error(fmt::format("dial tcp {}: connect: address refused by policy", t.refusedPeer));
      return Error(fmt::format("{}dial tcp {}: connect: {}", pre, raddr, errnoPhrase(oserr ? oserr : ECONNREFUSED)));
    case CURLE_OPERATION_TIMEDOUT:
      // Zero connect time means TCP never came up, so the time-out belongs to dialling; otherwise
      // it struck later and reads as a read time-out. Both carry kTimeout.
      if (connected == 0) return Error(fmt::format("{}dial tcp {}: i/o timeout", pre, raddr), Errc::kTimeout);
      return Error(fmt::format("read tcp {}: i/o timeout", conn), Errc::kTimeout);
    // The header time-out is sorted out in Do before this point, which leaves the caller's stop.
    case CURLE_ABORTED_BY_CALLBACK: return Error("context canceled", Errc::kCanceled);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error("tls: failed to verify certificate: " + x509Phrase(infoLong(h, CURLINFO_SSL_VERIFYRESULT), u.host));
    case CURLE_SSL_CONNECT_ERROR:
      if (oserr == ECONNRESET) return Error(fmt::format("read tcp {}: connection reset by peer", conn));
      return Error(fmt::format("tls handshake failed: {}", detail));
    case CURLE_PARTIAL_FILE: return Error("unexpected EOF");
    case CURLE_GOT_NOTHING: return Error("EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // The errno may be missing, so curl's own message is searched for the reset as well.
      if (oserr == ECONNRESET || detail.find("reset by peer") != std::string::npos)
        return Error(fmt::format("read tcp {}: connection reset by peer", conn));
      if (oserr) return Error(fmt::format("{} tcp {}: {}", rc == CURLE_SEND_ERROR ? "write" : "read", conn, errnoPhrase(oserr)));
      return Error("unexpected EOF");
    case CURLE_BAD_CONTENT_ENCODING: return Error("gzip: invalid header");
    case CURLE_UNSUPPORTED_PROTOCOL: return Error(fmt::format("unsupported protocol scheme \"{}\"", u.scheme));
    default: return Error(detail);
  }
}

// Owns a curl header list. curl keeps the pointer and does not copy the list, so the object must
// live until the transfer is over.
struct SList {
  curl_slist* p = nullptr;
  ~SList() { curl_slist_free_all(p); }
  void add(const std::string& s) { p = curl_slist_append(p, s.c_str()); }
};

// The redirect policy on schemes and credentials. Going from https to http would send the rest
// of the exchange in clear text, so it needs the caller's consent; credentials stay with the exact
// origin (scheme, host and port) they were given for.
Status checkHop(const Request& in, const URLParts& from, const URLParts& to) {
  if (from.scheme == "https" && to.scheme == "http" && !in.allowHttpsToHttp) {
    return Fail("redirect from https to http refused");
  }
  return Ok();
}

void dropCredentialsAcrossOrigins(Headers& headers, const URLParts& from, const URLParts& to) {
  if (from.scheme == to.scheme && text::EqualFold(from.host, to.host) && from.port == to.port) return;
  std::erase_if(headers, [](auto& kv) {
    return text::EqualFold(kv.first, "Authorization") || text::EqualFold(kv.first, "Cookie") ||
           text::EqualFold(kv.first, "Www-Authenticate");
  });
}

bool hasHeader(const Headers& hs, std::string_view name) {
  for (auto& [k, v] : hs)
    if (text::EqualFold(k, name)) return true;
  return false;
}

// A CR, LF or NUL in a value would end the header early and let the rest pass as headers of its own.
std::optional<Error> badHeaderValue(const Headers& hs) {
  // The length 3 is needed: without it the view would end before the NUL and that byte would go
  // unchecked.
  for (auto& [k, v] : hs)
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(fmt::format("net/http: invalid header field value for \"{}\"", k));
  return std::nullopt;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (text::EqualFold(k, name)) return v;
  return "";
}

void SetTestCA(std::string pemFile) {
  MutexLock lk(gCAMu);
  gTestCA = std::move(pemFile);
}

// inet_pton accepts complete addresses only, so "1.2.3" and "localhost" fail both parses and count
// as not public.
bool PublicAddress(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return publicV4(ntohl(v4.s_addr));
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return publicV6(v6);
  return false;
}

void SetTestAllowedAddress(std::string ip, int port) {
  MutexLock lk(gAllowMu);
  in_addr v4{};
  bool loop = inet_pton(AF_INET, ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  gAllowIP = loop ? std::move(ip) : "";
  gAllowPort = loop ? port : 0;
}

void SetTestDefaultTimeout(std::chrono::milliseconds t) { gTestTimeoutMs = t.count(); }

Result<Response> Do(const Request& in) {
  globalInit();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string method = in.method.empty() ? "GET" : text::ToUpper(in.method);
  std::string url = in.url;
  std::string body = in.body;
  Headers headers = in.headers;
  std::string ca = testCA();

  for (int hops = 0;; ++hops) {
    std::string op = opName(method);
    // url is captured by reference, so the error names its value at the time of the call. That is
    // why the redirect checks below set url to next before they fail.
    auto fail = [&](const Error& e) { return Fail(Error(fmt::format("{} \"{}\": {}", op, url, e.text()), e.code())); };
    auto parts = parseURL(url);
    if (!parts) return fail(parts.error());
    if (auto bad = badHeaderValue(headers)) return fail(*bad);
    if (in.stop.stop_requested()) return fail(Error("context canceled", Errc::kCanceled));

    // Measured from the start of the exchange, not of the hop: with 60000 ms in total and 12000
    // spent, the next hop gets 48000. Zero or less must fail here, because curl reads a timeout of
    // 0 as no limit.
    auto left = deadlineOf(in) - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left.count() <= 0) return fail(Error("context deadline exceeded (Client.Timeout exceeded): i/o timeout", Errc::kTimeout));
    long timeoutMs = static_cast<long>(left.count());
    long connectMs = static_cast<long>(in.connectTimeout.count());
    // Connecting may not outlast the whole exchange. A connectTimeout of 30000 with 400 left
    // becomes 400, and a zero becomes what is left rather than curl's own default.
    if (timeoutMs > 0 && (connectMs <= 0 || connectMs > timeoutMs)) connectMs = timeoutMs;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail(Error("out of memory"));
    Transfer t;
    t.req = &in;
    t.h = h.get();
    t.hopStart = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are ours: policy, scheme and header rules
    // Without this curl may use signals to time out name lookups, which does not go with a
    // threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      // Clears the certificate directory too, else curl's default one could still add trusted
      // certificates beside the test file.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    std::string proxy = in.proxy == Proxy::kEnvironment ? proxyFor(*parts) : "";
    // Set even when empty: an empty string turns proxies off, while leaving the option alone would
    // let curl read the environment itself. NOPROXY is emptied for the same reason, since proxyFor
    // has already applied that list.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is not the reply
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // onProgress runs only with progress switched on; without it neither stop nor headerTimeout
    // would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (in.addresses == Addresses::kPublic) {
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openPolicySocket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    }

    SList hl;
    for (auto& [k, v] : headers) hl.add(k + ": " + v);
    if (!hasHeader(headers, "Expect")) hl.add("Expect:");  // no 100-continue round trip
    // rangeTo counts only together with rangeFrom. A caller who sends Accept-Encoding gets the
    // body still encoded, because curl decodes only when its own option is set.
    bool ranged = in.rangeFrom.has_value();
    if (ranged) {
      hl.add(in.rangeTo ? fmt::format("Range: bytes={}-{}", *in.rangeFrom, *in.rangeTo)
                        : fmt::format("Range: bytes={}-", *in.rangeFrom));
    } else if (!hasHeader(headers, "Accept-Encoding") && method != "HEAD") {
      // As Go: gzip asked for and undone here, but not for ranges, whose offsets are of the raw bytes.
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl.p);

    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      // The explicit size lets the body hold NUL bytes. curl keeps the pointer from POSTFIELDS
      // without copying, so body must stay unchanged until perform returns. These options imply
      // POST, hence the custom name for other methods, including a GET with a body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    // Reaching the cap is a success with truncated set, though onWrite had to end the transfer
    // with a write error.
    if (rc == CURLE_WRITE_ERROR && t.capHit) rc = CURLE_OK;
    if (rc == CURLE_WRITE_ERROR && t.sinkStopped) return fail(Error("body reader stopped", Errc::kCanceled));
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut)
      return fail(Error("net/http: timeout awaiting response headers", Errc::kTimeout));
    if (rc != CURLE_OK) return fail(transportError(rc, t, errbuf, *parts, !proxy.empty()));

    t.resp.status = static_cast<int>(infoLong(c, CURLINFO_RESPONSE_CODE));
    t.resp.url = url;
    t.resp.truncated = t.capHit;
    std::string location = t.resp.Header("Location");
    if (in.redirects == Redirects::kNone || !isRedirectStatus(t.resp.status) || location.empty()) return std::move(t.resp);

    std::string next = infoString(c, CURLINFO_REDIRECT_URL);
    if (next.empty()) next = location;
    // hops is 0 on the first request, so ten redirects are followed and the eleventh fails, after
    // eleven requests.
    if (hops + 1 > kMaxRedirects) return fail(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    auto nextParts = parseURL(next);
    if (!nextParts) {
      url = next;
      return fail(nextParts.error());
    }
    // The scheme rule comes before the caller's checkRedirect, and both come before anything is
    // sent to the next host.
    if (auto st = checkHop(in, *parts, *nextParts); !st) {
      url = next;
      return fail(st.error());
    }
    if (in.checkRedirect) {
      if (auto st = in.checkRedirect(next, hops + 1); !st) {
        url = next;
        return fail(st.error());
      }
    }
    // Go's rules: 301/302/303 turn into a body-less GET (HEAD stays HEAD); 307/308 resend as they were.
    if (t.resp.status <= 303 && method != "GET" && method != "HEAD") {
      // isRedirectStatus has passed, so "at most 303" means 301, 302 or 303. The erased headers
      // described the body that has just been dropped.
      method = "GET";
      body.clear();
      std::erase_if(headers, [](auto& kv) { return text::EqualFold(kv.first, "Content-Type") || text::EqualFold(kv.first, "Content-Length"); });
    }
    // Erased credentials stay gone for later hops, even for one that leads back to the first
    // origin.
    dropCredentialsAcrossOrigins(headers, *parts, *nextParts);
    url = next;
  }
}

Result<Response> Get(std::string url, std::chrono::milliseconds timeout, size_t maxBody) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.maxBody = maxBody;
  return Do(r);
}

Result<Response> Post(std::string url, std::string contentType, std::string body, std::chrono::milliseconds timeout,
                      size_t maxBody) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.timeout = timeout;
  r.maxBody = maxBody;
  return Do(r);
}

}  // namespace veltrane::http

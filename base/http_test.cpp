/*
 * Drives the HTTP client against loopback servers whose handlers choose a reply by request target,
 * then checks the result, the error text and code, and often what the server received. The fixture
 * clears the proxy variables around each test so that requests go straight to those servers. The
 * test certificate, default timeout and allowed address are process-wide, so a test that sets one
 * has to put it back before it ends. Address ranges are checked without a server, through
 * PublicAddress.
 */
#include "base/http.h"

#include <cstdlib>
#include <optional>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/loopback.h"

namespace veltrane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;

using namespace std::chrono_literals;

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // Saves the old value before changing it; a null value unsets the variable. The name is kept as
  // a pointer, so it must outlive the object, as a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was absent before is unset again, not left as an empty string. Nested scopes
  // undo their changes in reverse order.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Loopback tests must not wander off through a proxy the machine happens to have.
class HttpTest : public ::testing::Test {
 protected:
  // Both spellings are cleared because the client falls back from upper to lower case.
  ScopedEnv e1{"http_proxy", nullptr}, e2{"HTTP_PROXY", nullptr}, e3{"https_proxy", nullptr},
      e4{"HTTPS_PROXY", nullptr};
};

// Each target breaks the exchange at a different stage, and the table ties that stage to the
// phrase and error code the client must report.
TEST_F(HttpTest, TransportFailuresUseTheNetworkPhrases) {
  LoopbackServer srv([](const Received& r, Conn& c) {
    if (r.target == "/stall") c.Stall();
    if (r.target == "/stall-body") {
      // Promises 100 bytes and sends 5, so the time-out strikes in the body, after the headers
      // have arrived.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
      c.Stall();
    }
    // Ten of the promised 100 bytes arrive, which curl reports as a partial file.
    if (r.target == "/cut") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    // No reply byte at all gives a plain EOF. The table looks for ": EOF" with its colon, which
    // "unexpected EOF" does not contain.
    if (r.target == "/nothing") return;
    if (r.target == "/reset") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      c.Reset();
    }
  });
  int closed = veltrane::testing::ClosedPort();
  struct Case {
    std::string url;
    std::string phrase;
    Errc code;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/x", closed), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed), Errc::kOther},
      {srv.URL() + "/stall", "i/o timeout", Errc::kTimeout},
      {srv.URL() + "/stall-body", "i/o timeout", Errc::kTimeout},
      {srv.URL() + "/cut", "unexpected EOF", Errc::kOther},
      {srv.URL() + "/nothing", ": EOF", Errc::kOther},
      {srv.URL() + "/reset", "connection reset by peer", Errc::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The 400 ms are what ends the two stalling cases; the others fail by themselves.
    auto r = Get(c.url, 400ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("Get \"" + c.url + "\": "));
    EXPECT_THAT(r.error().text(), HasSubstr(c.phrase));
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST_F(HttpTest, RedirectsFollowOnlyHttpAndHttpsAndObeyThePolicy) {
  LoopbackServer srv([](const Received& r, Conn& c) {
    if (r.target == "/file") return c.Reply(302, "", {{"Location", "file:///etc/passwd"}});
    if (r.target == "/ftp") return c.Reply(301, "", {{"Location", "ftp://127.0.0.1/x"}});
    if (r.target == "/post") return c.Reply(302, "moved", {{"Location", "/final"}});
    if (r.target == "/keep") return c.Reply(307, "", {{"Location", "/final"}});
    // substr(5) cuts off "/loop" and an x is added, so the targets run /loop, /loopx, /loopxx and
    // so on without repeating.
    if (r.target.starts_with("/loop")) return c.Reply(302, "", {{"Location", "/loop" + r.target.substr(5) + "x"}});
    // Echoes method and body, so the reply shows what the client sent after the redirect.
    c.Reply(200, r.method + " " + r.body);
  });

  // These Locations are turned down when Do parses the next URL, before a new transfer starts.
  for (std::string path : {"/file", "/ftp"}) {
    auto r = Get(srv.URL() + path, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr("unsupported protocol scheme"));
  }

  auto post = Post(srv.URL() + "/post", "text/plain", "data", 5s);
  ASSERT_TRUE(post.has_value()) << post.error().text();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "GET ");  // 302 turns a POST into a body-less GET
  EXPECT_EQ(post->url, srv.URL() + "/final");

  auto keep = Post(srv.URL() + "/keep", "text/plain", "data", 5s);
  ASSERT_TRUE(keep.has_value()) << keep.error().text();
  // A 307 repeats the request as it was, so method and body both arrive at /final.
  EXPECT_EQ(keep->body, "POST data");

  Request none;
  none.url = srv.URL() + "/post";
  none.redirects = Redirects::kNone;
  auto last = Do(none);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 302);
  // With kNone the redirect's own body is kept, whereas a followed redirect has its body dropped.
  EXPECT_EQ(last->body, "moved");
  EXPECT_EQ(last->Header("location"), "/final");

  auto loop = Get(srv.URL() + "/loop", 5s);
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().text(), HasSubstr("stopped after 10 redirects"));

  Request checked;
  checked.url = srv.URL() + "/loop";
  std::vector<std::string> seen;
  checked.checkRedirect = [&](const std::string& next, int hops) -> Status {
    seen.push_back(next);
    // The first redirect asks with 1, so the refusal falls on the second, /loopxx. Both URLs are
    // in seen because the callback records before it decides.
    if (hops == 2) return Fail("重定向被拒绝");
    return Ok();
  };
  auto refused = Do(checked);
  ASSERT_FALSE(refused.has_value());
  // The error names the refused URL, not the one first asked for, and carries the callback's text
  // unchanged.
  EXPECT_EQ(refused.error().text(), "Get \"" + srv.URL() + "/loopxx\": 重定向被拒绝");
  EXPECT_THAT(seen, ::testing::ElementsAre(srv.URL() + "/loopx", srv.URL() + "/loopxx"));
}

// Credentials follow a redirect only within one origin: a change of host, of port or of scheme
// drops Authorization and Cookie. https to http is refused unless the caller allows it.
TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
  auto echo = [](const Received& r, Conn& c) {
    if (r.target == "/same") return c.Reply(302, "", {{"Location", "/there"}});
    // Replies with the credentials that arrived; a lone "|" means that neither header came
    // through.
    c.Reply(200, r.Header("Authorization") + "|" + r.Header("Cookie"));
  };
  LoopbackServer plain(echo);
  std::string down = fmt::format("http://127.0.0.1:{}/there", plain.port());
  LoopbackServer hop([&](const Received& r, Conn& c) {
    if (r.target == "/host") return c.Reply(302, "", {{"Location", fmt::format("http://localhost:{}/there", plain.port())}});
    c.Reply(302, "", {{"Location", down}});
  });
  LoopbackServer secureHop([&](const Received&, Conn& c) { c.Reply(302, "", {{"Location", down}}); }, /*tls=*/true);
  // The TLS server's certificate has to be trusted here, or those cases would fail in the
  // handshake and never reach the redirect rule.
  SetTestCA(secureHop.CAFile());
  struct Case {
    const char* what;
    std::string url;
    bool allowDown;
    std::string body;  // "" with error set: refused
    const char* error = nullptr;
  } cases[] = {
      {"same origin", plain.URL() + "/same", false, "Bearer secret|a=1"},
      {"other host", hop.URL() + "/host", false, "|"},
      {"same host, other port", hop.URL() + "/port", false, "|"},
      {"https to http, refused", secureHop.URL() + "/", false, "", "redirect from https to http refused"},
      {"https to http, allowed", secureHop.URL() + "/", true, "|"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.allowHttpsToHttp = c.allowDown;
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=1"}};
    auto r = Do(req);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      // The message names the target of the redirect, since Do moves on to that URL before it
      // reports the refusal.
      EXPECT_EQ(r.error().text(), "Get \"" + down + "\": " + c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->body, c.body) << c.what;
  }
  // Shows that the first origin did get the credentials, so the "|" replies come from dropping
  // them and not from failing to send them.
  EXPECT_EQ(hop.Requests()[0].Header("Authorization"), "Bearer secret");
  SetTestCA("");
}

// A request that names no deadline still has one, and no cap means the default cap.
TEST_F(HttpTest, DefaultsBoundEveryRequest) {
  LoopbackServer stall([](const Received& r, Conn& c) {
    if (r.target == "/big") return c.Reply(200, std::string(kDefaultMaxBody + 10, 'x'));
    c.Stall();
  });
  // Stands in for the 60 s default, so the stalled request ends after 300 ms.
  SetTestDefaultTimeout(300ms);
  Request req;
  req.url = stall.URL() + "/";
  auto r = Do(req);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would pass
  // the short default on to later tests.
  SetTestDefaultTimeout(0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Errc::kTimeout)) << r.error().text();
  EXPECT_THAT(r.error().text(), HasSubstr("i/o timeout"));
  // The request still names no timeout, but the normal default is back, which gives the large body
  // time to arrive.
  req.url = stall.URL() + "/big";
  auto big = Do(req);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_TRUE(big->truncated);
  // The server sends 10 bytes more than the cap; exactly the cap is kept.
  EXPECT_EQ(big->body.size(), kDefaultMaxBody);
}

TEST_F(HttpTest, BodyCapRangeAndGzip) {
  // Holds zero bytes, so its length is taken with sizeof, less one for the NUL that ends the
  // literal.
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x04\x00"
      "\xad\xd6\xc9\x4c\x0f\x00\x00\x00";
  LoopbackServer srv([](const Received& r, Conn& c) {
    if (r.target == "/big") return c.Reply(200, std::string(100000, 'a'));
    if (r.target == "/gzip")
      return c.Reply(200, std::string_view(kGzip, sizeof kGzip - 1), {{"Content-Encoding", "gzip"}});
    // Echoes the two request headers, which shows both the range format and that no gzip was asked
    // for.
    c.Reply(206, "range " + r.Header("Range") + " enc " + r.Header("Accept-Encoding"));
  });

  auto big = Get(srv.URL() + "/big", 5s, 10);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->body, std::string(10, 'a'));
  EXPECT_TRUE(big->truncated);
  // A cap equal to the body's size is not a truncation; a byte beyond it would be.
  auto exact = Get(srv.URL() + "/big", 5s, 100000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->truncated);

  auto gz = Get(srv.URL() + "/gzip", 5s);
  ASSERT_TRUE(gz.has_value()) << gz.error().text();
  EXPECT_EQ(gz->body, "hello gzip body");

  Request ranged;
  ranged.url = srv.URL() + "/r";
  ranged.rangeFrom = 5;
  auto open = Do(ranged);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->status, 206);
  EXPECT_EQ(open->body, "range bytes=5- enc ");  // offsets are of raw bytes: no gzip with a range
  // Adding the end to the same request gives 5-9, both ends included, so five bytes.
  ranged.rangeTo = 9;
  EXPECT_EQ(Do(ranged)->body, "range bytes=5-9 enc ");

  std::string streamed;
  Request sink;
  sink.url = srv.URL() + "/big";
  sink.onBody = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto s = Do(sink);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(streamed.size(), 100000u);
  // With onBody set the chunks go to the callback and Response::body stays empty.
  EXPECT_TRUE(s->body.empty());
}

TEST_F(HttpTest, TlsIsVerifiedAgainstTheTrustedCertificates) {
  LoopbackServer srv([](const Received&, Conn& c) { c.Reply(200, "secure"); }, /*tls=*/true);
  // Starts from the system's certificates, which do not include the test server's, so the first
  // request must fail.
  SetTestCA("");
  auto untrusted = Get(srv.URL() + "/", 5s);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().text(), HasSubstr("x509: certificate signed by unknown authority"));

  SetTestCA(srv.CAFile());
  auto ok = Get(srv.URL() + "/", 5s);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "secure");

  // Returns to the system's certificates for the tests that follow.
  SetTestCA("");
}

TEST_F(HttpTest, ProxyComesFromTheEnvironmentButNeverForLoopback) {
  LoopbackServer proxy([](const Received& r, Conn& c) { c.Reply(200, "via proxy " + r.target); });
  LoopbackServer direct([](const Received&, Conn& c) { c.Reply(200, "direct"); });
  std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv p("HTTP_PROXY", proxyAddr.c_str());

  // The host need not resolve here: a plain http proxy is sent the full URL as the target and does
  // the lookup itself.
  auto far = Get("http://service.example/x", 5s);
  ASSERT_TRUE(far.has_value()) << far.error().text();
  EXPECT_EQ(far->body, "via proxy http://service.example/x");

  // HTTP_PROXY is still set, so the direct answer comes from the loopback rule.
  auto near = Get(direct.URL() + "/", 5s);
  ASSERT_TRUE(near.has_value()) << near.error().text();
  EXPECT_EQ(near->body, "direct");

  {
    ScopedEnv np("NO_PROXY", ".example");
    Request bypass;
    bypass.url = fmt::format("http://127.0.0.1:{}/", veltrane::testing::ClosedPort());
    bypass.proxy = Proxy::kNone;
    auto r = Do(bypass);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr("connection refused"));
    // An error from dialling a proxy would start with "proxyconnect", so its absence shows that
    // the port was dialled directly.
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("proxyconnect")));
  }
  // One request reached the proxy, the one for service.example.
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST_F(HttpTest, BadUrlsAndStopsFailBeforeSending) {
  EXPECT_THAT(Get("ftp://127.0.0.1/x", 1s).error().text(), HasSubstr("unsupported protocol scheme \"ftp\""));
  // Text without a scheme is an error here, where curl itself would guess http.
  EXPECT_THAT(Get("127.0.0.1/x", 1s).error().text(), HasSubstr("unsupported protocol scheme"));
  std::stop_source src;
  // Stopped before Do is called, so the check ahead of the transfer answers and port 1 is not
  // dialled.
  src.request_stop();
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.stop = src.get_token();
  auto res = Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), Errc::kCanceled);
}

TEST_F(HttpTest, HeaderValuesThatWouldSplitTheHeaderAreRefused) {
  LoopbackServer srv([](const Received&, Conn& c) { c.Reply(200, "sent"); });
  // Covers CR and LF together, each alone, and NUL. The explicit length 5 keeps the NUL and the x
  // behind it; without it the string would end at "tok".
  for (std::string value : {std::string("tok\r\nX-Admin: 1"), std::string("tok\nx"), std::string("tok\rx"),
                            std::string("tok\0x", 5)}) {
    Request req;
    req.method = "POST";
    req.url = srv.URL() + "/a";
    req.headers = {{"Accept", "*/*"}, {"Authorization", "Bearer " + value}};
    auto r = Do(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Post \"" + req.url + "\": net/http: invalid header field value for \"Authorization\"");
  }
  // No request arrived, so the values were refused before sending and not merely reported
  // afterwards.
  EXPECT_EQ(srv.RequestCount(), 0u);
  // A tab is allowed within a value, so the check must not refuse control characters in general.
  Request tab;
  tab.url = srv.URL() + "/b";
  tab.headers = {{"X-Note", "a\tb"}};
  EXPECT_TRUE(Do(tab).has_value());
}

TEST_F(HttpTest, HeadersReachTheCallerBeforeTheBodyAndTheirWaitIsBounded) {
  LoopbackServer srv([](const Received& r, Conn& c) {
    if (r.target == "/hop") return c.Reply(302, "", {{"Location", "/final"}});
    if (r.target == "/stall") return c.Stall();
    if (r.target == "/empty") return c.Reply(204, "");
    c.Reply(200, "body", {{"ETag", "\"v1\""}});
  });
  // One list for both callbacks, so the comparison also proves their order.
  std::vector<std::string> events;
  Request req;
  req.url = srv.URL() + "/hop";
  req.onHeaders = [&](int status, const Headers& hs) {
    std::string etag;
    for (auto& [k, v] : hs)
      if (k == "ETag") etag = v;
    events.push_back(fmt::format("head {} {}", status, etag));
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    events.push_back("body " + std::string(chunk));
    return true;
  };
  auto r = Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 \"v1\"", "body body"}));  // the 302 hop is not the reply

  events.clear();
  req.url = srv.URL() + "/empty";  // no body at all: the head still arrives
  ASSERT_TRUE(Do(req).has_value());
  // The etag is empty for this reply, hence the space at the end of the text.
  EXPECT_EQ(events, (std::vector<std::string>{"head 204 "}));

  events.clear();
  req.url = srv.URL() + "/x";
  // onBody is still set from above; the empty list further down shows that no body chunk reached
  // it after the refusal.
  req.onHeaders = [](int, const Headers&) { return false; };
  auto stopped = Do(req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(Errc::kCanceled));
  EXPECT_TRUE(events.empty());

  Request slow;
  slow.url = srv.URL() + "/stall";
  // Far above headerTimeout, so the failure can only come from the wait for headers and not from
  // the overall deadline.
  slow.timeout = 30s;
  slow.headerTimeout = 200ms;
  auto timedOut = Do(slow);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().text(), "Get \"" + slow.url + "\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(timedOut.error().Is(Errc::kTimeout));
}

TEST(PublicAddress, RefusesEveryNonPublicRange) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"93.184.216.34", true},   {"8.8.8.8", true},         {"2606:4700::1111", true}, {"::ffff:8.8.8.8", true},
      {"100.63.255.255", true},  {"172.32.0.1", true},      {"127.0.0.1", false},      {"127.255.0.2", false},
      {"10.1.2.3", false},       {"172.16.0.1", false},     {"172.31.255.255", false}, {"192.168.1.1", false},
      {"169.254.169.254", false}, {"100.64.0.1", false},    {"100.127.255.255", false}, {"224.0.0.251", false},
      {"239.255.255.250", false}, {"255.255.255.255", false}, {"0.0.0.0", false},      {"::", false},
      {"::1", false},            {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false},
      {"fd00::1", false},        {"fc00::1", false},        {"ff02::1", false},        {"localhost", false},
      {"", false},               {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicAddress(c.ip), c.want) << c.ip;
}

TEST_F(HttpTest, PublicOnlyRequestsReachNoLoopbackPeerButTheAllowedOne) {
  LoopbackServer other([](const Received&, Conn& c) { c.Reply(200, "other"); });
  LoopbackServer second([](const Received&, Conn& c) { c.Reply(200, "second"); }, false, "127.0.0.2");
  LoopbackServer srv([&](const Received& r, Conn& c) {
    if (r.target == "/ok") return c.Reply(200, "ok");
    c.Reply(302, "", {{"Location", r.target == "/to-second" ? second.URL() + "/" : "http://localhost:" + std::to_string(other.port()) + "/"}});
  });
  auto get = [](std::string url) {
    Request q;
    q.url = std::move(url);
    q.addresses = Addresses::kPublic;
    // Without a proxy the socket goes to the server itself, so the address being judged is the
    // server's.
    q.proxy = Proxy::kNone;
    return Do(q);
  };
  auto refused = get(srv.URL() + "/ok");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr(fmt::format("dial tcp 127.0.0.1:{}: connect: address refused by policy", srv.port())));
  // The refusal comes before a socket is opened, so the server sees nothing.
  EXPECT_EQ(srv.RequestCount(), 0u);

  SetTestAllowedAddress("127.0.0.1", srv.port());
  auto ok = get(srv.URL() + "/ok");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "ok");
  // The first hop is allowed and answers with a redirect; the next connection is judged afresh.
  // /to-second changes the address, /to-localhost leads to another port, and both are refused.
  for (const char* hop : {"/to-second", "/to-localhost"}) {
    auto r = get(srv.URL() + hop);
    ASSERT_FALSE(r) << hop;
    EXPECT_THAT(r.error().text(), HasSubstr("address refused by policy")) << hop;
  }
  EXPECT_EQ(second.RequestCount(), 0u);
  EXPECT_EQ(other.RequestCount(), 0u);
  // Also takes away the allowance set above, so the server that answered before is refused again.
  SetTestAllowedAddress("10.0.0.1", 80);  // not loopback: allows nothing
  EXPECT_FALSE(get(srv.URL() + "/ok"));
  // Clears the process-wide allowance for later tests.
  SetTestAllowedAddress("", 0);
}

}  // namespace
}  // namespace veltrane::http

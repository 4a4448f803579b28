#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "app/server.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/host_tool.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

const EmbeddedFile kFiles[] = {{"index.html", "<p>home</p>"}};

struct Fixture {
  std::atomic<int> secret{0};
  std::atomic<int> lookups{0};
  std::atomic<int> events{0};
  std::atomic<bool> streamEnded{false};
  std::unique_ptr<Server> srv;

  explicit Fixture(ServerOptions opt = {}, int streamEvents = 0) {
    std::vector<Route> routes = {
        {"/api/quit", Methods::kPostOnly, [](const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }},
        {"/api/echo", Methods::kAny, [](const Request& r, Reply& w) { w.Bytes(200, "text/plain", r.body); }},
        {"/api/small", Methods::kAny, [](const Request& r, Reply& w) { w.Bytes(200, "text/plain", r.body); }, 1024},
        {"/api/secret", Methods::kAny, [this](const Request&, Reply& w) { ++secret, w.body = "secret"; }},
        {"/api/sandboxed", Methods::kAny, [](const Request&, Reply& w) {
           w.SetHeader("Content-Security-Policy", "sandbox");
           w.Bytes(200, "image/svg+xml", "<svg/>");
         }},
        {"/api/win/show", Methods::kAny, [](const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }},
        {"/api/query", Methods::kAny, [](const Request& r, Reply& w) {
           for (const auto& [k, v] : r.query) w.body += k + "=" + v + ";";
         }},
        {"/api/stream", Methods::kAny, [this, streamEvents](const Request&, Reply& w) {
           w.Stream("text/event-stream", [this, streamEvents](StreamWriter& sw) {
             for (int i = 0; i < streamEvents || streamEvents == 0; ++i) {
               if (!sw.Event(fmt::format("{}", i))) break;
               ++events;
               std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             streamEnded = true;
           });
         }},
    };
    auto mux = BuildMux(routes, kFiles);
    EXPECT_TRUE(mux);
    opt.addr = "127.0.0.1:0";
    opt.peerUid = [this](const platform::TcpEnd& local, const platform::TcpEnd& remote) {
      ++lookups;
      return platform::LoopbackPeerUid(local, remote);
    };
    auto s = Server::Listen(std::move(*mux), opt);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    srv = std::move(*s);
    srv->Start();
  }
  struct Client;
  Client client() const;
};

// The page's side of the wire through the product's own client: a connection per request.
struct Fixture::Client {
  uint16_t port;
  // onBody gets the body as it arrives; its false leaves the stream.
  Result<http::Response> Get(const std::string& path, http::Headers headers = {},
                             std::function<bool(std::string_view)> onBody = {}) const {
    return send("GET", path, std::move(headers), "", std::move(onBody));
  }
  Result<http::Response> Post(const std::string& path, std::string body, std::string type) const {
    return send("POST", path, {{"Content-Type", std::move(type)}}, std::move(body), {});
  }

 private:
  Result<http::Response> send(std::string method, const std::string& path, http::Headers headers, std::string body,
                              std::function<bool(std::string_view)> onBody) const {
    http::Request req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.redirects = http::Redirects::kNone;
    req.proxy = http::Proxy::kNone;
    req.timeout = 10min;  // a failure limit only: streams run as long as their test
    req.onBody = std::move(onBody);
    return http::Do(req);
  }
};

Fixture::Client Fixture::client() const { return Client{srv->Port()}; }

// How many times a reply carries the header.
size_t headerCount(const http::Response& r, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : r.headers) n += text::EqualFold(k, name) ? 1 : 0;
  return n;
}

// A connection whose reads give up after 10 s, so a server that never answers fails the test.
int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What the server sent until it closed the connection (closed=true) or went quiet for quietMs.
struct Got {
  std::string bytes;
  bool closed = false;
};

Got readAll(int fd, int quietMs = 500) {
  timeval tv{quietMs / 1000, (quietMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Got g;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      g.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    g.closed = n == 0 || errno == ECONNRESET;
    return g;
  }
}

// Reads until n whole replies (each by its Content-Length) have arrived, or the read gives up.
std::string readReplies(int fd, int n) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t at = 0;
    int whole = 0;
    for (; whole < n; ++whole) {
      auto end = out.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      auto cl = out.find("Content-Length: ", at);
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() < end + 4 + len) break;
      at = end + 4 + len;
    }
    if (whole == n) return out;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Sends raw bytes on one connection and returns the first reply, however long it takes, and
// everything after it until the server closes the connection or goes quiet for the given time.
std::string raw(uint16_t port, const std::string& bytes, int quietMs = 500) {
  int fd = dial(port);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out = readReplies(fd, 1);
  out += readAll(fd, quietMs).bytes;
  close(fd);
  return out;
}

// One request on an open connection; the reply read by its Content-Length.
std::string roundTrip(int fd, const std::string& req) {
  EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Every reply says nosniff and carries the page's policy, unless it sets a policy of its own: the
// handlers' replies, the library's own and the ones the server writes itself.
TEST(Server, WireRepliesCarryJsonAndFrameHeaders) {
  Fixture f;
  auto cli = f.client();
  auto res = cli.Get("/api/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->body, "{\"error\":\"POST only\"}\n");
  EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
  const std::string page = "default-src 'self'; script-src 'self'; style-src-attr 'unsafe-inline'; frame-ancestors 'none'";
  for (const char* path : {"/api/quit", "/", "/api/secret"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r->Header("Content-Security-Policy"), page) << path;
  }
  // Sent as they are: the page's scripts and a reply in JSON, whatever codings the browser takes.
  for (const char* path : {"/api/echo", "/api/quit"}) {
    std::string out = raw(f.srv->Port(), std::string("POST ") + path + " HTTP/1.1\r\nHost: " + f.srv->Addr() +
        "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nContent-Length: 4\r\nConnection: close\r\n\r\n{ }\n", 200);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
    EXPECT_EQ(out.find("Content-Encoding"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n{ }\n") || out.ends_with("{}\n")) << out;
  }
  auto own = cli.Get("/api/sandboxed");
  ASSERT_TRUE(own);
  EXPECT_EQ(headerCount(*own, "Content-Security-Policy"), 1u);
  EXPECT_EQ(own->Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(own->Header("X-Content-Type-Options"), "nosniff");
  for (const std::string& head : {std::string("GET / HTTP/1.1\r\nHost : x\r\n\r\n"), "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
    std::string out = raw(f.srv->Port(), head, 200);
    EXPECT_NE(out.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << out.substr(0, 300);
  }
  // curl -X POST sends neither a length nor chunks: that is an empty body, not a broken one.
  std::string bare = raw(f.srv->Port(), "POST /api/quit HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n", 200);
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 200")) << bare;
  auto bad = cli.Get("/api/secret", {{"Origin", "null"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_EQ(f.secret, 1);  // the plain GET in the loop above, not the refused one
}

// Each request is judged on its head as sent: empty values are foreign, a repeated Host, Origin
// or Sec-Fetch-Site is refused, an absolute-form target names its host, and paths the library
// would answer by itself reach the request guard and the log like any other.
TEST(Server, RequestGuardRunsOnTheExactHead) {
  Fixture f;
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  std::string origin = "Origin: http://" + f.srv->Addr() + "\r\n";
  std::string many;
  for (int i = 0; i < 100000; ++i) many += fmt::format("X-{}: 1\r\n", i);
  struct Case {
    const char* what;
    std::string head;  // after the request line
    std::string target = "/api/secret";
    const char* status;
  } cases[] = {
      {"plain", host, "/api/secret", "200"},
      {"same-origin page", host + origin + "Sec-Fetch-Site: same-origin\r\n", "/api/secret", "200"},
      {"empty Origin", host + "Origin:\r\n", "/api/secret", "403"},
      {"empty Sec-Fetch-Site", host + "Sec-Fetch-Site: \r\n", "/api/secret", "403"},
      {"second Host", host + "Host: evil.example\r\n", "/api/secret", "403"},
      {"second Origin", host + origin + "Origin: http://evil.example\r\n", "/api/secret", "403"},
      {"second Sec-Fetch-Site", host + "Sec-Fetch-Site: none\r\nsec-fetch-site: cross-site\r\n", "/api/secret", "403"},
      {"percent-encoded Host", "Host: 127.0.0.1%3a" + std::to_string(f.srv->Port()) + "\r\n", "/api/secret", "403"},
      {"absolute form, other host", host, "http://evil.example/api/secret", "403"},
      {"absolute form, our host", "Host: evil.example\r\n", "http://" + f.srv->Addr() + "/api/secret", "200"},
      {"100,000 headers", host + many, "/api/secret", "431"},
      {"a 70 KB header", host + "X-Big: " + std::string(70000, 'a') + "\r\n", "/api/secret", "431"},
      {"decoded newline", "Host: evil.example\r\n", "/api/%0a", "403"},
      {"decoded newline, good host", host, "/api/%0a", "404"},
      {"blank before the colon", host + "Origin : http://evil.example\r\n", "/api/secret", "400"},
      {"tab before the colon", host + "Origin\t: http://evil.example\r\n", "/api/secret", "400"},
      {"blank before the colon of Host", "Host : " + f.srv->Addr() + "\r\n", "/api/secret", "400"},
      {"continuation after a good Origin", host + origin + " http://evil.example\r\n", "/api/secret", "400"},
      {"tab continuation after a good Origin", host + origin + "\thttp://evil.example\r\n", "/api/secret", "400"},
      {"continuation as the first line", " x: 1\r\n" + host, "/api/secret", "400"},
      {"bare LF line, then a blank before the colon", host + "\nOrigin : http://evil.example\r\n", "/api/secret", "400"},
      {"blank inside a value", host + "X-A: b c\r\n", "/api/secret", "200"},
  };
  int allowed = 0;
  std::string lines;
  log::CaptureForTest(&lines);
  for (const auto& c : cases) {
    std::string out = raw(f.srv->Port(), "GET " + c.target + " HTTP/1.1\r\n" + c.head + "\r\n", 300);
    EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << ": " << out.substr(0, 200);
    allowed += std::string_view(c.status) == "200";
    EXPECT_EQ(f.secret, allowed) << c.what;
  }
  log::CaptureForTest(nullptr);
  EXPECT_NE(lines.find("GET /api/\\x0a"), std::string::npos) << lines;
}

// The request line and the connection's fate, as the server reads and answers them itself.
TEST(Server, RequestLineAndConnectionOnTheWire) {
  Fixture f;
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* start;      // of the reply
    std::string has;        // somewhere in what came back
    bool closed = false;    // the server ended the connection
    int replies = 1;
  };
  // A whole request as the body of another: read as a request of its own, it would be served.
  std::string inner = "GET /api/secret HTTP/1.1\r\n" + host + "\r\n";
  std::string innerLength = "Content-Length: " + std::to_string(inner.size());
  const Case cases[] = {
      {"HTTP/1.1 stays", "GET /api/secret HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK\r\n", "\r\nKeep-Alive: timeout=5, max=5\r\n"},
      {"asked to close", "GET /api/secret HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200", "\r\nConnection: close\r\n", true},
      {"HTTP/1.0 closes", "GET /api/secret HTTP/1.0\r\n" + host + "\r\n", "HTTP/1.1 200", "\r\nConnection: close\r\n", true},
      {"HTTP/1.0 asking to stay", "GET /api/secret HTTP/1.0\r\n" + host + "Connection: Keep-Alive\r\n\r\n", "HTTP/1.1 200", "\r\nKeep-Alive:"},
      {"HEAD: the head alone", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", "Content-Length: 11\r\n"},
      {"asking to continue", "POST /api/echo HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", "\r\n\r\nok", false, 2},
      {"the query by name", "GET /api/query?b=2&a=1&a=x%20y+z&=n&k&c=d=e HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200",
       "\r\n\r\na=1;a=x y z;b=2;c=d=e;k=;"},
      {"unknown method", "BREW /api/secret HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request\r\n", "请求格式不对", true},
      {"lower-case method", "get /api/secret HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400", "", true},
      {"HTTP/2.0", "GET /api/secret HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 400", "", true},
      {"two fields", "GET /api/secret\r\n" + host + "\r\n", "HTTP/1.1 400", "", true},
      {"request line ending in a bare LF", "GET /api/secret HTTP/1.1\n" + host + "\r\n", "HTTP/1.1 400", "", true},
      {"every line ending in a bare LF", "GET /api/secret HTTP/1.1\nHost: " + f.srv->Addr() + "\n\n", "HTTP/1.1 400 Bad Request\r\n",
       "请求格式不对", true},
      {"a header line ending in a bare LF", "GET /api/secret HTTP/1.1\r\n" + host + "X-A: b\n\r\n", "HTTP/1.1 400", "", true},
      {"Content-Length ending in a bare LF, then a request as the body",
       "POST /api/echo HTTP/1.1\r\n" + host + innerLength + "\n\r\n" + inner, "HTTP/1.1 400", "请求格式不对", true},
      {"the same with CRLF: one request, its body echoed", "POST /api/echo HTTP/1.1\r\n" + host + innerLength + "\r\n\r\n" + inner,
       "HTTP/1.1 200", "\r\n\r\n" + inner},
      {"an 8 KB target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 414 URI Too Long\r\n",
       "X-Frame-Options: DENY\r\n", true},
      {"an 8 KB header line", "GET /api/secret HTTP/1.1\r\n" + host + "X-A: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "请求头过大", true},
  };
  for (const auto& c : cases) {
    int fd = dial(f.srv->Port());
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    Got g = readAll(fd, 300);
    close(fd);
    EXPECT_TRUE(g.bytes.starts_with(c.start)) << c.what << ": " << g.bytes.substr(0, 300);
    EXPECT_NE(g.bytes.find(c.has), std::string::npos) << c.what << ": " << g.bytes.substr(0, 300);
    EXPECT_EQ(g.closed, c.closed) << c.what;
    size_t replies = 0;
    for (size_t at = 0; (at = g.bytes.find("HTTP/1.1 ", at)) != std::string::npos; at++) {
      replies += at == 0 || g.bytes.compare(at - 2, 2, "\r\n") == 0;
    }
    EXPECT_EQ(replies, static_cast<size_t>(c.replies)) << c.what << ": " << g.bytes.substr(0, 600);
  }
  EXPECT_EQ(f.secret, 4);
  std::string head = raw(f.srv->Port(), "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD reply has no body: " << head;
}

// A body that trickles in is cut at its own deadline, however steady the trickle.
TEST(Server, ATrickledBodyIsCutAtItsDeadline) {
  ServerOptions opt;
  opt.bodyTimeout = 300ms;
  Fixture f(opt);
  int fd = dial(f.srv->Port());
  std::string head = "POST /api/echo HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  bool cut = false;
  for (int i = 0; i < 50 && !cut; ++i) {
    cut = send(fd, "a", 1, MSG_NOSIGNAL) != 1;
    pollfd p{fd, POLLIN, 0};
    if (!cut && poll(&p, 1, 200) == 1) cut = readAll(fd, 100).closed;
  }
  close(fd);
  EXPECT_TRUE(cut) << "a 10 s trickle outlived a 300 ms body deadline";
  // A whole body in time is read as before.
  auto res = f.client().Post("/api/echo", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abc");
}

// A refused request ends its connection with the reply, its body unread: 64 MiB announced, only
// the head sent, and the 403 arrives with the connection's end.
TEST(Server, RefusalClosesWithoutReadingTheBody) {
  Fixture f;
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  } cases[] = {
      {"foreign Origin", host + "Origin: http://evil.example\r\nContent-Length: 67108864\r\n", "403"},
      {"over the JSON cap", host + "Content-Length: 5242880\r\n", "413"},
      {"over the JSON cap, asking to continue", host + "Content-Length: 5242880\r\nExpect: 100-continue\r\n", "413"},
      {"over a route's cap", host + "Content-Length: 1025\r\n", "413"},
      {"two lengths", host + "Content-Length: 1\r\nContent-Length: 2\r\n", "400"},
      {"unknown coding", host + "Transfer-Encoding: gzip\r\n", "400"},
  };
  for (const auto& c : cases) {
    int fd = dial(f.srv->Port());
    std::string path = std::string_view(c.what) == "over a route's cap" ? "/api/small" : "/api/echo";
    std::string req = "POST " + path + " HTTP/1.1\r\n" + c.head + "\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    Got g = readAll(fd, 3000);
    close(fd);
    EXPECT_TRUE(g.bytes.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << ": " << g.bytes;
    EXPECT_TRUE(g.closed) << c.what;
  }
  // A smuggled request in a refused body is never served.
  std::string smuggled = "GET /api/secret HTTP/1.1\r\n" + host + "\r\n";
  std::string out = raw(f.srv->Port(), "POST /api/echo HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" +
                                           "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 403")) << out;
  EXPECT_EQ(f.secret, 0) << out;
}

TEST(Server, BodiesAreCappedWhateverTheirFraming) {
  Fixture f;
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  std::string chunk(4096, 'a');
  std::string chunked = "POST /api/small HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n0\r\n\r\n" +
                        "GET /api/secret HTTP/1.1\r\n" + host + "\r\n";
  std::string out = raw(f.srv->Port(), chunked);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out.substr(0, 200);
  EXPECT_NE(out.find("请求内容过大"), std::string::npos);
  EXPECT_EQ(f.secret, 0);
  // Chunks within the cap, a length within the cap, and a raw multipart body, on one connection.
  int fd = dial(f.srv->Port());
  std::string r1 = roundTrip(fd, "POST /api/small HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                                    "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: 1\r\n\r\n");
  EXPECT_TRUE(r1.ends_with("\r\n\r\nabcde")) << r1;
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n";
  std::string r2 = roundTrip(fd, "POST /api/small HTTP/1.1\r\n" + host +
                                    "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                    std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_TRUE(r2.ends_with("\r\n\r\n" + form)) << r2;
  close(fd);
  auto cli = f.client();
  auto ok = cli.Post("/api/small", std::string(1024, 'b'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 1024u);
  // A JSON route takes 4 MiB.
  auto big = cli.Post("/api/echo", std::string(4u << 20, 'c'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body.size(), 4u << 20);
}

// The peer is looked up once per connection, however many requests it carries; and two requests
// sent in one packet both get their answers.
TEST(Server, PeerLookupOncePerConnection) {
  Fixture f;
  std::string req = "GET /api/secret HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n";
  int fd = dial(f.srv->Port());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(roundTrip(fd, req).starts_with("HTTP/1.1 200"));
  send(fd, (req + req).data(), 2 * req.size(), MSG_NOSIGNAL);
  std::string both = readReplies(fd, 2);
  size_t first = both.find("HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 200", first + 1), std::string::npos) << both;
  close(fd);
  EXPECT_EQ(f.secret, 7);
  EXPECT_EQ(f.lookups, 1);
  EXPECT_TRUE(f.client().Get("/api/secret"));
  EXPECT_EQ(f.lookups, 2);
}

// Past the connection cap a connection is answered 503 and closed at once, while the ones held
// keep working; a head that trickles in is cut at its deadline however steady the trickle.
TEST(Server, ConnectionsAreBoundedAndSlowHeadsCut) {
  ServerOptions opt;
  opt.maxConnections = 8;
  opt.headTimeout = 300ms;
  Fixture f(opt);
  std::string req = "GET /api/secret HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n";
  int first = dial(f.srv->Port());
  EXPECT_TRUE(roundTrip(first, req).starts_with("HTTP/1.1 200"));
  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) idle.push_back(dial(f.srv->Port()));
  // No wait for the idle ones to get their threads: the cap is counted on the accepting thread,
  // which takes connections in the order they were made, so the ninth is over it from the start.
  for (int i = 0; i < 20; ++i) {
    int over = dial(f.srv->Port());
    Got g = readAll(over, 2000);
    EXPECT_TRUE(g.bytes.starts_with("HTTP/1.1 503")) << g.bytes;
    EXPECT_NE(g.bytes.find("连接过多"), std::string::npos);
    EXPECT_TRUE(g.closed);
    close(over);
  }
  EXPECT_TRUE(roundTrip(first, req).starts_with("HTTP/1.1 200")) << "a held connection still works";
  // One of the idle ones trickles a byte every 200 ms: it is cut at its deadline.
  int slow = idle.back();
  std::string part = "GET /api/secret HTTP/1.1\r\nX-Slow: ";
  bool cut = false;
  for (int i = 0; i < 50 && !cut; ++i) {
    char c = i < static_cast<int>(part.size()) ? part[i] : 'a';
    cut = send(slow, &c, 1, MSG_NOSIGNAL) != 1;
    pollfd p{slow, POLLIN, 0};
    if (!cut && poll(&p, 1, 200) == 1) cut = readAll(slow, 100).closed;
  }
  EXPECT_TRUE(cut) << "a 10 s trickle outlived a 300 ms head deadline";
  for (int fd : idle) close(fd);
  close(first);
  EXPECT_TRUE(WaitUntil([&] { return !!f.client().Get("/api/secret"); }, 10s, 100ms))
      << "no connection was answered again after the held ones closed";
}

// The head has the read time-out to arrive, from its first byte: a head that stops is cut no
// sooner than that, and long before the default's 15 s.
TEST(Server, AHeadGetsTheReadTimeout) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  Fixture f(opt);
  int fd = dial(f.srv->Port());
  // The head's deadline runs from its first byte, which the server sees after this.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(send(fd, "GET ", 4, MSG_NOSIGNAL), 4);
  Got g = readAll(fd, 10000);
  auto took = std::chrono::steady_clock::now() - sent;
  close(fd);
  EXPECT_TRUE(g.closed) << "a stopped head was not cut in 10 s";
  EXPECT_GE(took, 300ms) << "cut before the read time-out";
  EXPECT_EQ(g.bytes, "");
}

TEST(Server, LongPathIsRefusedNotFatal) {
  Fixture f;
  auto cli = f.client();
  auto res = cli.Get("/" + std::string(200000, 'a'));
  auto after = cli.Get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  if (res) {
    EXPECT_NE(res->status, 200);
  }
}

// The read time-out bounds reading a request, never a reply: a stream longer than it flows on.
TEST(Server, StreamOutlivesReadTimeoutAndStopsWhenClientGoes) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  {
    Fixture f(opt, 15);  // 1.5 s of events
    auto cli = f.client();
    std::string body;
    auto res = cli.Get("/api/stream", {}, [&](std::string_view d) { return body.append(d), true; });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(f.events, 15);
    EXPECT_NE(body.find("data: 14\n\n"), std::string::npos);
  }
  Fixture f(opt, 0);  // endless
  {
    auto cli = f.client();
    int got = 0;
    (void)cli.Get("/api/stream", {}, [&](std::string_view) { return ++got < 3; });  // the client leaves
  }
  EXPECT_TRUE(WaitUntil([&] { return f.streamEnded.load(); }, 10s)) << "the producer must see the client go";
}

TEST(Server, CloseEndsRunningStreams) {
  Fixture f({}, 0);
  std::thread reader([port = f.srv->Port()] {
    (void)Fixture::Client{port}.Get("/api/stream", {}, [](std::string_view) { return true; });
  });
  bool flowing = WaitUntil([&] { return f.events >= 2; }, 10s);
  f.srv->Close();
  reader.join();
  EXPECT_TRUE(flowing) << "the stream sent " << f.events << " events in 10 s";
  EXPECT_TRUE(f.streamEnded);
}

TEST(Server, SecondListenerOnTheSamePortFailsAndHandsOver) {
  Fixture f;
  auto mux = BuildMux({}, kFiles);
  ASSERT_TRUE(mux);
  EXPECT_FALSE(Server::Listen(std::move(*mux), ServerOptions{.addr = f.srv->Addr()}));
  EXPECT_TRUE(ActivateExisting(f.srv->Addr()));
  // A listener that never answers: the hand-over gives up by itself.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  EXPECT_FALSE(ActivateExisting(silent, std::chrono::milliseconds(300)));
  close(fd);
  EXPECT_FALSE(ActivateExisting(silent, std::chrono::milliseconds(300))) << "nothing listens any more";
}

int run(const std::string& cmd, std::string& out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return pclose(p);
}

// Another user's client is closed at accept without a reply (curl's "000"), also when it binds
// 127.0.0.2 to the source port of one of our live keep-alive connections (127.0.0.2 and on), which
// a match on ports alone would take for ours.
TEST(Server, RefusesAnotherUsersConnection) {
  ASSERT_TRUE(access("/usr/bin/setpriv", X_OK) == 0 && access("/usr/bin/curl", X_OK) == 0)
      << "setpriv or curl missing (scripts/setup.sh test)";
  ASSERT_EQ(getuid(), 0u) << "needs root to run curl as another user";
  Fixture f;
  std::string url = fmt::format("http://{}/api/secret", f.srv->Addr());
  std::string curl = "curl -sS -o /dev/null -w '%{http_code}' ";
  std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  std::string mine, other;
  run(curl + url, mine);
  run(asNobody + curl + url, other);
  EXPECT_EQ(mine, "200");
  EXPECT_EQ(other, "000");
  EXPECT_EQ(f.secret, 1);
  // A 64 MiB body from another user: the connection ends before its head is read.
  std::string big = ::testing::TempDir() + "veltrane-64m";
  FILE* fp = fopen(big.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(ftruncate(fileno(fp), 64 << 20), 0);
  fclose(fp);
  std::string post;
  run(asNobody + curl + "--data-binary @" + testing::ShellQuote(big) + fmt::format(" http://{}/api/echo", f.srv->Addr()), post);
  std::remove(big.c_str());
  EXPECT_EQ(post, "000");

  std::string req = "GET /api/secret HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n";
  int live = dial(f.srv->Port());
  ASSERT_TRUE(roundTrip(live, req).starts_with("HTTP/1.1 200"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(live, reinterpret_cast<sockaddr*>(&a), &len);
  // A fresh source address each try: the last one's port is still in TIME_WAIT.
  for (int i = 0; i < 10; ++i) {
    std::string got;
    run(fmt::format("{}{}--interface 127.0.0.{} --local-port {} {} 2>/dev/null", asNobody, curl, 2 + i, ntohs(a.sin_port), url), got);
    EXPECT_EQ(got, "000") << "try " << i;
  }
  EXPECT_TRUE(roundTrip(live, req).starts_with("HTTP/1.1 200")) << "our own connection is unaffected";
  close(live);
  EXPECT_EQ(f.secret, 3);
}

// Another user's connections never take a slot: with a cap of 4, forty of theirs held open leave
// the owner's four connections all answered; each of theirs is closed unread and without a reply,
// and the log names that user once.
TEST(Server, ForeignPeersAreClosedAtAccept) {
  ServerOptions opt;
  opt.maxConnections = 4;
  std::mutex mu;
  std::set<uint16_t> foreignPorts;
  opt.peerUid = [&](const platform::TcpEnd&, const platform::TcpEnd& remote) -> Result<uint32_t> {
    std::lock_guard lk(mu);
    return foreignPorts.contains(remote.port) ? 4321u : platform::ProcessUid();
  };
  std::string lines;
  log::CaptureForTest(&lines);
  auto mux = BuildMux({{"/api/secret", Methods::kAny, [](const Request&, Reply& w) { w.body = "secret"; }}}, kFiles);
  ASSERT_TRUE(mux);
  opt.addr = "127.0.0.1:0";
  auto srv = Server::Listen(std::move(*mux), opt);
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  std::string req = "GET /api/secret HTTP/1.1\r\nHost: " + (*srv)->Addr() + "\r\n\r\n";
  std::vector<int> theirs;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    {
      std::lock_guard lk(mu);
      foreignPorts.insert(ntohs(a.sin_port));
    }
    a.sin_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Their request is sent, but never read: the connection ends without a reply.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    theirs.push_back(fd);
  }
  for (int fd : theirs) {
    Got g = readAll(fd, 3000);
    EXPECT_TRUE(g.closed);
    EXPECT_EQ(g.bytes, "");
  }
  std::vector<int> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(dial(port));
  for (int fd : mine) EXPECT_TRUE(roundTrip(fd, req).starts_with("HTTP/1.1 200")) << "an owner's connection waited";
  for (int fd : mine) close(fd);
  for (int fd : theirs) close(fd);
  (*srv)->Close();
  log::CaptureForTest(nullptr);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = lines.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("uid 4321"), 1u) << lines;
  EXPECT_EQ(count("GET /api/secret"), 4u) << "their requests were read: " << lines;
}

// Many keep-alive clients at once while a long stream flows: every client holds its connection
// open until all of them have had an answer on it, which a fixed pool of workers could never
// serve; then each asks a few more times, and the stream is still flowing. (The same under wrk
// with 200 clients is measured by bench/server_bench.sh.)
TEST(Server, ManyKeepAliveClientsBesideAStream) {
  Fixture f({}, 0);
  std::thread reader([port = f.srv->Port()] {
    (void)Fixture::Client{port}.Get("/api/stream", {}, [](std::string_view) { return true; });
  });
  EXPECT_TRUE(WaitUntil([&] { return f.events >= 1; }, 10s)) << "the stream never started";
  constexpr int kClients = 32, kRequests = 5;
  std::atomic<int> answeredOnce{0}, ok{0}, allHeld{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  std::string lines;
  log::CaptureForTest(&lines);  // 160 request lines say nothing when all is well
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // One connection for all of this client's requests (dial's reads give up after 10 s).
      int fd = dial(f.srv->Port());
      struct Closer {
        int fd;
        ~Closer() { close(fd); }
      } closer{fd};
      const std::string req = "GET /api/win/show HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n";
      for (int i = 0; i < kRequests; ++i) {
        std::string reply = roundTrip(fd, req);
        if (!reply.starts_with("HTTP/1.1 200")) {
          failures[c] = fmt::format("request {}: {}", i, reply.empty() ? "no reply" : reply.substr(0, 40));
          return;
        }
        ++ok;
        if (i == 0) {
          ++answeredOnce;
          if (!WaitUntil([&] { return answeredOnce.load() == kClients; }, 20s)) {
            failures[c] = fmt::format("{} of {} clients answered", answeredOnce.load(), kClients);
            return;
          }
          ++allHeld;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  log::CaptureForTest(nullptr);
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(allHeld, kClients) << "every client saw all the others answered while it held its connection";
  EXPECT_EQ(ok, kClients * kRequests);
  int before = f.events;
  EXPECT_TRUE(WaitUntil([&] { return f.events > before; }, 10s)) << "the stream stopped flowing";
  f.srv->Close();
  reader.join();
}

}  // namespace
}  // namespace veltrane::app

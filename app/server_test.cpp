#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "app/server.h"
#include "base/json_record.h"

namespace veltrane::app {
namespace {

const EmbeddedFile kFiles[] = {{"index.html", "<p>home</p>"}};

struct Fixture {
  std::atomic<int> secret{0};
  std::atomic<int> events{0};
  std::atomic<bool> streamEnded{false};
  std::unique_ptr<Server> srv;

  explicit Fixture(ServerOptions opt = {}, int streamEvents = 0) {
    std::vector<Route> routes = {
        {"/api/quit", Methods::kPostOnly, [](const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }},
        {"/api/echo", Methods::kAny, [](const Request& r, Reply& w) { w.Bytes(200, "text/plain", r.body); }},
        {"/api/secret", Methods::kAny, [this](const Request&, Reply& w) { ++secret, w.body = "secret"; }},
        {"/api/win/show", Methods::kAny, [](const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }},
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
    auto s = Server::Listen(std::move(*mux), opt);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    srv = std::move(*s);
    srv->Start();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", srv->Port()); }
};

// Sends raw bytes on one connection and returns everything read until the server closes it or
// goes quiet for the given time.
std::string raw(uint16_t port, const std::string& bytes, int quietMs = 500) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  timeval tv{0, quietMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Server, WireRepliesCarryJsonAndFrameHeaders) {
  Fixture f;
  auto cli = f.client();
  auto res = cli.Get("/api/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->body, "{\"error\":\"POST only\"}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  // curl -X POST sends neither a length nor chunks: that is an empty body, not a broken one.
  std::string bare = raw(f.srv->Port(), "POST /api/quit HTTP/1.1\r\nHost: " + f.srv->Addr() + "\r\n\r\n", 200);
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 200")) << bare;
  auto bad = cli.Get("/api/secret", {{"Origin", "null"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_EQ(f.secret, 0);
}

// A refused request's body must not be read as a request of its own on the same connection.
TEST(Server, RefusalKeepsTheConnectionInStep) {
  Fixture f;
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  std::string smuggled = "GET /api/secret HTTP/1.1\r\n" + host + "\r\n";
  std::string req = "POST /api/echo HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: " +
                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  std::string out = raw(f.srv->Port(), req);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 403")) << out;
  EXPECT_EQ(f.secret, 0) << out;
}

TEST(Server, BodiesAreCappedWhateverTheirFraming) {
  ServerOptions opt;
  opt.maxBody = 1024;
  Fixture f(opt);
  std::string host = "Host: " + f.srv->Addr() + "\r\n";
  std::string chunk(4096, 'a');
  std::string chunked = "POST /api/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n0\r\n\r\n" +
                        "GET /api/secret HTTP/1.1\r\n" + host + "\r\n";
  std::string out = raw(f.srv->Port(), chunked);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out.substr(0, 200);
  EXPECT_NE(out.find("请求内容过大"), std::string::npos);
  EXPECT_EQ(out.find(chunk.substr(0, 1025)), std::string::npos) << "the handler never saw the body";
  auto cli = f.client();
  auto ok = cli.Post("/api/echo", std::string(1000, 'b'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 1000u);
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
  opt.readTimeout = std::chrono::seconds(1);
  {
    Fixture f(opt, 25);  // 2.5 s of events
    auto cli = f.client();
    std::string body;
    auto res = cli.Get("/api/stream", [&](const char* d, size_t n) { return body.append(d, n), true; });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(f.events, 25);
    EXPECT_NE(body.find("data: 24\n\n"), std::string::npos);
  }
  Fixture f(opt, 0);  // endless
  {
    auto cli = f.client();
    int got = 0;
    cli.Get("/api/stream", [&](const char*, size_t) { return ++got < 3; });  // the client leaves
  }
  for (int i = 0; i < 100 && !f.streamEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.streamEnded) << "the producer must see the client go";
}

TEST(Server, CloseEndsRunningStreams) {
  Fixture f({}, 0);
  std::thread reader([port = f.srv->Port()] {
    httplib::Client cli("127.0.0.1", port);
    cli.Get("/api/stream", [](const char*, size_t) { return true; });
  });
  while (f.events < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.srv->Close();
  EXPECT_TRUE(f.streamEnded);
  reader.join();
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

TEST(Server, RefusesAnotherUsersConnection) {
  if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "setpriv or curl missing";
  Fixture f;
  std::string url = fmt::format("http://{}/api/secret", f.srv->Addr());
  std::string mine, other;
  run("curl -s -o /dev/null -w '%{http_code}' " + url, mine);
  run("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' " + url, other);
  EXPECT_EQ(mine, "200");
  EXPECT_EQ(other, "403");
  EXPECT_EQ(f.secret, 1);
}

// Many keep-alive clients at once while a long stream flows: no connection waits for a worker.
TEST(Server, ManyKeepAliveClientsBesideAStream) {
  if (access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk missing";
  Fixture f({}, 0);
  std::thread reader([port = f.srv->Port()] {
    httplib::Client cli("127.0.0.1", port);
    cli.Get("/api/stream", [](const char*, size_t) { return true; });
  });
  std::string out;
  int rc = run(fmt::format("wrk -t2 -c200 -d2s --timeout 5s http://{}/api/win/show 2>&1", f.srv->Addr()), out);
  int before = f.events;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(f.events, before) << "the stream keeps flowing";
  f.srv->Close();
  reader.join();
}

}  // namespace
}  // namespace veltrane::app

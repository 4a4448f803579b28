// A scripted HTTP/1.1 server on 127.0.0.1 (or another loopback address) for client tests, plain or TLS. Each connection carries
// one request; the handler answers it by writing raw bytes, so a test can also stall, cut a body
// short or reset the connection. TLS uses a throwaway self-signed certificate (127.0.0.1 and
// localhost) made at start; CAFile() is its PEM, for the client's test CA setting.
//
//   testing::LoopbackServer srv([](const testing::Received& r, testing::Conn& c) {
//     c.Reply(200, R"({"code":1})", {{"Content-Type", "application/json"}});
//   }, /*tls=*/true);
//   http::SetTestCA(srv.CAFile());  ... srv.URL() + "/api"
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace veltrane::testing {

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // "" when absent; names without regard to case
};

class Conn {
 public:
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  bool Write(std::string_view data);
  // A whole reply with Content-Length and "Connection: close".
  void Reply(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {});
  // Sends nothing more until the server shuts down.
  void Stall();
  // Closes with an RST instead of a FIN.
  void Reset();

 private:
  friend class LoopbackServer;
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  bool reset_ = false;
};

using Handler = std::function<void(const Received&, Conn&)>;

class LoopbackServer {
 public:
  // ip: the loopback address listened on ("127.0.0.2", "::1", ...).
  explicit LoopbackServer(Handler h, bool tls = false, std::string ip = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT" or "https://..."
  const std::string& CAFile() const { return caFile_; }
  std::vector<Received> Requests() const;
  size_t RequestCount() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  bool tls_;
  std::string ip_;
  TempDir dir_{"veltrane-loopback"};
  std::string caFile_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Received> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound then closed).
int ClosedPort();

}  // namespace veltrane::testing

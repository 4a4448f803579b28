// The local HTTP server: the route table, the request wrapper (request log, request guard,
// recovery) and the listener. Every route is an exact path with its method class; a request that
// matches no route goes to the embedded front end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"
#include "app/http.h"
#include "base/error.h"
#include "platform/net.h"

namespace veltrane::app {

// The reply of a handler that threw, from the route table and from the server alike.
inline constexpr std::string_view kPanicBody = R"({"error":"接口内部错误，已记录到日志"})";
// Turns w, whatever a handler had put in it, into that 500 reply.
void PanicReply(Reply& w);

// The seven method classes. The server tests the method before the handler runs.
enum class Methods {
  kPostOnly,        // else 405 "POST only"
  kGetOnly,         // else 405 "GET only"
  kGetPost,         // GET reads, POST changes; else 405 "GET/POST only"
  kGetPostDelete,   // else 405 "GET/POST/DELETE only"
  kGetListPostAdd,  // GET lists, POST adds; else 405 "POST only"
  kPostChanges,     // POST changes, any other method reads: no 405
  kAny,             // no method test
};

// The 405 text for a method the class refuses, or "" when the class takes it.
std::string_view MethodRefusal(Methods m, std::string_view method);

using Handler = std::function<void(const Request&, Reply&)>;

// The body cap of a JSON route; a route that takes more (an upload) says so in its row.
constexpr size_t kJsonBodyMax = 4u << 20;

struct Route {
  std::string path;
  Methods methods;
  Handler handler;
  size_t maxBody = kJsonBodyMax;  // a longer body is refused with 413 before the handler runs
};

// The routes of every subsystem, one row each; buildMux binds them all.
const std::vector<Route>& RouteTable();

struct StaticFile {
  std::string_view data;
  std::string contentType;
};

struct Mux {
  std::map<std::string, Route, std::less<>> routes;
  std::map<std::string, StaticFile, std::less<>> files;  // by path below web/
};

// The route table over the embedded front end. Fails when the tree has no index.html.
Result<Mux> buildMux();
// The same over given routes and files (tests).
Result<Mux> BuildMux(const std::vector<Route>& routes, std::span<const EmbeddedFile> files);

// Content type by extension, as the front end's files need them.
std::string ContentType(std::string_view path);

// What the server does with a request's head, before it reads a byte of the body: the request log
// and the request guard (peer user, Host, Origin, Sec-Fetch-Site, each sent at most once).
// allowedHost is the listen address ("127.0.0.1:8787"); peerOk is the answer of the peer-user
// check. A refusal fills w and returns false.
bool Admit(std::string_view allowedHost, bool peerOk, const Request& r, Reply& w);
// The body cap for a request to path.
size_t BodyCap(const Mux& mux, std::string_view path);
// An admitted request with its body: method test, dispatch, recovery.
void Dispatch(const Mux& mux, const Request& r, Reply& w);
// Both, as the server runs them, without the network.
void Handle(const Mux& mux, std::string_view allowedHost, bool peerOk, const Request& r, Reply& w);

struct ServerOptions {
  std::string addr = "127.0.0.1:8787";  // port 0: any free port (tests)
  std::chrono::milliseconds readTimeout{15000};  // idle keep-alive wait, and each read of a body
  // The whole head, from its first byte; zero: the read time-out. A trickle does not renew it.
  std::chrono::milliseconds headTimeout{0};
  std::chrono::milliseconds bodyTimeout{60000};  // the whole body, from the end of its head; a trickle does not renew it
  size_t maxHeadBytes = 64u << 10;
  size_t maxHeaders = 100;
  size_t maxConnections = 512;  // beyond: 503 and close, without a thread
  bool checkPeerUser = true;    // refuse connections whose peer socket belongs to another user
  // Who owns the client end of a connection (our end, their end); looked up once per connection.
  std::function<Result<uint32_t>(const platform::TcpEnd& local, const platform::TcpEnd& remote)> peerUid =
      platform::LoopbackPeerUid;
};

class Server {
 public:
  // Binds and listens; an error means the address is taken (or not a loop-back address).
  static Result<std::unique_ptr<Server>> Listen(Mux mux, ServerOptions opt);
  ~Server();  // closes and joins

  // The address actually bound ("127.0.0.1:41234"), which is also the one allowed Host.
  const std::string& Addr() const;
  uint16_t Port() const;
  // Serves on a task of its own; an end other than Close is logged as "server: %v".
  void Start();
  // Stops accepting, ends streams and waits for every connection to finish.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks a running copy at addr to show its window: POST /api/win/show within limit in total.
// True only for status 200.
bool ActivateExisting(std::string_view addr, std::chrono::milliseconds limit = std::chrono::seconds(2));

// What "/api/quit" does after its reply has had 150 ms: ends the process with status 0 by default.
void SetQuitHook(std::function<void()> fn);

}  // namespace veltrane::app

// The listener on cpp-httplib. The library's defaults do not suit a local API that holds long
// streams and many keep-alive connections, so: one thread per connection, TCP_NODELAY, a real
// listen backlog, no practical write time-out, and every body read here under our own cap before
// the guard runs (a refusal that leaves a body unread would let that body be parsed as a request).
#include "app/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/log.h"
#include "base/task.h"
#include "platform/net.h"

namespace veltrane::app {

namespace {

constexpr int kBacklog = 512;
// A refused body is still read to its end, so the connection stays in step; past this it is cut.
constexpr size_t kDrainMax = 1u << 30;
constexpr std::string_view kPanicBody = R"({"error":"接口内部错误，已记录到日志"})";

// Every connection on a thread of its own, so a long stream or an idle keep-alive connection
// never makes another connection wait for a worker.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      task::Guard("connection", fn);
      std::lock_guard lk(mu_);
      --active_;
      cv_.notify_all();  // under the lock: shutdown cannot return before we are done with this
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
};

// The library keeps its listening socket to itself; the backlog fix needs it.
class HttpServer : public httplib::Server {
 public:
  int ListenFd() const { return svr_sock_; }
};

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, std::stop_token serverStop)
      : sink_(sink), onServerStop_(serverStop, [this] { stop_.request_stop(); }) {}

  bool Write(std::string_view bytes) override {
    if (stop_.stop_requested()) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the reply
    if (!sink_.write(bytes.data(), bytes.size())) {
      stop_.request_stop();
      return false;
    }
    return true;
  }
  std::stop_token StopToken() const override { return stop_.get_token(); }

 private:
  httplib::DataSink& sink_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> onServerStop_;
};

bool parseAddr(std::string_view addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = 0;
  auto p = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && end == p.data() + p.size() && port >= 0 && port <= 65535 && !p.empty();
}

Request toRequest(const httplib::Request& req, std::string body) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = std::move(body);
  r.peerAddr = req.remote_addr;
  r.peerPort = static_cast<uint16_t>(req.remote_port);
  r.localPort = static_cast<uint16_t>(req.local_port);
  return r;
}

}  // namespace

struct Server::Impl {
  HttpServer svr;
  Mux mux;
  ServerOptions opt;
  std::string addr;
  uint16_t port = 0;
  std::stop_source stopping;
  std::jthread serving;
  std::atomic<bool> ended{false};

  bool peerOk(const httplib::Request& req) const {
    if (!opt.checkPeerUser) return true;
    auto uid = platform::LoopbackPeerUid(static_cast<uint16_t>(req.local_port), static_cast<uint16_t>(req.remote_port));
    return uid && *uid == platform::ProcessUid();
  }

  void serve(const httplib::Request& req, httplib::Response& res, std::string body) {
    Request r = toRequest(req, std::move(body));
    Reply w;
    Handle(mux, addr, peerOk(req), r, w);
    send(r, w, res);
  }

  void send(const Request& r, Reply& w, httplib::Response& res) {
    res.status = w.status;
    std::string contentType = w.Header("Content-Type").value_or("");
    // The library refuses names and values holding CR or LF, so no header can be forged here.
    for (const auto& [k, v] : w.headers) {
      if (w.stream && k == "Content-Type") continue;  // the chunked provider sets it
      res.set_header(k, v);
    }
    if (!w.stream) {
      res.body = std::move(w.body);
      return;
    }
    auto fn = std::make_shared<StreamFn>(std::move(w.stream));
    res.set_chunked_content_provider(
        contentType, [fn, stop = stopping.get_token(), method = r.method, path = r.path](size_t, httplib::DataSink& sink) {
          SinkWriter sw(sink, stop);
          // The status is out already: a failure can only append the error body to the stream.
          try {
            (*fn)(sw);
          } catch (const std::exception& e) {
            log::Printf("panic {} {}: {}", method, path, e.what());
            sw.Write(kPanicBody);
          } catch (...) {
            log::Printf("panic {} {}: {}", method, path, "unknown exception");
            sw.Write(kPanicBody);
          }
          sink.done();
          return true;
        });
  }

  void serveWithBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool tooBig = false;
    size_t drained = 0;
    auto take = [&](const char* d, size_t n) {
      if (tooBig || body.size() + n > opt.maxBody) {
        if (!tooBig) body.clear();
        tooBig = true;
        drained += n;
        return drained < kDrainMax;
      }
      body.append(d, n);
      return true;
    };
    bool ok = true;
    // A POST with neither length nor chunks has no body; the library would call that a read error.
    bool hasBody = req.has_header("Content-Length") ||
                   req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!hasBody) {
    } else if (req.is_multipart_form_data()) {
      // Parts are not taken apart here: the raw body is what the handler gets, bounded the same.
      ok = reader([&](const httplib::MultipartFormData&) { return true; },
                  [&](const char* d, size_t n) { return take(d, n); });
    } else {
      ok = reader([&](const char* d, size_t n) { return take(d, n); });
    }
    if (tooBig || !ok) {
      Request r = toRequest(req, {});
      Reply w;
      if (r.path.starts_with("/api/")) log::Printf("{} {}", r.method, r.path);
      errorResp(w, tooBig ? 413 : 400, tooBig ? "请求内容过大" : "请求内容读取失败");
      if (tooBig && drained >= kDrainMax) w.SetHeader("Connection", "close");
      send(r, w, res);
      return;
    }
    serve(req, res, std::move(body));
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

const std::string& Server::Addr() const { return impl_->addr; }
uint16_t Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Listen(Mux mux, ServerOptions opt) {
  std::string host;
  int port = 0;
  if (!parseAddr(opt.addr, host, port) || !host.starts_with("127.")) {
    return Failf("监听地址无效：{}", opt.addr);
  }
  auto impl = std::make_unique<Impl>();
  impl->mux = std::move(mux);
  impl->opt = opt;
  auto& svr = impl->svr;
  svr.new_task_queue = [] { return new ConnectionThreads(); };
  svr.set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, which lets a second copy share the port instead of
  // finding it taken; SO_REUSEADDR alone only skips TIME_WAIT.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_read_timeout(opt.readTimeout);
  svr.set_keep_alive_timeout(opt.readTimeout.count());
  svr.set_keep_alive_max_count(1u << 30);
  // Zero would mean "fail at once"; a day is as good as none and stays inside poll()'s range.
  svr.set_write_timeout(std::chrono::hours(24));
  svr.set_payload_max_length(opt.maxBody);
  svr.set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
  Impl* self = impl.get();
  auto plain = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, {}); };
  auto withBody = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->serveWithBody(req, res, reader);
  };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", withBody);
  svr.Put(".*", withBody);
  svr.Patch(".*", withBody);
  svr.Delete(".*", withBody);
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Printf("panic {} {}: {}", req.method, req.path, what);
    res.status = 500;
    res.set_content(std::string(kPanicBody), "application/json; charset=utf-8");
  });

  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port <= 0) return Failf("listen tcp {}: {}", opt.addr, std::strerror(errno));
  } else if (!svr.bind_to_port(host, port)) {
    return Failf("listen tcp {}: {}", opt.addr, std::strerror(errno));
  }
  // The library listens with a backlog of 5; under a burst of connections that costs seconds.
  ::listen(svr.ListenFd(), kBacklog);
  impl->port = static_cast<uint16_t>(port);
  impl->addr = fmt::format("{}:{}", host, port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() {
  Impl* self = impl_.get();
  impl_->serving = task::Spawn("server", [self](std::stop_token) {
    if (!self->svr.listen_after_bind() && !self->stopping.stop_requested()) {
      log::Printf("server: accept tcp {}: {}", self->addr, std::strerror(errno));
    }
    self->ended = true;
  });
  // Close before the loop runs would find nothing to stop and then wait for ever.
  while (!impl_->svr.is_running() && !impl_->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::Close() {
  if (!impl_) return;
  impl_->stopping.request_stop();
  impl_->svr.stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

}  // namespace veltrane::app

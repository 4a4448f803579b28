// The listener on cpp-httplib. The library's defaults do not suit a local API that holds long
// streams and many keep-alive connections, nor one that must refuse a request before reading it:
// so our own accept loop (which drains the queue and closes other users' connections before anything
// else), one thread per connection up to a cap, TCP_NODELAY, a real listen backlog, no practical
// write time-out, and each connection served by our own loop over our own socket stream. The library
// parses the request line and writes replies; the stream bounds the head (bytes, lines, one
// deadline), refuses as they arrive the line forms that the library and our reader of the head
// would take differently, and keeps its exact bytes, so the request guard and the handlers read one
// list of the headers as sent; the body is read here under the route's cap, within its own
// deadline, only once the request is admitted. A refusal closes the connection: an unread body must
// never be parsed as the next request.
#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "app/wire.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"

namespace veltrane::app {

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's cap (net.core.somaxconn). A full queue drops new connections' first packet, which
// the client resends only after a second: another user's connection storm must not fill it.
constexpr int kBacklog = 4096;
// Zero would mean "fail at once"; a day is as good as none for a stream whose reader is slow.
constexpr auto kWriteTimeout = std::chrono::hours(24);
// No inline script or handler exists; inline style attributes do (bars, swatches, logos).
constexpr std::string_view kPageCSP = "default-src 'self'; script-src 'self'; style-src-attr 'unsafe-inline'; frame-ancestors 'none'";

// A whole reply for the cases the library never answers: it goes out before or instead of it.
std::string rawReply(int status, std::string_view reason, std::string_view text) {
  Reply w;
  errorResp(w, status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, w.body.size(), w.body);
}

std::string addrText(const platform::TcpEnd& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.addr.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, e.addr.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, e.addr.data(), buf, sizeof buf);
  }
  return buf;
}

// One accepted connection as the library's stream. Phases: idle between requests (the keep-alive
// wait), head (one deadline from the first byte; bytes and lines capped; line forms checked as
// they arrive; every byte kept), body (each read under the read time-out, the whole under the body
// deadline). Every wait also ends when the server closes.
class Conn final : public httplib::Stream, public ByteSource {
 public:
  using Ends = std::optional<std::pair<platform::TcpEnd, platform::TcpEnd>>;
  Conn(int fd, int stopFd, const ServerOptions& opt, Ends ends) : fd_(fd), stopFd_(stopFd), opt_(opt), ends_(ends) {}

  // Waits for the first byte of the next request; false when the connection is to end.
  bool AwaitRequest() {
    if (pos_ == len_ && !waitFor(POLLIN, Clock::now() + opt_.readTimeout)) return false;
    phase_ = kHead;
    headDeadline_ = Clock::now() + (opt_.headTimeout.count() > 0 ? opt_.headTimeout : opt_.readTimeout);
    check_.Reset();
    head_.clear();
    lines_ = 0;
    headDone_ = false;
    return true;
  }
  void EndHead() {
    phase_ = kBody;
    bodyDeadline_ = Clock::now() + opt_.bodyTimeout;
    headDone_ = true;
  }
  bool HeadDone() const { return headDone_; }
  std::string_view RawHead() const { return head_; }
  void EndRequest() { phase_ = kIdle; }
  // Sends bytes the library did not produce, then no more.
  void SendFinal(std::string_view bytes) {
    write(bytes.data(), bytes.size());
    dead_ = true;
  }

  bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN, readDeadline()); }
  bool is_writable() const override { return !dead_ && waitFor(POLLOUT, Clock::now() + kWriteTimeout); }

  ssize_t read(char* p, size_t n) override {
    if (dead_) return -1;
    if (pos_ == len_) {
      for (;;) {
        if (!waitFor(POLLIN, readDeadline())) {
          dead_ = true;  // a head past its deadline, a silent body, or the server closing
          return -1;
        }
        ssize_t got = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) return got;
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        break;
      }
    }
    size_t k = std::min(n, len_ - pos_);
    if (phase_ == kHead) {
      for (size_t i = 0; i < k; ++i) {
        lines_ += buf_[pos_ + i] == '\n';
        if (check_.Feed(buf_[pos_ + i]) == HeadCheck::kBad) {
          SendFinal(rawReply(400, "Bad Request", "请求格式不对"));
          return -1;
        }
      }
      // The request line, the headers and the blank line.
      if (head_.size() + k > opt_.maxHeadBytes || lines_ > opt_.maxHeaders + 2) {
        SendFinal(rawReply(431, "Request Header Fields Too Large", "请求头过大"));
        return -1;
      }
      head_.append(buf_ + pos_, k);
    }
    std::memcpy(p, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t Read(char* p, size_t n) override { return read(p, n); }

  ssize_t write(const char* p, size_t n) override {
    if (dead_) return -1;
    for (size_t done = 0; done < n;) {
      ssize_t k = ::send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        done += static_cast<size_t>(k);
      } else if (k < 0 && errno == EINTR) {
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, Clock::now() + kWriteTimeout)) {
      } else {
        dead_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(n);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_ ? addrText(ends_->second) : "";
    port = ends_ ? ends_->second.port : 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_ ? addrText(ends_->first) : "";
    port = ends_ ? ends_->first.port : 0;
  }
  socket_t socket() const override { return fd_; }

  // What the head decided, for the handlers the library calls next on this thread.
  bool peerOk = false;
  bool mustClose = false;
  Request request;
  Framing framing;
  std::optional<Reply> refusal;

 private:
  enum Phase { kIdle, kHead, kBody };

  Clock::time_point readDeadline() const {
    if (phase_ == kHead) return headDeadline_;
    auto next = Clock::now() + opt_.readTimeout;
    return phase_ == kBody ? std::min(next, bodyDeadline_) : next;
  }

  // True when the socket is ready; false at the deadline or when the server closes.
  bool waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  int fd_;
  int stopFd_;
  const ServerOptions& opt_;
  Ends ends_;
  char buf_[16 << 10];
  size_t pos_ = 0, len_ = 0;
  Phase phase_ = kIdle;
  Clock::time_point headDeadline_;
  Clock::time_point bodyDeadline_;
  HeadCheck check_;
  std::string head_;
  size_t lines_ = 0;
  bool headDone_ = false;
  bool dead_ = false;
};

// The connection a handler of the library runs for: each connection has its thread.
thread_local Conn* tConn = nullptr;

// The library keeps its listening socket and its connection loop to itself; we need the socket
// and the parser of one request.
class HttpServer : public httplib::Server {
 public:
  int ListenFd() const { return svr_sock_; }
  void CloseListener() {
    socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }
  bool ProcessRequest(httplib::Stream& strm, bool& closed, const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, false, closed, setup);
  }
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

// The request as handlers see it: the exact header lines of the head, the path from the target
// (an absolute-form target's host stands in for the Host header, as in Go), the library's query.
Request toRequest(const Head& head, const httplib::Request& req) {
  Request r;
  r.method = head.method;
  Target t = ParseTarget(head.target);
  r.path = std::move(t.path);
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  size_t hosts = 0;
  for (const auto& [k, v] : head.headers) {
    bool host = text::EqualFold(k, "Host");
    hosts += host;
    if (!host || !t.host) r.headers.emplace_back(k, v);
  }
  // A repeated Host stays repeated, so the request guard refuses it whatever the target says.
  if (t.host && hosts > 1) r.headers = head.headers;
  if (t.host && hosts <= 1) r.headers.emplace_back("Host", *t.host);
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
  int stopFd = -1;  // readable once Close begins: every wait of every connection ends
  std::stop_source stopping;
  std::jthread serving;

  ~Impl() {
    if (stopFd >= 0) ::close(stopFd);
  }

  std::mutex connMu;
  std::condition_variable connCv;
  size_t active = 0;  // connections with a thread
  std::map<uint32_t, Clock::time_point> foreignLogged;  // accepting thread only

  // Takes every connection waiting, each time the queue has any, until Close.
  void acceptLoop() {
    int lfd = svr.ListenFd();
    for (;;) {
      pollfd fds[2] = {{lfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log::Printf("server: accept tcp {}: {}", addr, std::strerror(errno));
        return;
      }
      if (fds[1].revents || !drain(lfd)) return;
    }
  }

  // False when the listener has failed or the server is closing (a storm may never let it empty).
  bool drain(int lfd) {
    while (!stopping.stop_requested()) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted(fd);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until a connection ends
        return true;
      }
      log::Printf("server: accept tcp {}: {}", addr, std::strerror(errno));
      return false;
    }
    return false;
  }

  // On the accepting thread: another user's connection, or one whose client has closed already,
  // is closed unread and a connection over the cap answered 503, none given a thread; the rest get
  // one.
  void accepted(int fd) {
    Conn::Ends ends;
    if (auto e = platform::SocketEnds(fd)) ends = *e;
    // A connection's peer never changes: one look-up serves every request on it. A peer that
    // cannot be looked up is refused on its requests, with the reason.
    bool peerOk = !opt.checkPeerUser;
    if (opt.checkPeerUser && ends) {
      auto uid = opt.peerUid(ends->first, ends->second);
      bool foreign = uid && *uid != platform::ProcessUid();
      bool gone = !uid && uid.error().Is(Errc::kNotFound);  // no one is there to read a reply
      if (foreign) noteForeign(*uid);
      if (foreign || gone) {
        ::close(fd);
        return;
      }
      peerOk = uid.has_value();
    }
    {
      std::lock_guard lk(connMu);
      if (active < opt.maxConnections) {
        ++active;
        std::thread([this, fd, ends, peerOk] {
          task::Guard("connection", [&] { serveConnection(fd, ends, peerOk); });
          std::lock_guard lk(connMu);
          --active;
          connCv.notify_all();  // under the lock: Close cannot return before we are done with this
        }).detach();
        return;
      }
    }
    std::string busy = rawReply(503, "Service Unavailable", "连接过多，请稍后再试");
    [[maybe_unused]] ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }

  // One line per peer user a minute, however fast it reconnects.
  void noteForeign(uint32_t uid) {
    auto now = Clock::now();
    auto [it, fresh] = foreignLogged.try_emplace(uid, now);
    if (!fresh && now - it->second < std::chrono::minutes(1)) return;
    it->second = now;
    if (foreignLogged.size() > 1024) std::erase_if(foreignLogged, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    log::Printf("server: 已断开其他用户（uid {}）的连接", uid);
  }

  void waitConnections() {
    std::unique_lock lk(connMu);
    connCv.wait(lk, [&] { return active == 0; });
  }

  void serveConnection(int fd, const Conn::Ends& ends, bool peerOk) {
    Conn c(fd, stopFd, opt, ends);
    c.peerOk = peerOk;
    tConn = &c;
    while (!stopping.stop_requested() && c.AwaitRequest()) {
      bool closed = false;
      bool ok = svr.ProcessRequest(c, closed, [&](httplib::Request& req) {
        admit(c, req);
        // Replies cross the loop-back address only, where compressing them saves nothing and the
        // library's brotli, at its slowest setting, took 60 ms a script and most of a page load.
        req.headers.erase("Accept-Encoding");
      });
      // A head the library answered itself (malformed, over its limits) leaves the rest unread.
      if (!ok || closed || !c.HeadDone() || c.mustClose) break;
      c.EndRequest();
    }
    tConn = nullptr;
    ::close(fd);
  }

  // Runs once the head is in and before the library looks at the body: the log, the request guard
  // and the body cap, all on the exact header lines.
  void admit(Conn& c, const httplib::Request& req) {
    c.EndHead();
    c.refusal.reset();
    c.framing = {};
    auto head = ParseHead(c.RawHead());
    Reply w;
    if (!head) {
      errorResp(w, 400, "请求格式不对");
      c.refusal = std::move(w);
      return;
    }
    c.request = toRequest(*head, req);
    if (!Admit(addr, c.peerOk, c.request, w)) {
      c.refusal = std::move(w);
      return;
    }
    auto framing = BodyFraming(c.request.headers);
    if (!framing) {
      errorResp(w, 400, framing.error().text());
      c.refusal = std::move(w);
    } else if (framing->kind == Framing::kLength && framing->length > BodyCap(mux, c.request.path)) {
      errorResp(w, 413, "请求内容过大");
      c.refusal = std::move(w);
    } else {
      c.framing = *framing;
    }
  }

  void answer(Conn& c, httplib::Response& res) {
    if (c.refusal) {
      refuse(c, *c.refusal, res);
      return;
    }
    std::string body;
    switch (ReadBody(c, c.framing, BodyCap(mux, c.request.path), body)) {
      case BodyResult::kOk:
        break;
      case BodyResult::kTooBig: {
        Reply w;
        errorResp(w, 413, "请求内容过大");
        refuse(c, w, res);
        return;
      }
      case BodyResult::kBroken: {
        Reply w;
        errorResp(w, 400, "请求内容读取失败");
        refuse(c, w, res);
        return;
      }
    }
    c.request.body = std::move(body);
    Reply w;
    Dispatch(mux, c.request, w);
    send(c.request, w, res);
  }

  // The rest of a refused request stays unread, so the connection ends with the reply.
  void refuse(Conn& c, Reply& w, httplib::Response& res) {
    c.mustClose = true;
    w.SetHeader("Connection", "close");
    send(c.request, w, res);
  }

  void send(const Request& r, Reply& w, httplib::Response& res) {
    res.status = w.status;
    std::string contentType = w.Header("Content-Type").value_or("");
    // The library refuses names and values holding CR or LF, so no header can be forged here.
    for (const auto& [k, v] : w.headers) {
      if (w.stream && k == "Content-Type") continue;  // the chunked provider sets it
      res.headers.erase(k);  // a default of the same name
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
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) return Failf("eventfd: {}", std::strerror(errno));
  auto& svr = impl->svr;
  Impl* self = impl.get();
  svr.set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, which lets a second copy share the port instead of
  // finding it taken; SO_REUSEADDR alone only skips TIME_WAIT.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // On every reply, the library's own included; a reply that sets one of them keeps its own.
  svr.set_default_headers({{"X-Frame-Options", "DENY"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", std::string(kPageCSP)}});
  // Every request is answered here, so no library route (regular-expression patterns, its own
  // 404) ever sees one; the body is read by answer() itself.
  svr.set_pre_routing_handler([self](const httplib::Request&, httplib::Response& res) {
    if (tConn) self->answer(*tConn, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // "Continue" only for a request that will be read: a refused one gets its answer instead.
  svr.set_expect_100_continue_handler([self](const httplib::Request&, httplib::Response& res) {
    if (!tConn || !tConn->refusal) return 100;
    self->refuse(*tConn, *tConn->refusal, res);
    return res.status;
  });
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
  // The accept loop drains the queue until the kernel says it is empty.
  ::fcntl(svr.ListenFd(), F_SETFL, ::fcntl(svr.ListenFd(), F_GETFL) | O_NONBLOCK);
  impl->port = static_cast<uint16_t>(port);
  impl->addr = fmt::format("{}:{}", host, port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() {
  Impl* self = impl_.get();
  impl_->serving = task::Spawn("server", [self](std::stop_token) { self->acceptLoop(); });
}

void Server::Close() {
  if (!impl_) return;
  impl_->stopping.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stopFd, &one, sizeof one);  // fails only when already set
  if (impl_->serving.joinable()) impl_->serving.join();
  impl_->svr.CloseListener();
  impl_->waitConnections();
}

}  // namespace veltrane::app

// The listener, on plain sockets. A local API that holds long streams and many keep-alive
// connections, and must refuse a request before reading its body, is served here: our own accept
// loop (which drains the queue and closes other users' connections before anything else), one
// thread per connection up to a cap, TCP_NODELAY, a real listen backlog and no practical write
// time-out. Each connection reads its own requests: the head is bounded (bytes, lines, one
// deadline), refused as they arrive for the line forms that readers of a head take differently,
// and parsed once from its exact bytes (app/wire), so the request guard and the handlers read one
// list of the headers as sent; the body is read under the route's cap, within its own deadline,
// only once the request is admitted. A refusal closes the connection: an unread body must never be
// parsed as the next request. Replies are written here as well: the status line, the page's safety
// headers, a length, or chunks for a stream, and never compressed (on the loop-back address that
// saves nothing and costs the page load).
#include "app/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "app/wire.h"
#include "base/log.h"
#include "base/mutex.h"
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
// The longest line of a head, CRLF included: a longer request line is answered 414, a longer
// header line 431.
constexpr size_t kLineMax = 8192;
// A hint to the client on a connection that stays: reuse it idle for well under the read time-out,
// so that it never sends on a connection the server is closing.
constexpr std::string_view kKeepAlive = "timeout=5, max=5";
// No inline script or handler exists; inline style attributes do (bars, swatches, logos).
constexpr std::string_view kPageCSP = "default-src 'self'; script-src 'self'; style-src-attr 'unsafe-inline'; frame-ancestors 'none'";
// On every reply; a reply that sets one of them keeps its own.
constexpr std::pair<std::string_view, std::string_view> kDefaultHeaders[] = {
    {"X-Frame-Options", "DENY"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", kPageCSP}};

bool holdsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The status line and headers of a reply: its own headers (none holding CR or LF, so none can be
// forged), the defaults it does not set, the framing (the length, or chunks when it has none) and
// whether the connection stays.
std::string replyHead(const Reply& w, std::optional<size_t> length, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", w.status, StatusText(w.status));
  auto add = [&out](std::string_view k, std::string_view v) { out.append(k).append(": ").append(v).append("\r\n"); };
  std::optional<std::string_view> connection;
  for (const auto& [k, v] : w.headers) {
    if (holdsLineBreak(k) || holdsLineBreak(v)) continue;
    if (text::EqualFold(k, "Connection")) {
      connection = v;
    } else if (!text::EqualFold(k, "Content-Length") && !text::EqualFold(k, "Transfer-Encoding") && !text::EqualFold(k, "Keep-Alive")) {
      add(k, v);
    }
  }
  for (const auto& [k, v] : kDefaultHeaders) {
    if (!w.Header(k)) add(k, v);
  }
  if (!w.Header("Content-Type") && (!length || *length > 0)) add("Content-Type", "text/plain");
  if (length) {
    add("Content-Length", fmt::format("{}", *length));
  } else {
    add("Transfer-Encoding", "chunked");
  }
  if (close) {
    add("Connection", "close");
  } else {
    if (connection) add("Connection", *connection);
    add("Keep-Alive", kKeepAlive);
  }
  out += "\r\n";
  return out;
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

// One accepted connection. Phases: idle between requests (the keep-alive wait), head (one
// deadline from the first byte; bytes and lines capped; line forms checked as they arrive; every
// byte kept), body (each read under the read time-out, the whole under the body deadline). Every
// wait also ends when the server closes.
class Conn final : public ByteSource {
 public:
  Conn(int fd, int stopFd, const ServerOptions& opt) : fd_(fd), stopFd_(stopFd), opt_(opt) {}

  // Waits for the first byte of the next request; false when the connection is to end.
  bool AwaitRequest() {
    if (pos_ == len_ && !waitFor(POLLIN, Clock::now() + opt_.readTimeout)) return false;
    phase_ = kHead;
    headDeadline_ = Clock::now() + (opt_.headTimeout.count() > 0 ? opt_.headTimeout : opt_.readTimeout);
    check_.Reset();
    head_.clear();
    lines_ = lineBytes_ = 0;
    return true;
  }

  // kGone: the client left before sending a byte, stopped past the deadline, or the server closes.
  enum class HeadIn { kIn, kGone, kBad, kTooBig };
  // Reads up to the blank line that ends the head; the bytes after it stay for the body.
  HeadIn ReadHead() {
    for (;;) {
      if (pos_ == len_ && !fill()) return dead_ || head_.empty() ? HeadIn::kGone : HeadIn::kBad;
      size_t from = pos_;
      for (; pos_ < len_; ++pos_) {
        char c = buf_[pos_];
        lines_ += c == '\n';
        lineBytes_ = c == '\n' ? 0 : lineBytes_ + 1;
        HeadCheck::Verdict v = check_.Feed(c);
        if (v == HeadCheck::kBad) return HeadIn::kBad;
        // The request line, the headers and the blank line; a header line with its CRLF.
        if (head_.size() + pos_ - from + 1 > opt_.maxHeadBytes || lines_ > opt_.maxHeaders + 2 ||
            (lines_ > 0 && lineBytes_ >= kLineMax)) {
          return HeadIn::kTooBig;
        }
        if (v == HeadCheck::kEnd) {
          ++pos_;
          head_.append(buf_ + from, pos_ - from);
          return HeadIn::kIn;
        }
      }
      head_.append(buf_ + from, pos_ - from);
    }
  }
  std::string_view RawHead() const { return head_; }
  void EndHead() {
    phase_ = kBody;
    bodyDeadline_ = Clock::now() + opt_.bodyTimeout;
  }
  void EndRequest() { phase_ = kIdle; }

  // The body's bytes.
  ssize_t Read(char* p, size_t n) override {
    if (pos_ == len_ && !fill()) return -1;
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(p, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  // Sends the parts as one; false once the client has gone, a write has failed or the server closes.
  bool Write(std::initializer_list<std::string_view> parts) {
    if (dead_) return false;
    iovec iov[4];
    size_t n = 0;
    for (std::string_view p : parts) {
      if (!p.empty() && n < std::size(iov)) iov[n++] = {const_cast<char*>(p.data()), p.size()};
    }
    for (size_t i = 0; i < n;) {
      msghdr m{};
      m.msg_iov = iov + i;
      m.msg_iovlen = n - i;
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        for (auto done = static_cast<size_t>(k); i < n && done > 0;) {
          size_t step = std::min(done, iov[i].iov_len);
          iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + step;
          iov[i].iov_len -= step;
          done -= step;
          i += iov[i].iov_len == 0;
        }
      } else if (k < 0 && errno == EINTR) {
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, Clock::now() + kWriteTimeout)) {
      } else {
        dead_ = true;
        return false;
      }
    }
    return true;
  }

 private:
  enum Phase { kIdle, kHead, kBody };

  Clock::time_point readDeadline() const {
    if (phase_ == kHead) return headDeadline_;
    auto next = Clock::now() + opt_.readTimeout;
    return phase_ == kBody ? std::min(next, bodyDeadline_) : next;
  }

  // Refills the empty buffer. False at the end of the stream (which still takes a reply), and
  // for good past the deadline or when the server closes.
  bool fill() {
    if (dead_) return false;
    for (;;) {
      ssize_t got = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (got > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN, readDeadline())) {
        dead_ = true;  // a head past its deadline, a silent body, or the server closing
        return false;
      }
    }
  }

  // True when the socket is ready; false at the deadline or when the server closes. The wait
  // rounds up to whole milliseconds and a time-out looks at the clock again: a cut never comes
  // before its deadline.
  bool waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      if (r < 0 || fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  int fd_;
  int stopFd_;
  const ServerOptions& opt_;
  char buf_[16 << 10];
  size_t pos_ = 0, len_ = 0;
  Phase phase_ = kIdle;
  Clock::time_point headDeadline_;
  Clock::time_point bodyDeadline_;
  HeadCheck check_;
  std::string head_;
  size_t lines_ = 0, lineBytes_ = 0;
  bool dead_ = false;
};

// A streamed reply's body, one chunk a write.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Conn& c, std::stop_token serverStop) : c_(c), onServerStop_(serverStop, [this] { stop_.request_stop(); }) {}

  bool Write(std::string_view bytes) override {
    if (stop_.stop_requested()) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the reply
    char size[20];
    char* end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    if (!c_.Write({std::string_view(size, static_cast<size_t>(end - size)), bytes, "\r\n"})) {
      failed_ = true;
      stop_.request_stop();
      return false;
    }
    return true;
  }
  std::stop_token StopToken() const override { return stop_.get_token(); }
  // The last chunk, unless the client has gone.
  bool Finish() { return !failed_ && c_.Write({"0\r\n\r\n"}); }

 private:
  Conn& c_;
  bool failed_ = false;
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

using Ends = std::optional<std::pair<platform::TcpEnd, platform::TcpEnd>>;

// The request as handlers see it: the exact header lines of the head, the path and query from the
// target (an absolute-form target's host stands in for the Host header, as in Go).
Request toRequest(const Head& head, const Ends& ends) {
  Request r;
  r.method = head.method;
  Target t = ParseTarget(head.target);
  r.path = std::move(t.path);
  r.query = std::move(t.query);
  size_t hosts = 0;
  for (const auto& [k, v] : head.headers) {
    bool host = text::EqualFold(k, "Host");
    hosts += host;
    if (!host || !t.host) r.headers.emplace_back(k, v);
  }
  // A repeated Host stays repeated, so the request guard refuses it whatever the target says.
  if (t.host && hosts > 1) r.headers = head.headers;
  if (t.host && hosts <= 1) r.headers.emplace_back("Host", *t.host);
  if (ends) {
    r.peerAddr = addrText(ends->second);
    r.peerPort = ends->second.port;
    r.localPort = ends->first.port;
  }
  return r;
}

void logPanic(const Request& r, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::Printf("panic {} {}: {}", r.method, r.path, what);
}

}  // namespace

struct Server::Impl {
  Mux mux;
  ServerOptions opt;
  std::string addr;
  uint16_t port = 0;
  int listenFd = -1;
  int stopFd = -1;  // readable once Close begins: every wait of every connection ends
  std::stop_source stopping;
  std::jthread serving;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  Mutex connMu;
  std::condition_variable connCv;
  size_t active GUARDED_BY(connMu) = 0;  // connections with a thread
  std::map<uint32_t, Clock::time_point> foreignLogged;  // accepting thread only

  // Takes every connection waiting, each time the queue has any, until Close.
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log::Printf("server: accept tcp {}: {}", addr, std::strerror(errno));
        return;
      }
      if (fds[1].revents || !drain()) return;
    }
  }

  // False when the listener has failed or the server is closing (a storm may never let it empty).
  bool drain() {
    while (!stopping.stop_requested()) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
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
    Ends ends;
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
      MutexLock lk(connMu);
      if (active < opt.maxConnections) {
        ++active;
        std::thread([this, fd, ends, peerOk] {
          task::Guard("connection", [&] { serveConnection(fd, ends, peerOk); });
          MutexLock lk(connMu);
          --active;
          connCv.notify_all();  // under the lock: Close cannot return before we are done with this
        }).detach();
        return;
      }
    }
    Reply w;
    errorResp(w, 503, "连接过多，请稍后再试");
    std::string busy = replyHead(w, w.body.size(), true) + w.body;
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
    MutexLock lk(connMu);
    connCv.wait(lk.Native(), [&]() REQUIRES(connMu) { return active == 0; });
  }

  void serveConnection(int fd, const Ends& ends, bool peerOk) {
    Conn c(fd, stopFd, opt);
    while (!stopping.stop_requested() && c.AwaitRequest() && serveRequest(c, ends, peerOk)) c.EndRequest();
    ::close(fd);
  }

  // One request, from its head on; true when the connection may carry another.
  bool serveRequest(Conn& c, const Ends& ends, bool peerOk) {
    Request r;
    Reply w;
    switch (c.ReadHead()) {
      case Conn::HeadIn::kGone:
        return false;
      case Conn::HeadIn::kBad:
        return refuse(c, r, w, 400, "请求格式不对");
      case Conn::HeadIn::kTooBig:
        return refuse(c, r, w, 431, "请求头过大");
      case Conn::HeadIn::kIn:
        break;
    }
    c.EndHead();
    try {
      return answer(c, ends, peerOk, r, w);
    } catch (...) {
      // Whatever escaped may have left the body half read: the connection ends with the reply.
      logPanic(r, std::current_exception());
      PanicReply(w);
      send(c, r, w, true);
      return false;
    }
  }

  // The log, the request guard and the body cap on the exact header lines, before a byte of the
  // body is read; then the body and the handler.
  bool answer(Conn& c, const Ends& ends, bool peerOk, Request& r, Reply& w) {
    std::string_view raw = c.RawHead();
    if (raw.find('\n') + 1 > kLineMax) return refuse(c, r, w, 414, "请求地址过长");
    auto head = ParseHead(raw);
    if (!head) return refuse(c, r, w, 400, "请求格式不对");
    r = toRequest(*head, ends);
    if (!Admit(addr, peerOk, r, w)) return refuse(c, r, w);
    auto framing = BodyFraming(r.headers);
    if (!framing) return refuse(c, r, w, 400, framing.error().text());
    size_t cap = BodyCap(mux, r.path);
    if (framing->kind == Framing::kLength && framing->length > cap) return refuse(c, r, w, 413, "请求内容过大");
    // "Continue" only for a request that will be read: a refused one has had its answer instead.
    if (text::EqualFold(r.Header("Expect").value_or(""), "100-continue") && !c.Write({"HTTP/1.1 100 Continue\r\n\r\n"})) {
      return false;
    }
    switch (ReadBody(c, *framing, cap, r.body)) {
      case BodyResult::kOk:
        break;
      case BodyResult::kTooBig:
        return refuse(c, r, w, 413, "请求内容过大");
      case BodyResult::kBroken:
        return refuse(c, r, w, 400, "请求内容读取失败");
    }
    Dispatch(mux, r, w);
    bool keep = KeepsAlive(*head);
    return send(c, r, w, !keep) && keep;
  }

  // The rest of a refused request stays unread, so the connection ends with the reply.
  bool refuse(Conn& c, const Request& r, Reply& w, int status = 0, std::string_view text = {}) {
    if (status) errorResp(w, status, text);
    send(c, r, w, true);
    return false;
  }

  // False when the client has gone. A HEAD request gets the head alone, a stream's producer not
  // even started.
  bool send(Conn& c, const Request& r, Reply& w, bool close) {
    close = close || text::EqualFold(w.Header("Connection").value_or(""), "close");
    bool headOnly = r.method == "HEAD";
    if (!w.stream) return c.Write({replyHead(w, w.body.size(), close), headOnly ? std::string_view() : std::string_view(w.body)});
    if (!c.Write({replyHead(w, std::nullopt, close)})) return false;
    if (headOnly) return true;
    ChunkWriter sw(c, stopping.get_token());
    // The status is out already: a failure can only append the error body to the stream.
    try {
      w.stream(sw);
    } catch (...) {
      logPanic(r, std::current_exception());
      sw.Write(kPanicBody);
    }
    return sw.Finish();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

const std::string& Server::Addr() const { return impl_->addr; }
uint16_t Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Listen(Mux mux, ServerOptions opt) {
  std::string host;
  int port = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!parseAddr(opt.addr, host, port) || !host.starts_with("127.") || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Failf("监听地址无效：{}", opt.addr);
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  auto impl = std::make_unique<Impl>();
  impl->mux = std::move(mux);
  impl->opt = opt;
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) return Failf("eventfd: {}", std::strerror(errno));
  // Non-blocking: the accept loop drains the queue until the kernel says it is empty.
  int fd = impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("listen tcp {}: {}", opt.addr, std::strerror(errno));
  int yes = 1;
  // SO_REUSEADDR only skips TIME_WAIT; SO_REUSEPORT would let a second copy share the port instead
  // of finding it taken. Accepted connections take TCP_NODELAY from the listener.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Failf("listen tcp {}: {}", opt.addr, std::strerror(errno));
  }
  impl->port = ntohs(sa.sin_port);
  impl->addr = fmt::format("{}:{}", host, impl->port);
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
  if (impl_->listenFd >= 0) ::close(std::exchange(impl_->listenFd, -1));
  impl_->waitConnections();
}

}  // namespace veltrane::app

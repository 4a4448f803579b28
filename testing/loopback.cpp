/*
 * Serves one request per connection on a loopback address, plain or over TLS. An acceptor thread
 * polls the listening socket and gives each connection a worker thread, which parses the request,
 * records it under the mutex and lets the handler answer through a Conn. The stopping flag ends
 * the accept loop and any stalled handler, so the destructor can join the threads before it
 * releases the socket and the TLS context they use.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace veltrane::testing {

namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, written as PEM to certFile.
bool makeCert(const std::string& certFile, SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  // Frees the key on every return. SSL_CTX_use_PrivateKey takes its own reference, so the
  // context's key outlives this owner.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* x = cert.get();
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  // The mask keeps 31 bits of the clock, so the serial is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject itself, so a client that trusts the PEM file as a CA can verify the
  // certificate with it.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension must still be freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields and extensions, so signing comes after the last of them.
  if (X509_sign(x, key, EVP_sha256()) == 0) return false;
  FILE* f = std::fopen(certFile.c_str(), "w");
  if (!f) return false;
  PEM_write_X509(f, x);
  std::fclose(f);
  return SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
}

}  // namespace

std::string Received::Header(std::string_view name) const {
  // With duplicate headers the first one wins.
  for (auto& [k, v] : headers)
    if (text::EqualFold(k, name)) return v;
  return "";
}

bool Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed peer into an error; a SIGPIPE would end the whole test program.
    ssize_t n = ssl_? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Conn::Reply(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
  for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  Write(head + std::string(body));
}

void Conn::Stall() {
  while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Only sets a flag: serve closes the socket once the handler returns, so the handler must return
// for the RST to go out.
void Conn::Reset() { reset_ = true; }

LoopbackServer::LoopbackServer(Handler h, bool tls, std::string ip) : handler_(std::move(h)), tls_(tls), ip_(std::move(ip)) {
  if (tls_) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    caFile_ = dir_.Join("ca.pem");
    if (!ctx_ || !makeCert(caFile_, ctx_)) ADD_FAILURE() << "loopback: could not make a certificate";
  }
  bool v6 = ip_.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The comma operator sets the address family, then parses. The port stays zero, so the kernel
  // picks a free one, and getsockname below reads it back into ss.
  bool parsed = v6 ? (a6->sin6_family = AF_INET6, ::inet_pton(AF_INET6, ip_.c_str(), &a6->sin6_addr) == 1)
                   : (a4->sin_family = AF_INET, ::inet_pton(AF_INET, ip_.c_str(), &a4->sin_addr) == 1);
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (!parsed || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ADD_FAILURE() << "loopback: cannot listen on " << ip_;
    return;
  }
  port_ = ntohs(v6 ? a6->sin6_port : a4->sin_port);
  // Started last, since the thread uses the listening socket at once. After the early return above
  // there is no thread, hence the joinable() check in the destructor.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  // The acceptor goes first: it appends to workers_, so the loop below may walk the vector only
  // once that thread has ended.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string LoopbackServer::URL() const {
  std::string host = ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_;
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port_);
}

std::vector<Received> LoopbackServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void LoopbackServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // Waits 20 ms at most, so the stop flag is seen soon even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // A receive that gets nothing for five seconds fails, so a silent client cannot hold up the
  // destructor's join for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  auto finish = [&](bool reset) {
    if (reset) {
      // Linger with a zero timeout makes close send an RST. SSL_shutdown is skipped in this case,
      // so a TLS client gets no closing alert either.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ssl) {
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
  };
  if (tls_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // Empties this thread's OpenSSL error queue. A failed handshake reaches neither the handler
      // nor the recorded requests.
      ERR_clear_error();
      finish(false);
      return;
    }
  }
  auto readSome = [&](std::string& buf) {
    char tmp[16384];
    ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  std::string buf;
  size_t end;
  // Reads up to the blank line after the headers; the last chunk may already hold part of the
  // body. A request is dropped unrecorded when the connection ends first or the buffer passes 1
  // MiB.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20) || !readSome(buf)) {
      finish(false);
      return;
    }
  }
  Received r;
  std::vector<std::string> lines = text::Split(std::string_view(buf).substr(0, end), "\r\n");
  std::vector<std::string> first = text::Split(lines[0], " ");
  if (first.size() >= 2) {
    r.method = first[0];
    r.target = first[1];
  }
  size_t contentLength = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(std::string(text::TrimSpace(lines[i].substr(0, colon))),
                           std::string(text::TrimSpace(lines[i].substr(colon + 1))));
  }
  if (std::string cl = r.Header("Content-Length"); !cl.empty()) contentLength = std::stoul(cl);
  // Skips the four bytes of the blank line. If the client stops early the body stays short, and
  // the handler still gets it.
  r.body = buf.substr(end + 4);
  while (r.body.size() < contentLength && readSome(r.body)) {
  }
  {
    // Recorded before the handler runs, so a client that has its reply finds the request in
    // Requests(). The lock ends with this block, so a stalled handler does not block the readers.
    std::lock_guard lk(mu_);
    requests_.push_back(r);
  }
  Conn c(fd, ssl, stopping_);
  handler_(r, c);
  finish(c.reset_);
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero for the kernel to choose, and is read back before close, while the
  // socket still has its address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace veltrane::testing

/*
 * Answers DNS questions over UDP as a test's handler decides. One thread polls the socket, parses
 * each datagram and calls the handler, then starts a thread that waits out the delay, builds the
 * reply and sends it on the same socket. The mutex guards the query count and the list of answer
 * threads; an atomic flag ends the loop and cuts delays short. The handler runs on the loop thread
 * outside the mutex, so a slow one holds up the queries behind it.
 */
#include "testing/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace veltrane::testing {

namespace {

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}

std::string wireName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::optional<DnsQuery> parseQuery(std::string raw) {
  // The shortest question is 17 bytes: 12 of header, 1 for the root name, 2 each for type and
  // class.
  if (raw.size() < 17) return std::nullopt;
  DnsQuery q;
  q.id = static_cast<uint16_t>((static_cast<uint8_t>(raw[0]) << 8) | static_cast<uint8_t>(raw[1]));
  size_t at = 12;
  while (at < raw.size() && raw[at] != 0) {
    size_t len = static_cast<uint8_t>(raw[at]);
    if (at + 1 + len > raw.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name += raw.substr(at + 1, len);
    at += 1 + len;
  }
  // The name's closing zero, the type and the class take 5 bytes from here.
  if (at + 5 > raw.size()) return std::nullopt;
  q.type = static_cast<uint16_t>((static_cast<uint8_t>(raw[at + 1]) << 8) | static_cast<uint8_t>(raw[at + 2]));
  q.raw = std::move(raw);
  return q;
}

}  // namespace

std::string BuildDnsReply(const DnsQuery& q, const DnsAction& act) {
  if (act.raw) return *act.raw;
  std::string qname = wireName(q.name);
  // Type 1 is A and 28 is AAAA; a question of another type gets the CNAMEs alone.
  std::vector<std::string> addrs = q.type == 1 ? act.a : q.type == 28 ? act.aaaa : std::vector<std::string>{};
  uint16_t count = static_cast<uint16_t>(act.cnames.size() + addrs.size());
  std::string m;
  put16(m, act.id.value_or(q.id));
  // 0x8180 marks a response with recursion desired and available, and 0x0200 is the truncation
  // bit. An rcode of 3 gives 0x8183.
  put16(m, static_cast<uint16_t>(0x8180 | (act.truncated ? 0x0200 : 0) | (act.rcode & 0xf)));
  put16(m, 1);
  put16(m, count);
  put16(m, 0);
  put16(m, 0);
  m += qname;
  put16(m, q.type);
  put16(m, 1);
  auto owner = [&](const std::string& n) {
    if (n == q.name) return std::string("\xc0\x0c", 2);  // the question's name
    return wireName(n);
  };
  auto record = [&](const std::string& own, uint16_t type, const std::string& data) {
    m += owner(own);
    put16(m, type);
    put16(m, 1);
    // A TTL of 60 seconds. The length is passed because the literal starts with zero bytes.
    m.append("\x00\x00\x00\x3c", 4);
    put16(m, static_cast<uint16_t>(data.size()));
    m += data;
  };
  std::string last = q.name;
  for (const auto& [from, to] : act.cnames) {
    record(from, 5, wireName(to));
    last = to;
  }
  for (const auto& a : addrs) {
    char buf[16];
    bool v4 = q.type == 1;
    inet_pton(v4 ? AF_INET : AF_INET6, a.c_str(), buf);
    record(last, q.type, std::string(buf, v4 ? 4 : 16));
  }
  return m;
}

DnsResponder::DnsResponder(Handler h, std::string ip, uint16_t port) : handler_(std::move(h)), ip_(std::move(ip)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "dns responder: cannot bind " << ip_ << ":" << port;
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // Port 0 lets the kernel choose, so the real port is read back before the thread starts.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

DnsResponder::~DnsResponder() {
  stopping_ = true;
  // The loop ends first, so no answer thread can be added after the swap. The socket closes last
  // because the answers still send on it.
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> answers;
  {
    std::lock_guard lk(mu_);
    answers.swap(answers_);
  }
  for (auto& t : answers) t.join();
  if (fd_ >= 0) ::close(fd_);
}

size_t DnsResponder::QueryCount() const {
  std::lock_guard lk(mu_);
  return queries_;
}

void DnsResponder::loop() {
  char buf[4096];
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout lets the loop see stopping_ within about 50 ms when no query comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    auto q = parseQuery(std::string(buf, static_cast<size_t>(n)));
    if (!q) continue;
    DnsAction act = handler_(*q);
    std::lock_guard lk(mu_);
    ++queries_;
    if (act.silent) continue;
    answers_.emplace_back([this, q = *q, act, from, fl] {
      auto until = std::chrono::steady_clock::now() + act.delay;
      for (auto now = std::chrono::steady_clock::now(); !stopping_ && now < until; now = std::chrono::steady_clock::now()) {
        // Sleeps in steps of at most 20 ms to notice a stop; the reply is then sent early, not
        // dropped.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
      }
      std::string reply = BuildDnsReply(q, act);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fl);
    });
  }
}

}  // namespace veltrane::testing

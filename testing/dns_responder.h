// A scripted DNS server on a loopback UDP port for resolver tests. Each query is answered on a
// thread of its own after the action's delay, so the A and AAAA of one look-up overlap as they
// would against a real server.
//
//   testing::DnsResponder srv([](const testing::DnsQuery& q) {
//     return testing::DnsAction{.delay = 10ms, .a = {"10.0.0.1"}};
//   });
//   net::LookupVia(srv.ip(), srv.port(), "www.x.test", deadline);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::testing {

struct DnsQuery {
  uint16_t id = 0;
  std::string name;  // as sent, dotted
  uint16_t type = 0;
  std::string raw;   // the whole datagram
};

struct DnsAction {
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never answer
  int rcode = 0;
  bool truncated = false;
  // CNAME records from the queried name on, in order: {owner, target}; the addresses below belong
  // to the last target (or to the queried name without CNAMEs). Owners equal to the question are
  // written as a compression pointer to it.
  std::vector<std::pair<std::string, std::string>> cnames;
  std::vector<std::string> a;     // sent for A questions
  std::vector<std::string> aaaa;  // sent for AAAA questions
  std::optional<uint16_t> id;     // a reply id other than the query's
  std::optional<std::string> raw;  // bytes sent as they are, in place of a reply
};

// The reply the action describes, to the query.
std::string BuildDnsReply(const DnsQuery& q, const DnsAction& act);

class DnsResponder {
 public:
  using Handler = std::function<DnsAction(const DnsQuery&)>;
  // Listens on ip (a loopback address) and port (0 picks a free one).
  explicit DnsResponder(Handler h, std::string ip = "127.0.0.1", uint16_t port = 0);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  size_t QueryCount() const;

 private:
  void loop();

  Handler handler_;
  std::string ip_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  size_t queries_ = 0;
  std::vector<std::thread> answers_;
  std::thread thread_;
};

}  // namespace veltrane::testing

/*
 * Serves canned HTTP replies looked up by exact request target. The reply is copied under the
 * mutex and sent after its release, so Answer can change replies while the server runs.
 */
#include "testing/fake_backend.h"

namespace veltrane::testing {

// The server is the last member, so the map and mutex its handler uses outlive it.
FakeBackend::FakeBackend()
    : srv_(
          [this](const Received& r, Conn& c) {
            Canned a;
            {
              std::lock_guard lk(mu_);
              if (auto it = replies_.find(r.target); it != replies_.end()) a = it->second;
            }
            c.Reply(a.status, a.body, {{"Content-Type", a.contentType}});
          },
          /*tls=*/true) {}

void FakeBackend::Answer(std::string_view path, int status, std::string_view body, std::string_view contentType) {
  std::lock_guard lk(mu_);
  replies_[std::string(path)] = Canned{status, std::string(body), std::string(contentType)};
}

std::vector<Received> FakeBackend::RequestsTo(std::string_view path) const {
  std::vector<Received> out;
  for (auto& r : srv_.Requests())
    if (r.target == path) out.push_back(r);
  return out;
}

}  // namespace veltrane::testing

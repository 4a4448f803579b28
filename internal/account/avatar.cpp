#include "internal/account/avatar.h"

#include <chrono>
#include <mutex>

#include "base/http.h"
#include "base/sniff.h"

namespace veltrane::account {

namespace {

constexpr size_t kAvatarCap = 8u << 20;
constexpr auto kAvatarTimeout = std::chrono::seconds(15);

struct kept {
  std::mutex mu;
  std::string url;
  AvatarImage image;
};
kept& cache() {
  static kept k;
  return k;
}

}  // namespace

std::optional<AvatarImage> Avatar(const std::string& url, uint16_t ownPort) {
  if (!AvatarAllowed(url, ownPort)) return std::nullopt;
  kept& k = cache();
  {
    std::lock_guard lk(k.mu);
    if (k.url == url && !k.image.data.empty()) return k.image;
  }
  http::Request req;
  req.url = url;
  req.timeout = kAvatarTimeout;
  req.maxBody = kAvatarCap;
  req.checkRedirect = [ownPort](const std::string& next, int) -> Status {
    if (!AvatarAllowed(next, ownPort)) return Fail("头像地址跳转到了不允许的地址");
    return {};
  };
  auto got = http::Do(req);
  if (!got || got->status != 200 || got->body.empty()) return std::nullopt;
  AvatarImage img{sniff::DetectContentType(got->body), std::move(got->body)};
  std::lock_guard lk(k.mu);
  k.url = url;
  k.image = img;
  return img;
}

namespace detail {

void ResetAvatarCache() {
  std::lock_guard lk(cache().mu);
  cache().url.clear();
  cache().image = {};
}

}  // namespace detail

}  // namespace veltrane::account

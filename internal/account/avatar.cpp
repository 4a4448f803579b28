/*
 * Fetches an avatar with limits on time and size and keeps the last good one in a process-wide
 * slot. Avatar vets the address, tries the slot, fetches without the lock, then stores under it. A
 * failed fetch leaves the slot untouched.
 */
#include "internal/account/avatar.h"

#include <chrono>
#include <mutex>

#include "base/http.h"
#include "base/mutex.h"
#include "base/sniff.h"

namespace veltrane::account {

namespace {

constexpr size_t kAvatarCap = 8u << 20;
constexpr auto kAvatarTimeout = std::chrono::seconds(15);

struct kept {
  Mutex mu;
  std::string url GUARDED_BY(mu);
  AvatarImage image GUARDED_BY(mu);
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
    // The lock ends with this block, so a slow fetch blocks nobody; two callers that both miss
    // will both fetch.
    MutexLock lk(k.mu);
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
  // Braced initialisers run left to right, so the type is sniffed before the body is moved out.
  AvatarImage img{sniff::DetectContentType(got->body), std::move(got->body)};
  MutexLock lk(k.mu);
  k.url = url;
  k.image = img;
  return img;
}

namespace detail {

void ResetAvatarCache() {
  MutexLock lk(cache().mu);
  cache().url.clear();
  cache().image = {};
}

}  // namespace detail

}  // namespace veltrane::account

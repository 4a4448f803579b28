// Site icons: the best icon a vendor's site offers, or one image address, cached for good under a
// key. Every fetch goes straight to the site (no proxy) and only to public addresses, so a page
// that names an address inside the user's network cannot make this program fetch it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/clock.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/appstore/appstore.h"
#include "internal/iconcache/iconcache.h"
#include "platform/fs.h"

namespace veltrane::appstore {

namespace fs = platform::fs;

namespace {

constexpr std::chrono::seconds kRequestLimit{5};
constexpr size_t kBodyLimit = 512u << 10;
constexpr int kMaxRequests = 5;  // in one redirect chain: 4 redirects
constexpr int kGoodEnough = 48;
constexpr std::chrono::seconds kFaviconBudget{6};
constexpr std::chrono::seconds kLinkBudget{8};

std::counting_semaphore<4> iconSem(4);

// A request that used up its whole time without an answer says the network is not answering
// (offline, or a resolver that never replies): for a while every icon fails at once instead of
// holding each of a page's few connections to this program for seconds.
constexpr std::chrono::seconds kQuietFor{60};
std::atomic<int64_t> quietUntil{0};  // unix ns
bool quiet() { return clock::Now().UnixNano() < quietUntil.load(); }

struct picked {
  std::string b;
  std::string t;
  int score = 0;
};

}  // namespace

void detail::ResetIconQuiet() { quietUntil = 0; }

Result<Fetched> iconGet(const std::string& address, size_t limit) {
  http::Request r;
  r.url = address;
  r.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36"},
               {"Accept", "image/avif,image/webp,image/png,image/*,*/*;q=0.8"}};
  r.timeout = kRequestLimit;
  r.maxBody = limit;
  r.proxy = http::Proxy::kNone;
  r.addresses = http::Addresses::kPublic;
  r.checkRedirect = [](const std::string&, int requests) -> Status {
    if (requests >= kMaxRequests) return Fail("重定向太多");
    return Ok();
  };
  if (quiet()) return Fail("网络没有响应，图标稍后再取", Errc::kTimeout);
  Time started = clock::Now();
  auto res = http::Do(r);
  if (!res) {
    if (res.error().Is(Errc::kTimeout) || clock::Now().Sub(started) >= kRequestLimit) {
      quietUntil = clock::Now().Add(kQuietFor).UnixNano();
    }
    return Fail(res.error());
  }
  if (res->status != 200) return Failf("HTTP {}", res->status);
  if (res->body.size() <= 15) return Fail("内容太短");
  std::string ct = res->Header("Content-Type");
  if (auto semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
  return Fetched{std::move(res->body), text::ToLower(text::TrimSpace(ct))};
}

namespace {

std::optional<picked> fetchOne(const std::string& address) {
  auto g = iconGet(address, kBodyLimit);
  if (!g) return std::nullopt;
  std::string type = iconcache::SniffType(g->body, g->type);
  if (!type.starts_with("image/")) return std::nullopt;
  return picked{std::move(g->body), std::move(type), 0};
}

// Shared by tryAll and its workers: a worker that outlives the budget still has it to write into.
struct race {
  Mutex mu;
  std::condition_variable_any cv;
  picked best GUARDED_BY(mu);
  size_t left GUARDED_BY(mu) = 0;
};

picked tryAll(const std::vector<std::string>& addresses, std::chrono::seconds budget) {
  auto r = std::make_shared<race>();
  {
    MutexLock lk(r->mu);
    r->left = addresses.size();
  }
  for (const auto& a : addresses) {
    task::Go("store-icon", [r, a] {
      auto p = fetchOne(a);
      if (p) p->score = iconScore(p->b, p->t);
      MutexLock lk(r->mu);
      // Equal scores: the last to finish wins.
      if (p && p->score >= r->best.score) r->best = std::move(*p);
      r->left--;
      r->cv.notify_all();
    });
  }
  MutexLock lk(r->mu);
  clock::WaitFor(r->cv, lk.Native(), budget, {}, [&]() REQUIRES(r->mu) { return r->left == 0; });
  return r->best;
}

Result<picked> fetchIcon(const std::string& page) {
  picked first = tryAll(candidates(page), kFaviconBudget);
  if (first.score >= kGoodEnough) return first;
  std::vector<std::string> links;
  if (auto g = iconGet(page, kBodyLimit)) links = htmlIconURLs(g->body, page);
  picked second = tryAll(links, kLinkBudget);
  picked& taken = second.score > first.score ? second : first;
  if (taken.score == 0 || taken.b.empty()) return Fail("官网没有可用的站点图标");
  return std::move(taken);
}

std::string extFor(std::string_view type) {
  if (type == "image/x-icon") return "ico";
  for (std::string_view e : {"svg", "webp", "gif"})
    if (type.find(e) != std::string_view::npos) return std::string(e);
  return "png";  // JPEG and other kinds too; the sniffer tells them apart when read back
}

// The frame IconFromPage and IconDirect share: the key's lock across lookup, fetch and store.
Result<winicon::Icon> cachedOrFetch(const std::string& key, const std::function<Result<picked>()>& fetch) {
  std::string stem = iconcache::Stem(key);
  auto mu = iconcache::Flight(key);
  std::lock_guard lk(*mu);
  if (auto hit = iconcache::Cached(stem)) return std::move(*hit);
  iconSem.acquire();
  auto p = fetch();
  iconSem.release();
  if (!p) return Fail(p.error());
  (void)fs::WriteFileAtomic(stem + extFor(p->t), p->b, 0644);
  return winicon::Icon{std::move(p->b), std::move(p->t)};
}

}  // namespace

Result<winicon::Icon> IconFromPage(const std::string& key, const std::string& page) {
  return cachedOrFetch(key, [&] { return fetchIcon(page); });
}

Result<winicon::Icon> IconDirect(const std::string& key, const std::string& image) {
  return cachedOrFetch(key, [&]() -> Result<picked> {
    auto p = fetchOne(image);
    if (!p) return Fail("图片抓不下来");
    return std::move(*p);
  });
}

Result<winicon::Icon> Icon(std::string_view id) {
  auto a = Find(id);
  if (!a) return Fail("清单里没有这款软件", Errc::kNotFound);
  return IconFromPage(a->id, a->official);
}

Result<winicon::Icon> PackageIcon(const std::string& pkg, const std::string& page, const std::string& avatar,
                                  const std::string& direct) {
  std::string key = PkgKey(pkg);
  if (!page.empty() && !PageIsBad(key)) {
    if (auto i = IconFromPage(key, page)) return i;
    MarkPageBad(key);  // the page is not asked again for this package
  }
  if (!avatar.empty())
    if (auto i = IconDirect(key + "-repo", avatar)) return i;
  if (!direct.empty())
    if (auto i = IconDirect(key, direct)) return i;
  return Fail("这个包没有图标来源", Errc::kNotFound);
}

void MarkPageBad(const std::string& key) { (void)fs::WriteFileAtomic(iconcache::Stem(key) + "nopage", "1", 0644); }

bool PageIsBad(const std::string& key) { return fs::Exists(iconcache::Stem(key) + "nopage"); }

std::string PkgKey(std::string_view pkg) {
  std::string k = "pkg-";
  for (char c : pkg) k += (c == '.' || c == '/' || c == '\\' || c == ':') ? '_' : c;
  return k;
}

}  // namespace veltrane::appstore

// The read side: search, the upgrade list and the installed set with their caches, and the icon
// sources of a package with their file cache.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "internal/winget/runner.h"
#include "internal/winget/state.h"
#include "internal/winget/winget.h"
#include "platform/exec.h"
#include "platform/fs.h"

namespace veltrane::winget {

namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;

constexpr auto kSearchLimit = 45s;
constexpr auto kUpgradeLimit = 90s;
constexpr auto kListLimit = 60s;
constexpr auto kListFresh = 90s;
constexpr auto kShowLimit = 40s;
constexpr size_t kWarmCount = 12;
constexpr int kWarmParallel = 3;
constexpr std::string_view kIconsFile = "winget-icons-src2.json";

// Upgrades, the installed set and the icon sources, each behind its own mutex.
struct Query {
  // upgMu and listMu stay held while winget runs, so callers who arrive meanwhile wait and can
  // then use the new result instead of starting a second child. homeMu is released during a
  // lookup.
  Mutex upgMu;
  std::vector<Upgrade> upgItems GUARDED_BY(upgMu);
  Time upgAt GUARDED_BY(upgMu);
  std::optional<Error> upgErr GUARDED_BY(upgMu);

  Mutex listMu;
  // Handed out by pointer: a refresh puts a new map here, so a caller goes on reading the one it
  // holds without the lock.
  std::shared_ptr<const InstalledMap> listMap GUARDED_BY(listMu);
  Time listAt GUARDED_BY(listMu);

  Mutex homeMu;
  std::map<std::string, homeRec> homeRecs GUARDED_BY(homeMu);
  bool homeLoad GUARDED_BY(homeMu) = false;
};
Query& q() {
  static Query s;
  return s;
}

void loadHomesLocked(Query& s) REQUIRES(s.homeMu) {
  if (s.homeLoad) return;
  // Set before the read, so a missing or unreadable file is tried once and not again on each
  // lookup; resetQueries clears it.
  s.homeLoad = true;
  auto b = fs::ReadFile(paths::Join(kIconsFile), 16u << 20);
  if (!b) return;
  auto v = json::Parse(*b);
  if (!v || !v->is_object() || v->empty()) return;
  std::map<std::string, homeRec> recs;
  for (auto it = v->begin(); it != v->end(); ++it) {
    homeRec r;
    auto one = json::Marshal(it.value());
    // A record that does not decode is left out alone; the others still load.
    if (!one || !json::Decode(*one, r)) continue;
    recs[it.key()] = r;
  }
  if (!recs.empty()) s.homeRecs = std::move(recs);
}

// Writes the whole map, so it must run after loadHomesLocked, or the entries already in the file
// would be lost. A failed write is ignored: the records remain in memory and go out with the next
// save.
void saveHomesLocked(Query& s) REQUIRES(s.homeMu) {
  json::Value obj = json::Value::object();
  for (auto& [id, r] : s.homeRecs) {
    auto one = json::Encode(r);
    if (!one) continue;
    auto v = json::Parse(*one);
    if (v) obj[id] = *v;
  }
  auto body = json::Marshal(obj);
  if (!body) return;
  std::string path = paths::Join(kIconsFile);
  (void)fs::MkdirAll(winpath::Dir(path), 0755);
  (void)fs::WriteFileAtomic(path, *body, 0644);
}

}  // namespace

bool Available() { return platform::exec::LookPath("winget").has_value(); }

Result<std::vector<Package>> Search(std::string_view query, int limit) {
  // Trimmed before both checks: "  git  " is searched as "git", and blanks in front do not hide a
  // leading dash.
  std::string t(text::TrimSpace(query));
  if (t.empty()) return Fail("关键词是空的", Errc::kInvalid);
  // The text goes after --query as one argument; one that starts like a switch could still be read
  // as one.
  if (t.starts_with("-")) return Fail("关键词不能以 - 开头", Errc::kInvalid);
  if (!Available()) return Fail(std::string(kNoWinget), Errc::kNotFound);
  auto r = detail::runWinget({"search", "--query", t, "--source", "winget", "--accept-source-agreements",
                              "--disable-interactivity"},
                             kSearchLimit);
  if (r.timedOut) return Fail("winget 搜索超时，检查一下网络", Errc::kTimeout);
  return parseSearch(r.out, limit);
}

Result<std::vector<Upgrade>> Upgrades() {
  if (!Available()) return Fail(std::string(kNoWinget), Errc::kNotFound);
  auto r = detail::runWinget({"upgrade"}, kUpgradeLimit);
  if (r.timedOut) return Fail("winget 检查更新超时，检查一下网络", Errc::kTimeout);
  return parseUpgrades(r.out);
}

UpgradeCheck CachedUpgrades(std::chrono::nanoseconds maxAge) {
  auto& s = q();
  MutexLock lk(s.upgMu);
  // With a maxAge of 15 minutes a check made 14 minutes ago is returned as stored and one made 16
  // minutes ago is run again. A zero upgAt means there is nothing to reuse.
  if (maxAge.count() > 0 && !s.upgAt.IsZero() && clock::Now().Sub(s.upgAt) < maxAge)
    return {s.upgItems, s.upgAt, s.upgErr};
  auto r = Upgrades();
  // Stamped after a failure as well, so a failing winget is not started again by every caller
  // within maxAge. upgItems is left alone then and goes out beside the error.
  s.upgAt = clock::Now();
  if (r) {
    s.upgItems = std::move(*r);
    s.upgErr.reset();
  } else {
    s.upgErr = r.error();
  }
  return {s.upgItems, s.upgAt, s.upgErr};
}

void InvalidateUpgrades() {
  auto& s = q();
  MutexLock lk(s.upgMu);
  // upgItems stays, so the last good list can still be returned if the next check fails.
  s.upgAt = Time();
  s.upgErr.reset();
}

std::shared_ptr<const InstalledMap> InstalledSet() {
  auto& s = q();
  MutexLock lk(s.listMu);
  if (s.listMap && !s.listAt.IsZero() && clock::Now().Sub(s.listAt) < kListFresh) return s.listMap;
  auto r = detail::runWinget({"list", "--accept-source-agreements", "--disable-interactivity"}, kListLimit);
  auto m = parseList(r.out);
  // An empty result does not replace the map or move listAt, so the earlier set stays in use and
  // the next call asks winget again.
  if (!m.empty()) {
    s.listMap = std::make_shared<const InstalledMap>(std::move(m));
    s.listAt = clock::Now();
  }
  // Before the first good read the caller gets an empty map, not a null pointer, and can search it
  // without a test.
  return s.listMap ? s.listMap : std::make_shared<const InstalledMap>();
}

void invalidateList() {
  auto& s = q();
  MutexLock lk(s.listMu);
  s.listAt = Time();
}

std::pair<bool, std::string> Installed(std::string_view id) {
  invalidateList();
  auto m = InstalledSet();
  // The keys are lower-cased, so "GIT.git" is found under "git.git".
  auto it = m->find(text::ToLower(id));
  if (it == m->end()) return {false, ""};
  return {true, it->second};
}

void Annotate(std::vector<Package>& list) {
  auto m = InstalledSet();
  for (auto& p : list) {
    auto it = m->find(text::ToLower(p.id));
    if (it == m->end()) continue;
    p.installed = true;
    p.installedVer = it->second;
  }
}

Result<IconSrc> IconSource(std::string_view id) {
  if (!validPkgID(id)) return Fail("包 ID 格式不对：" + std::string(id), Errc::kInvalid);
  auto& s = q();
  {
    // The lock covers only the cache lookup, because winget show may take up to 40 s. Two callers
    // that miss the same id can both run it; the later record replaces the earlier one.
    MutexLock lk(s.homeMu);
    loadHomesLocked(s);
    if (auto it = s.homeRecs.find(std::string(id)); it != s.homeRecs.end()) return srcFrom(it->second);
  }
  if (!Available()) return Fail("本机没有 winget", Errc::kNotFound);
  auto r = detail::runWinget({"show", "--id", std::string(id), "-e", "--accept-source-agreements",
                              "--disable-interactivity"},
                             kShowLimit);
  if (r.timedOut) return Fail("winget show 超时", Errc::kTimeout);
  homeRec rec = parseShow(r.out);
  MutexLock lk(s.homeMu);
  // A record with empty fields is stored too, so a package without links is not looked up again.
  // The key is the id as given, case included.
  s.homeRecs[std::string(id)] = rec;
  saveHomesLocked(s);
  return srcFrom(rec);
}

void WarmHomepages(const std::vector<Package>& list) {
  size_t n = std::min(list.size(), kWarmCount);
  struct Gate {
    Mutex mu;
    std::condition_variable cv;
    int running GUARDED_BY(mu) = 0;
  } gate;
  std::vector<std::thread> workers;
  for (size_t i = 0; i < n; ++i) {
    {
      MutexLock lk(gate.mu);
      gate.cv.wait(lk.Native(), [&]() REQUIRES(gate.mu) { return gate.running < kWarmParallel; });
      // Counted before the thread starts, so the loop cannot launch a fourth while a third is
      // still starting.
      gate.running++;
    }
    workers.emplace_back([&gate, id = list[i].id] {
      task::Guard("winget-warm", [&] { (void)IconSource(id); });
      MutexLock lk(gate.mu);
      gate.running--;
      gate.cv.notify_all();
    });
  }
  // The workers refer to gate, a local, so they must end before the return; the call therefore
  // lasts until the last lookup is done.
  for (auto& w : workers) w.join();
}

namespace detail {
void resetQueries() {
  auto& s = q();
  {
    MutexLock lk(s.upgMu);
    s.upgItems.clear();
    s.upgAt = Time();
    s.upgErr.reset();
  }
  {
    MutexLock lk(s.listMu);
    s.listMap.reset();
    s.listAt = Time();
  }
  // The three locks are taken one after another, never together. Clearing homeLoad makes the next
  // IconSource read the file again.
  MutexLock lk(s.homeMu);
  s.homeRecs.clear();
  s.homeLoad = false;
}
}  // namespace detail

}  // namespace veltrane::winget

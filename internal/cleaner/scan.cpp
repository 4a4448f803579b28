#include "internal/cleaner/scan.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/winpath.h"
#include "internal/cleaner/analyze.h"
#include "internal/cleaner/guardrail.h"
#include "internal/cleaner/scan_internal.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::cleaner {

namespace fs = platform::fs;

namespace {

constexpr size_t scanWorkers = 4;
constexpr uint64_t clockEvery = 2048;  // entries between two looks at the clock
constexpr std::chrono::milliseconds heavyBudget{1500};

bool hasWild(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Go's cleanGlobPath for Windows: the folder part of a split pattern without its trailing separator,
// except for a volume root, which keeps it.
std::string cleanGlobDir(std::string_view dir) {
  size_t vol = winpath::VolumeName(dir).size();
  if (dir.empty()) return ".";
  if (vol + 1 == dir.size() && winpath::IsSeparator(dir.back())) return std::string(dir);
  if (vol == dir.size() && dir.size() == 2) return std::string(dir) + ".";
  return std::string(dir.substr(0, dir.size() - 1));
}

// The names in dir that match the element pattern, joined to dir, in name order. The literal
// prefix may pass through a link as the system resolves it; a folder reached through a wildcard
// must be a real folder, so a link planted in a profile cannot steer a clean somewhere else.
bool globDir(const std::string& dir, std::string_view elem, bool literalDir, std::vector<std::string>& out) {
  auto info = literalDir ? fs::Stat(dir) : fs::Lstat(dir);
  if (!info || !info->IsDir()) return true;
  auto entries = fs::List(dir);
  if (!entries) return true;
  for (const fs::Info& e : *entries) {
    auto m = winpath::Match(elem, e.name);
    if (!m) return false;
    if (*m) out.push_back(winpath::Join(dir, e.name));
  }
  return true;
}

// Go's filepath.Glob: false for a malformed pattern.
bool glob(std::string_view pattern, std::vector<std::string>& out) {
  auto [dirPart, elem] = winpath::Split(pattern);
  std::string dir = cleanGlobDir(dirPart);
  size_t vol = winpath::VolumeName(dir).size();
  if (!hasWild(std::string_view(dir).substr(vol))) return globDir(dir, elem, true, out);
  if (dir == pattern) return false;
  std::vector<std::string> dirs;
  if (!glob(dir, dirs)) return false;
  for (const std::string& d : dirs) {
    if (!globDir(d, elem, false, out)) return false;
  }
  return true;
}

// Scan cache. scanWait exists while a scan runs; waiters hold it until it is closed.
struct Signal {
  bool closed = false;
};

struct ScanState {
  Mutex cacheMu;
  std::condition_variable cv;
  std::optional<std::vector<Item>> cachedAll GUARDED_BY(cacheMu);
  Time cachedAt GUARDED_BY(cacheMu);
  // Bumped by each invalidate: a scan that was measuring while a clean ended answers its callers
  // but is not reused, since it may list what the clean removed.
  uint64_t generation GUARDED_BY(cacheMu) = 0;
  uint64_t cachedGeneration GUARDED_BY(cacheMu) = 0;
  std::shared_ptr<Signal> scanWait GUARDED_BY(cacheMu);
  int waiters GUARDED_BY(cacheMu) = 0;
  std::function<void()> startHook GUARDED_BY(cacheMu);
};

ScanState& state() {
  static ScanState s;
  return s;
}

}  // namespace

std::vector<std::string> expand(const std::vector<std::string>& patterns) {
  std::vector<std::string> hits;
  for (const std::string& p : patterns) {
    if (p.empty()) continue;
    if (!hasWild(p)) {
      if (fs::Lstat(p)) hits.push_back(p);
      continue;
    }
    if (!winpath::Match(p, "")) continue;  // malformed somewhere, even past a mismatch
    std::vector<std::string> found;
    if (!glob(p, found)) continue;
    for (std::string& f : found) {
      if (fs::Lstat(f)) hits.push_back(std::move(f));
    }
  }
  return hits;
}

platform::place::Answer judgeRoot(std::string_view key, std::string_view p, const platform::place::Zones* zones) {
  namespace place = platform::place;
  if (key == "usertemp") {
    place::Answer a = place::AskTemp(p, zones);
    if (!a.allowed) log::Printf("[clean] 用户临时文件不清理：{}", a.reason);
    return a;
  }
  // A catalogue root may lie in the user's data folders (a browser's cache), as written.
  return place::Ask(p, place::Purpose::kCleanRoot,
                    {.allowInside = systemCaches(), .catalogue = {std::string(p)}, .zones = zones});
}

std::vector<std::string> recycleRoots() {
  std::vector<std::string> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
    std::string p = std::string(1, l) + R"(:\$Recycle.Bin)";
    auto info = fs::Lstat(p);
    if (info && info->IsDir()) out.push_back(std::move(p));
  }
  return out;
}

int64_t sizeOfDeadline(std::string_view path, Time deadline) {
  auto info = fs::Lstat(path);
  if (!info) return 0;
  if (!info->IsDir()) return info->size;
  int64_t sum = 0;
  uint64_t counted = 0;
  // Every entry counts towards a look at the clock: a tree of empty folders takes time too.
  (void)fs::Walk(path, [&](const std::string&, const fs::Info& e) {
    if (e.mount || e.foreign) return fs::WalkAction::kSkip;  // a clean never takes them
    if (!e.IsDir()) sum += e.size;
    if (++counted % clockEvery == 0 && clock::Now().After(deadline)) return fs::WalkAction::kStop;
    return fs::WalkAction::kContinue;
  });
  return sum;
}

std::pair<Item, bool> scanOne(Item item, Time deadline, const platform::place::Zones* zones) {
  int64_t total = 0;
  if (item.kind == "recyclebin") {
    item.hit = recycleRoots();
    if (item.hit.empty()) return {std::move(item), false};
    for (const std::string& r : item.hit) total += sizeOfDeadline(r, deadline);
    item.sizeMB = toMB(total);
    return {std::move(item), total >= kMiB};
  }
  item.hit.clear();
  for (std::string& h : expand(item.paths)) {
    if (judgeRoot(item.key, h, zones).allowed) item.hit.push_back(std::move(h));
  }
  if (item.hit.empty()) return {std::move(item), false};
  for (const std::string& h : item.hit) total += sizeOfDeadline(h, deadline);
  item.sizeMB = toMB(total);
  return {std::move(item), total >= kMiB || item.kind == "file"};
}

std::vector<Item> scanAll() {
  std::function<void()> hook;
  {
    MutexLock lk(state().cacheMu);
    hook = state().startHook;
  }
  if (hook) hook();
  std::vector<Item> items = buildItems();
  std::vector<char> listed(items.size(), 0);
  std::atomic<size_t> next{0};
  // One read of the protected places for the whole catalogue.
  const auto zones = platform::place::Zones::Read();
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < std::min(items.size(), scanWorkers); ++w) {
      workers.push_back(task::Spawn("cleaner-scan", [&](std::stop_token) {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
          auto [measured, ok] = scanOne(std::move(items[i]), clock::Now().Add(scanBudget), &zones);
          items[i] = std::move(measured);
          listed[i] = ok;
        }
      }));
    }
  }
  std::vector<Item> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (listed[i]) out.push_back(std::move(items[i]));
  }
  return out;
}

std::vector<Item> Scan() {
  ScanState& s = state();
  MutexLock lk(s.cacheMu);
  bool fresh = s.cachedAll && s.cachedGeneration == s.generation && clock::Now().Sub(s.cachedAt) < scanCacheTTL;
  if (fresh) return *s.cachedAll;
  if (auto wait = s.scanWait) {
    ++s.waiters;
    s.cv.wait(lk.Native(), [&] { return wait->closed; });
    --s.waiters;
    return s.cachedAll.value_or(std::vector<Item>{});
  }
  auto wait = std::make_shared<Signal>();
  s.scanWait = wait;
  const uint64_t generation = s.generation;
  lk.Unlock();
  std::vector<Item> result;
  // A throw would leave waiters blocked for ever; close the signal whatever happens.
  task::Guard("cleaner-scan", [&] { result = scanAll(); });
  lk.Lock();
  s.cachedAll = result;
  s.cachedAt = clock::Now();
  s.cachedGeneration = generation;
  wait->closed = true;
  s.scanWait.reset();
  s.cv.notify_all();
  return result;
}

void invalidate() {
  {
    ScanState& s = state();
    MutexLock lk(s.cacheMu);
    s.cachedAll.reset();
    s.generation++;
  }
  // After a clean the next analysis must measure again too.
  invalidateStream();
}

std::vector<Heavy> HeavyTargets() {
  std::vector<Heavy> rows = heavyRows();
  std::vector<char> present(rows.size(), 0);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < rows.size(); ++i) {
      tasks.push_back(task::Spawn("cleaner-heavy", [&, i](std::stop_token) {
        Time deadline = clock::Now().Add(heavyBudget);
        if (!fs::Lstat(rows[i].path)) return;
        rows[i].sizeMB = toMB(sizeOfDeadline(rows[i].path, deadline));
        present[i] = 1;
      }));
    }
  }
  std::vector<Heavy> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (present[i] && rows[i].sizeMB > 0) out.push_back(std::move(rows[i]));
  }
  return out;
}

ScopedScanStartHook::ScopedScanStartHook(std::function<void()> fn) {
  MutexLock lk(state().cacheMu);
  previous_ = std::exchange(state().startHook, std::move(fn));
}

ScopedScanStartHook::~ScopedScanStartHook() {
  MutexLock lk(state().cacheMu);
  state().startHook = std::move(previous_);
}

int scanWaitersForTest() {
  MutexLock lk(state().cacheMu);
  return state().waiters;
}

}  // namespace veltrane::cleaner

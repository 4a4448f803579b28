/*
 * Looks through two levels of the folder LOCALAPPDATA names and proposes folders with a telling
 * name and a size of at least 1 MiB. discoverCandidatesStream drives the walk, while Discovery
 * carries the limits and results and decides on each folder in tryPath. The second half is a store
 * guarded by a mutex. The walk does not fill it: a caller has to pass the result to
 * rememberDiscovered before rememberedDiscovered can answer.
 */
#include "internal/cleaner/discover.h"

#include <map>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/cleaner/scan.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::cleaner {

namespace fs = platform::fs;

bool hitCacheKeyword(std::string_view name) {
  std::string low = text::ToLower(name);
  for (std::string_view k : cacheKeywords) {
    if (low.find(k) != std::string::npos) return true;
  }
  return false;
}

namespace {

struct Discovery {
  const std::set<std::string>& covered;
  Time deadline;
  const std::function<void(const Candidate&)>& emit;
  std::vector<Candidate> found;
  std::set<std::string> seen;

  bool full() const { return found.size() >= maxDiscovered; }

  void tryPath(std::string_view p) {
    if (full()) return;
    std::string path = winpath::Clean(p);
    std::string key = text::ToLower(path);
    // These checks need no size walk, so a folder already listed or protected is turned down
    // before the costly part.
    if (seen.contains(key) || covered.contains(key) || isProtectedPath(path)) return;
    auto info = fs::Lstat(path);
    if (!info || !info->IsDir()) return;
    int64_t size = sizeOfDeadline(path, deadline);
    if (size < kMiB) return;
    seen.insert(key);
    Candidate c;
    // Numbered before the push, so the first find is disc-1 and rejected folders leave no gaps.
    c.id = "disc-" + std::to_string(found.size() + 1);
    c.name = winpath::Base(path);
    c.path = path;
    c.sizeMB = toMB(size);
    c.mtime = Time::FromSys(info->mtime).Local();
    c.kind = "dir";
    c.source = "discovered";
    c.hit = {path};
    c.volume = info->volume;
    c.fileIndex = info->fileIndex;
    found.push_back(c);
    if (emit) emit(found.back());
  }
};

}  // namespace

std::vector<Candidate> discoverCandidatesStream(const std::set<std::string>& covered, Time deadline,
                                                const std::function<void(const Candidate&)>& emit) {
  std::string root = platform::Getenv("LOCALAPPDATA");
  auto top = fs::List(root);
  if (!top) return {};
  Discovery d{covered, deadline, emit, {}, {}};
  for (const fs::Info& e : *top) {
    if (!e.IsDir()) continue;
    std::string dir = winpath::Join(root, e.name);
    if (hitCacheKeyword(e.name)) {
      d.tryPath(dir);
      // The children are not visited, even if tryPath refused the folder; for an accepted one
      // their bytes are already in its size.
      continue;
    }
    auto sub = fs::List(dir);
    if (!sub) continue;
    for (const fs::Info& s : *sub) {
      if (!s.IsDir() || !hitCacheKeyword(s.name)) continue;
      d.tryPath(winpath::Join(dir, s.name));
      if (d.full()) return std::move(d.found);
    }
  }
  return std::move(d.found);
}

namespace {

struct Remembered {
  Mutex mu;
  std::map<std::string, Candidate, std::less<>> found GUARDED_BY(mu);
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

}  // namespace

void rememberDiscovered(const std::vector<Candidate>& found) {
  std::map<std::string, Candidate, std::less<>> byID;
  for (const Candidate& c : found) byID[c.id] = c;
  // The map is built before locking, so the lock covers only the replacement.
  MutexLock lk(remembered().mu);
  remembered().found = std::move(byID);
}

std::optional<Candidate> rememberedDiscovered(std::string_view id) {
  MutexLock lk(remembered().mu);
  auto it = remembered().found.find(id);
  if (it == remembered().found.end()) return std::nullopt;
  // A copy, made while the lock is held, so a later replacement cannot affect the caller.
  return it->second;
}

}  // namespace veltrane::cleaner

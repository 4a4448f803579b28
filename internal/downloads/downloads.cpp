/*
 * Counts holds per cleaned path in one process-wide map behind a mutex: a Hold adds one when built
 * and takes one away when destroyed, and InUse copies out the paths still counted.
 */
#include "internal/downloads/downloads.h"

#include <mutex>

#include "base/mutex.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"

namespace veltrane::downloads {

namespace {

struct holds {
  Mutex mu;
  std::map<std::string, int> count GUARDED_BY(mu);
};
holds& st() {
  static holds h;
  return h;
}

}  // namespace

std::string Dir() { return paths::Join("downloads"); }

std::string Path(std::string_view name) { return paths::Join("downloads", name); }

Hold::Hold(std::string_view path) : path_(winpath::Clean(path)) {
  MutexLock lk(st().mu);
  ++st().count[path_];
}

Hold::~Hold() {
  MutexLock lk(st().mu);
  auto it = st().count.find(path_);
  // Two holds of one path count 2, 1, 0, and the entry goes at 0.
  if (it != st().count.end() && --it->second <= 0) st().count.erase(it);
}

std::map<std::string, bool> InUse() {
  MutexLock lk(st().mu);
  std::map<std::string, bool> out;
  for (const auto& [p, n] : st().count) out[p] = true;
  return out;
}

}  // namespace veltrane::downloads

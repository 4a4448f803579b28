#include "internal/downloads/downloads.h"

#include <mutex>

#include "base/winpath.h"
#include "internal/paths/paths.h"

namespace veltrane::downloads {

namespace {

struct holds {
  std::mutex mu;
  std::map<std::string, int> count;
};
holds& st() {
  static holds h;
  return h;
}

}  // namespace

std::string Dir() { return paths::Join("downloads"); }

std::string Path(std::string_view name) { return paths::Join("downloads", name); }

Hold::Hold(std::string_view path) : path_(winpath::Clean(path)) {
  std::lock_guard lk(st().mu);
  ++st().count[path_];
}

Hold::~Hold() {
  std::lock_guard lk(st().mu);
  auto it = st().count.find(path_);
  if (it != st().count.end() && --it->second <= 0) st().count.erase(it);
}

std::map<std::string, bool> InUse() {
  std::lock_guard lk(st().mu);
  std::map<std::string, bool> out;
  for (const auto& [p, n] : st().count) out[p] = true;
  return out;
}

}  // namespace veltrane::downloads

/*
 * Serves process lists and overviews from two process-wide snapshots, built on first use, so that
 * callers within one kSharedFor interval reuse a single computation.
 */
#include "internal/collector/collector.h"

#include <algorithm>

#include "base/snapshot.h"

namespace veltrane::collector {

namespace {

struct shared {
  // Every process, largest first: a route cuts its own count from it.
  SharedSnapshot<Result<std::vector<ProcInfo>>> procs{kSharedFor, [] { return TopProcesses(-1); }};
  SharedSnapshot<Overview> overview{kSharedFor, [] { return GetOverview(); }};
};

shared& sh() {
  static shared s;
  return s;
}

}  // namespace

Result<std::vector<ProcInfo>> SharedTopProcesses(int n) {
  auto all = sh().procs.Get();
  if (!*all) return Fail((*all).error());
  // A negative n keeps the whole list. With 50 processes, n = 7 keeps 7 and n = 80 keeps 50, so
  // the end iterator below never runs past the list.
  size_t keep = n < 0 ? (*all)->size() : std::min((*all)->size(), static_cast<size_t>(n));
  return std::vector<ProcInfo>((*all)->begin(), (*all)->begin() + static_cast<std::ptrdiff_t>(keep));
}

Overview SharedOverview() { return *sh().overview.Get(); }

void ResetSharedForTest() {
  sh().procs.Reset();
  sh().overview.Reset();
}

uint64_t SharedWalksForTest() { return sh().procs.Computed() + sh().overview.Computed(); }

}  // namespace veltrane::collector

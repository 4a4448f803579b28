// Test seams of the scan cache.
#pragma once

#include <functional>

namespace veltrane::cleaner {

// Called at the start of every catalogue measurement, for the life of the object.
class ScopedScanStartHook {
 public:
  explicit ScopedScanStartHook(std::function<void()> fn);
  ~ScopedScanStartHook();
  ScopedScanStartHook(const ScopedScanStartHook&) = delete;
  ScopedScanStartHook& operator=(const ScopedScanStartHook&) = delete;

 private:
  std::function<void()> previous_;
};
// Callers of Scan now waiting for a running scan.
int scanWaitersForTest();

}  // namespace veltrane::cleaner

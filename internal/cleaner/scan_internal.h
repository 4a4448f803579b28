// Test seams of the scan cache.
#pragma once

#include <functional>

namespace veltrane::cleaner {

// Called at the start of every catalogue measurement (nullptr: none).
void setScanStartHookForTest(std::function<void()> fn);
// Callers of Scan now waiting for a running scan.
int scanWaitersForTest();

}  // namespace veltrane::cleaner

// Waiting in a test for something another thread or process makes true:
//
//   ASSERT_TRUE(testing::WaitUntil([&] { return done; }, 10s)) << "the scan never ended";
//
// Header-only, so the tests below the test support library (base) can use it too. The budget is
// real time (steady clock), whatever fake clock the test installed; make it generous, since it
// is only reached when the condition never comes, and a sanitizer build on a busy machine is slow.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veltrane::testing {

// Polls cond every step until it holds or the budget has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds budget,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace veltrane::testing

// The clean started by hand: one at a time, on a task of its own.
#include <atomic>

#include <fmt/format.h>

#include "base/task.h"
#include "internal/actlog/actlog.h"
#include "internal/autoclean/autoclean.h"

namespace veltrane::autoclean {

namespace {

// 1 while a manual run is going; changed only by compare-and-swap and exchange.
std::atomic<int32_t> manualBusy{0};

std::function<std::pair<int64_t, double>()>& runFn() {
  static std::function<std::pair<int64_t, double>()> fn = RunOnce;
  return fn;
}

}  // namespace

Status StartManualRun() {
  int32_t idle = 0;
  if (!manualBusy.compare_exchange_strong(idle, 1)) return Fail("正在清理，稍等", Errc::kExists);
  auto fn = runFn();
  task::Go("autoclean-run", [fn] {
    // Cleared on every way out, a throw included, or no manual run would ever start again.
    struct release {
      ~release() { manualBusy.exchange(0); }
    } r;
    auto [count, freed] = fn();
    actlog::Add("清理", fmt::format("手动触发清理，{} 项 {:.1f} MB", count, freed));
  });
  return {};
}

namespace detail {
void SetManualRunForTest(std::function<std::pair<int64_t, double>()> fn) {
  runFn() = fn ? std::move(fn) : RunOnce;
}
bool ManualRunBusy() { return manualBusy.load() != 0; }
}  // namespace detail

}  // namespace veltrane::autoclean

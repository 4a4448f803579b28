// The scheduled auto-clean: its state, switching the daily task, and a run started by hand.
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/routes.h"
#include "base/json_record.h"
#include "base/task.h"
#include "internal/actlog/actlog.h"
#include "internal/autoclean/autoclean.h"

namespace veltrane::app {

namespace {

struct autocleanSetBody {
  bool enabled = false;
  std::string time;
};
VELTRANE_JSON_DECLARE(autocleanSetBody);
VELTRANE_JSON(autocleanSetBody, enabled, time)

// 1 while a run started here is going; changed only by compare-and-swap and exchange.
std::atomic<int32_t> autoCleanBusy{0};

std::function<std::pair<int64_t, double>()>& runOnceFn() {
  static std::function<std::pair<int64_t, double>()> fn = autoclean::RunOnce;
  return fn;
}

}  // namespace

namespace detail {
void SetAutoCleanRunForTest(std::function<std::pair<int64_t, double>()> fn) {
  runOnceFn() = fn ? std::move(fn) : autoclean::RunOnce;
}
bool AutoCleanBusy() { return autoCleanBusy.load() != 0; }
}  // namespace detail

void handleAutocleanState(const Request&, Reply& w) { jsonResp(w, 200, autoclean::GetState()); }

void handleAutocleanSet(const Request& r, Reply& w) {
  autocleanSetBody b;
  if (auto st = json::Decode(r.body, b); !st) {
    errorResp(w, 400, "bad json: " + st.error().text());
    return;
  }
  Status st = b.enabled ? autoclean::Enable(b.time) : autoclean::Disable();
  if (!st) {
    errorResp(w, 500, st.error().text());
    return;
  }
  // The time as the page sent it; the task and its log line carry the normalised one.
  actlog::Add("清理", b.enabled ? "开启定时清理，每天 " + b.time : "关闭定时清理");
  jsonResp(w, 200, autoclean::GetState());
}

void handleAutocleanRun(const Request&, Reply& w) {
  int32_t idle = 0;
  if (!autoCleanBusy.compare_exchange_strong(idle, 1)) {
    errorResp(w, 409, "正在清理，稍等");
    return;
  }
  auto fn = runOnceFn();
  task::Go("autoclean-run", [fn] {
    // Cleared on every way out, a throw included, or no manual run would ever start again.
    struct release {
      ~release() { autoCleanBusy.exchange(0); }
    } r;
    auto [count, freed] = fn();
    actlog::Add("清理", fmt::format("手动触发清理，{} 项 {:.1f} MB", count, freed));
  });
  jsonResp(w, 200, json::Object({{"msg", "开始清理，结果会写进记录"}}));
}

}  // namespace veltrane::app

// The shell's own routes: quitting and the operation log.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/routes.h"
#include "app/server.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "internal/actlog/actlog.h"

namespace veltrane::app {

namespace {

Mutex quitMu;
std::function<void()> quitHook GUARDED_BY(quitMu);

// Nothing is waited for: a clean or a scan in progress simply ends with the process.
void exitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void SetQuitHook(std::function<void()> fn) {
  MutexLock lk(quitMu);
  quitHook = std::move(fn);
}

void handleQuit(const Request&, Reply& w) {
  jsonResp(w, 200, json::Value::object({{"message", "正在退出"}}));
  task::Go("quit", [] {
    // Long enough for the reply to reach the page.
    clock::Sleep(std::chrono::milliseconds(150));
    std::function<void()> fn;
    {
      MutexLock lk(quitMu);
      fn = quitHook;
    }
    if (fn) {
      fn();
    } else {
      exitNow();
    }
  });
}

void handleToolsLogs(const Request& r, Reply& w) {
  auto n = r.Query("n");
  jsonResp(w, 200, actlog::Logs(actlog::ParseCount(n.value_or(""), n.has_value())));
}

}  // namespace veltrane::app

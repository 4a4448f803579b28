/*
 * Runs one child process to its end or to a time limit. A second thread blocks in Wait while the
 * caller waits on the program's clock for the done flag. At the limit the caller kills the child,
 * so that Wait can return, and then joins the thread. Only after that join is the result read,
 * which is why it needs no lock there.
 */
#include "internal/winget/runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "internal/executil/executil.h"

namespace veltrane::winget::detail {

namespace ex = platform::exec;

RunOut runTool(std::string program, std::vector<std::string> args, std::chrono::nanoseconds limit, bool joined,
               ex::OutputFn onOutput) {
  ex::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.combineOutput = joined;
  executil::Hidden(cmd);
  RunOut r;
  auto p = ex::Start(cmd, std::move(onOutput));
  if (!p) {
    r.startErr = p.error();
    return r;
  }
  auto proc = std::make_shared<ex::Process>(std::move(*p));
  struct Waiter {
    Mutex mu;
    std::condition_variable_any cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<Result<ex::Output>> res;  // read after the join
  };
  auto w = std::make_shared<Waiter>();
  std::thread th([proc, w] {
    auto res = proc->Wait();
    MutexLock lk(w->mu);
    w->res = std::move(res);
    w->done = true;
    w->cv.notify_all();
  });
  bool finished;
  {
    MutexLock lk(w->mu);
    finished = clock::WaitFor(w->cv, lk.Native(), limit, {}, [&]() REQUIRES(w->mu) { return w->done; });
  }
  if (!finished) {
    r.timedOut = true;
    proc->Kill();
  }
  th.join();
  auto& res = *w->res;
  if (!res) {
    r.waitErr = res.error();
    return r;
  }
  r.out = std::move(res->out);
  // After the limit the code is 1, whatever the killed child reported; the text gathered until
  // then is still returned.
  r.exitCode = r.timedOut ? 1 : res->exitCode;
  r.timedOut = r.timedOut || res->timedOut;
  return r;
}

}  // namespace veltrane::winget::detail

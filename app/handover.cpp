// The hand-over to a copy that already runs: ask it to show its window.
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app/server.h"

namespace veltrane::app {

bool ActivateExisting(std::string_view addr, std::chrono::milliseconds limit) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  auto p = addr.substr(colon + 1);
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc()) return false;
  httplib::Client cli(std::string(addr.substr(0, colon)), port);
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(limit);
  cli.set_connection_timeout(secs);
  cli.set_read_timeout(secs);
  cli.set_write_timeout(secs);
  // The time-outs above bound each step; this bounds the whole exchange.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return done; })) cli.stop();
  });
  auto res = cli.Post("/api/win/show", "", "application/json");
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  return res && res->status == 200;
}

}  // namespace veltrane::app

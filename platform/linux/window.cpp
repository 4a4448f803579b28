// The default-browser opener. The browser is a host program, so it is found on the host PATH, not
// on the machine profile's Windows search path.
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "platform/window.h"

extern char** environ;

namespace veltrane::platform::window {

namespace {
std::mutex openMu;
std::function<void(const std::string&)> openHook;
}  // namespace

void SetOpenHook(std::function<void(const std::string& url)> hook) {
  std::lock_guard lk(openMu);
  openHook = std::move(hook);
}

void OpenURL(const std::string& url) {
  {
    std::lock_guard lk(openMu);
    if (openHook) {
      openHook(url);
      return;
    }
  }
  // The url is one argument of its own: never a shell string.
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reaped on a thread of its own so no zombie stays behind; nobody waits for the browser.
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
}

}  // namespace veltrane::platform::window

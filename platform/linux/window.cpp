// The default-browser opener: the desktop's opener, as for any other URL.
#include <mutex>

#include "platform/shell.h"
#include "platform/window.h"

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
  (void)shell::DesktopOpen(url);
}

}  // namespace veltrane::platform::window

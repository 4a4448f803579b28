// The default-browser opener: the desktop's opener, as for any other URL.
#include "platform/shell.h"
#include "platform/window.h"

namespace veltrane::platform::window {

namespace {
Seam<OpenFn> openHook;
}  // namespace

ScopedOpenHook::ScopedOpenHook(OpenFn hook) : Scoped(openHook, std::move(hook)) {}

void OpenURL(const std::string& url) {
  if (OpenFn hook = openHook.Get()) {
    hook(url);
    return;
  }
  (void)shell::DesktopOpen(url);
}

}  // namespace veltrane::platform::window

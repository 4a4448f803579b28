// The native main window: a frameless top-level window whose client area is the browser control,
// and its notification-area icon. Window is the seam the tray functions act through, so tests drive
// them with a fake; the real one (GTK and WebKitGTK, built only where those libraries exist) lives
// in platform/gtk/. Every Window method may be called from any thread: the real one hands the call
// to the UI thread and waits for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/seam.h"

namespace veltrane::platform::window {

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Window {
  virtual ~Window() = default;
  // Hides the window; a hidden window keeps its place and size.
  virtual void Hide() = 0;
  // Shows the window (maximised when asked) and brings it to the front.
  virtual void Show(bool maximized) = 0;
  virtual bool IsMaximized() = 0;
  virtual void Maximize() = 0;
  virtual void Restore() = 0;
  // The outer rectangle on the screen; nullopt when it cannot be read.
  virtual std::optional<Rect> Bounds() = 0;
  // Moves without resizing, reordering or activating.
  virtual void Move(int x, int y) = 0;
  // The pointer on the screen; nullopt when it cannot be read.
  virtual std::optional<Point> Cursor() = 0;
  // Whether the left mouse button is held right now.
  virtual bool LeftButtonDown() = 0;
  virtual void GrabPointer() = 0;
  virtual void ReleasePointer() = 0;
};

struct Options {
  std::string title;
  std::string url;
  int width = 1120;
  int height = 800;
  // Host folders of the browser control: its profile and its disk cache.
  std::string dataDir;
  std::string cacheDir;
  std::string trayTip;
  // The smallest size for a display scale (1.0 at 96 DPI).
  std::function<Point(double scale)> minSize;
  // Called on the UI thread.
  std::function<void(Window&)> onReady;          // the window exists, before it is shown
  std::function<void(bool added)> onTray;        // the icon was offered to the tray host
  std::function<void()> onCloseRequest;          // the window manager asked to close
  std::function<void()> onTrayOpen;              // the icon's "open" item or activation
  std::function<void()> onTrayQuit;              // the icon's "quit" item
};

// Opens the window and runs its loop on the calling thread until the window is destroyed. Fails at
// once, with nothing shown, when there is no display or the browser control cannot start.
using Runner = std::function<Status(const Options&)>;

// Opens url in the user's default browser without waiting (xdg-open); a failure to start is
// ignored. Tests replace the opener with a ScopedOpenHook.
void OpenURL(const std::string& url);
using OpenFn = std::function<void(const std::string& url)>;
class ScopedOpenHook : public Seam<OpenFn>::Scoped {
 public:
  explicit ScopedOpenHook(OpenFn hook);
};

}  // namespace veltrane::platform::window

namespace veltrane::platform::window {

// The GTK window (builds with VELTRANE_WINDOW only). RunGtk is a Runner; StopGtk, from any thread,
// destroys the window so that RunGtk returns; nothing when none runs.
Status RunGtk(const Options& opt);
void StopGtk();

}  // namespace veltrane::platform::window

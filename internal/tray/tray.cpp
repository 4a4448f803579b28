/*
 * Keeps one window pointer, the drag zone and two flags in a process-wide state, and turns the
 * page's and the icon's requests into calls on that window. Attach supplies the window, and calls
 * made without one do nothing. A drag runs in its own task, which follows the pointer until the
 * left button is released.
 */
#include "internal/tray/tray.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/task.h"

namespace veltrane::tray {

std::string Tip = "Qarvel电脑管家 · 双击打开";

namespace {

// The routes run on server tasks while the window's loop reads the zone: everything shared is atomic.
struct state {
  std::atomic<platform::window::Window*> win{nullptr};
  // The zone is replaced as a whole, so a reader never sees the height of one setting with the
  // width of another.
  std::atomic<std::shared_ptr<const dragZone>> zone{std::make_shared<const dragZone>()};
  std::atomic<int> dragging{0};
  std::atomic<bool> zoomedInTray{false};
};

state& st() {
  static state s;
  return s;
}

void dragTask(platform::window::Window* w) {
  auto start = w->Cursor();
  auto rect = w->Bounds();
  if (start && rect) {
    if (w->IsMaximized()) {
      // The restored window comes under the cursor, which keeps its place at the middle of the bar.
      w->Restore();
      if (auto r = w->Bounds(); r && r->width > 0) {
        int wantX = start->x - r->width / 2;
        // With the cursor at (700, 10) and a restored width of 1120 this asks for (140, -14). If
        // the screen holds the top at 0, start.y becomes 24, and a pointer at y 60 then puts the
        // top at 36 without a jump.
        int wantY = start->y - 24;
        w->Move(wantX, wantY);
        if (auto got = w->Bounds()) {
          start->x += got->x - wantX;
          start->y += got->y - wantY;
        }
      }
      rect = w->Bounds();
    }
    if (rect) {
      w->GrabPointer();
      platform::window::Point base{rect->x, rect->y};
      // Polled rather than driven by events: the browser control, not the window, gets the mouse.
      while (w->LeftButtonDown()) {
        if (auto c = w->Cursor()) w->Move(base.x + c->x - start->x, base.y + c->y - start->y);
        clock::Sleep(std::chrono::milliseconds(8));
      }
      w->ReleasePointer();
    }
  }
  // Reached on each path, also without a cursor or bounds; otherwise no further drag could start.
  st().dragging.store(0);
}

}  // namespace

double ScaleForDpi(int dpi) { return dpi < 96 ? 1.0 : dpi / 96.0; }

platform::window::Point MinTrackSize(double scale) {
  if (!(scale >= 1.0)) scale = 1.0;
  return {static_cast<int>(minTrackWidth * scale), static_cast<int>(minTrackHeight * scale)};
}

bool InCaption(int x, int y, double scale) {
  auto z = st().zone.load();
  if (!z || z->BarH <= 0) return false;
  // Written as a negation so that NaN becomes 1.0 too.
  if (!(scale >= 1.0)) scale = 1.0;
  return y >= 0 && y < z->BarH * scale && x < z->NoDragLeft * scale;
}

void Attach(platform::window::Window* w) { st().win.store(w); }
bool Attached() { return st().win.load() != nullptr; }

void HideToTray() {
  auto* w = st().win.load();
  if (!w) return;
  st().zoomedInTray.store(w->IsMaximized());
  w->Hide();
}

void ShowFromTray() {
  auto* w = st().win.load();
  if (!w) return;
  w->Show(st().zoomedInTray.load());
}

bool ToggleMaximize() {
  auto* w = st().win.load();
  if (!w) return false;
  if (w->IsMaximized()) {
    w->Restore();
    return false;
  }
  w->Maximize();
  return true;
}

bool IsMaximized() {
  auto* w = st().win.load();
  return w && w->IsMaximized();
}

void SetDragZone(int barH, int noDragLeft) {
  dragZone z;
  if (barH > 0) z.BarH = barH;
  if (noDragLeft > 0) z.NoDragLeft = noDragLeft;
  st().zone.store(std::make_shared<const dragZone>(z));
}

dragZone Zone() { return *st().zone.load(); }

void StartDrag() {
  auto* w = st().win.load();
  if (!w) return;
  int idle = 0;
  // Claiming the flag before the task starts means two quick calls cannot both start one.
  if (!st().dragging.compare_exchange_strong(idle, 1)) return;
  task::Go("window drag", [w] { dragTask(w); });
}

bool Dragging() { return st().dragging.load() != 0; }

}  // namespace veltrane::tray

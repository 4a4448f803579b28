// The main window's behaviour as the page and the tray icon see it: hiding to the icon and back,
// maximising, the drag zone of the page's window bar and the drag itself. One window per process;
// every function does nothing while no window is attached, so the window routes always answer.
#pragma once

#include "platform/window.h"

namespace veltrane::tray {

inline constexpr int minTrackWidth = 920;
inline constexpr int minTrackHeight = 640;

struct dragZone {
  int BarH = 48;
  int NoDragLeft = 820;
};

// The icon's tip; set before the icon is added.
extern std::string Tip;

// Display scale from a DPI: DPI / 96, never below 1 (also for an unreadable DPI, 0).
double ScaleForDpi(int dpi);

// The smallest window size at a display scale, each side cut toward zero.
platform::window::Point MinTrackSize(double scale);

// Whether a client point lies in the page's caption band (and left of its buttons).
bool InCaption(int x, int y, double scale);

// The window the functions below act on; nullptr detaches.
void Attach(platform::window::Window* w);
bool Attached();

void HideToTray();
void ShowFromTray();
// Restores a maximised window (false) or maximises it (true); false without a window.
bool ToggleMaximize();
bool IsMaximized();

// A value of 0 or less takes the default (48 and 820).
void SetDragZone(int barH, int noDragLeft);
dragZone Zone();

// Starts the drag task unless one runs; returns at once.
void StartDrag();
// Whether a drag task runs.
bool Dragging();

}  // namespace veltrane::tray

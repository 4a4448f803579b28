// The desktop's top-level windows, as the window functions of the Windows user interface show
// them: enumeration, visibility, style, text, class, rectangle, owner, foreground, and posting
// the close message. Source is the seam: tests install a fake. Without a display the list is
// empty and every query fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform::desktop {

using Handle = uint64_t;

// Window style bits, in the Windows layout.
inline constexpr uint64_t kStyleVisible = 0x10000000;
inline constexpr uint64_t kStyleCaption = 0x00C00000;
inline constexpr uint64_t kStylePopup = 0x80000000;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct Source {
  virtual ~Source() = default;
  // Every top-level window, topmost first; empty when none can be read.
  virtual std::vector<Handle> TopLevel() = 0;
  virtual bool Visible(Handle h) = 0;
  virtual bool Iconic(Handle h) = 0;
  // The style bits above; 0 when unread.
  virtual uint64_t Style(Handle h) = 0;
  // The window text in UTF-16 units; nullopt when unread.
  virtual std::optional<std::u16string> Title(Handle h) = 0;
  // The class name as the system reports it; nullopt when unread.
  virtual std::optional<std::string> Class(Handle h) = 0;
  virtual std::optional<Rect> Bounds(Handle h) = 0;
  // The owner's executable as a Windows path, from the process table; nullopt when the owner is
  // unknown or cannot be opened.
  virtual std::optional<std::string> OwnerPath(Handle h) = 0;
  // Whether the owner is one of the user's own processes (real and effective uid those this
  // program runs for); false when the owner is unknown. Another user's window on the same display
  // is never acted on.
  virtual bool OwnedByUser(Handle h) = 0;
  // The foreground window; 0 when none.
  virtual Handle Foreground() = 0;
  virtual bool Exists(Handle h) = 0;
  // Asks the window to close, as its close button does; whether it then closes is not known.
  // False when the message was not sent: the owner is unknown, another user's, or the fence
  // refuses it.
  virtual bool PostClose(Handle h) = 0;
};

// The process's source: the installed one, else the system's.
Source& Current();

// The system's source, set once by start-up before any task starts; unset, the desktop is empty.
void SetSystem(Source* s);

// Tests: s answers every query until Install(nullptr).
void Install(Source* s);

// The windows of the X11 display named display (builds with VELTRANE_X11 only). It connects at
// the first query, and again after the server went away; with an empty name the desktop is empty.
// Call it before the process makes any other Xlib call (before the window starts).
std::unique_ptr<Source> X11(std::string display);

}  // namespace veltrane::platform::desktop

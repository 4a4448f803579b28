// The desktop's top-level windows on an X11 display, through Xlib. The window manager's client
// list and the root's own children are the top-level windows; EWMH and ICCCM properties give the
// text, class, owner and state; an override-redirect window, or one that asks the window manager
// for no decorations, is a frameless pop-up; the close message is WM_DELETE_WINDOW. A window that
// names no pid (Xt's never do) is owned by the client the X-Resource extension names. One connection
// per source, opened at the first query and again after the server went away; the source's lock
// serialises every request on it.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/fence.h"
#include "platform/proc.h"
#include "platform/proc_guard.h"
#include "platform/x11/ctext.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#undef Status
#undef Bool

namespace veltrane::platform::desktop {

namespace {

// Xlib reports a failed request to one handler for the whole process, and its default handler
// ends the process. A window may go between two requests, so errors on our connections are
// expected: they are dropped here and show as the request's failure. Other connections (the
// main window's) keep the handler they had.
Mutex trapMu;
std::set<Display*> ours GUARDED_BY(trapMu);
XErrorHandler before = nullptr;

int onError(Display* d, XErrorEvent* e) {
  {
    MutexLock lk(trapMu);
    if (ours.count(d)) return 0;
  }
  return before ? before(d, e) : 0;
}

void trap(Display* d) {
  static std::once_flag once;
  std::call_once(once, [] { before = XSetErrorHandler(onError); });
  MutexLock lk(trapMu);
  ours.insert(d);
}

// A lost connection must not end the process either: the next query connects again.
void onLost(Display*, void* dead) { *static_cast<bool*>(dead) = true; }

enum atom { clientList, activeWindow, wmName, utf8, compoundText, wmPid, wmState, motifHints, protocols, deleteWindow, clientMachine, count };
constexpr const char* atomNames[count] = {"_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",
                                          "UTF8_STRING", "COMPOUND_TEXT", "_NET_WM_PID", "WM_STATE",
                                          "_MOTIF_WM_HINTS", "WM_PROTOCOLS", "WM_DELETE_WINDOW",
                                          "WM_CLIENT_MACHINE"};
constexpr long kIconicState = 3;
constexpr unsigned long kMotifDecorations = 1ul << 1;
// Enough for any title the scan keeps (it drops those over 300 UTF-16 units).
constexpr long kMaxTextLongs = 4096;

// The class Windows gives the same program's windows, for the browsers the X class names: every
// Chromium window is a Chrome_WidgetWin_1 there, every Firefox one a MozillaWindowClass.
std::string windowsClass(std::string cls) {
  constexpr std::string_view chromium[] = {"chromium", "google-chrome", "microsoft-edge", "brave-browser", "vivaldi", "opera"};
  constexpr std::string_view firefox[] = {"firefox", "librewolf", "waterfox", "thunderbird"};
  // The name alone or with its channel ("Google-chrome-beta", "firefox-esr").
  auto named = [&](const auto& names) {
    return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) {
      return text::HasPrefixFold(cls, n) && (cls.size() == n.size() || cls[n.size()] == '-');
    });
  };
  if (named(chromium)) return "Chrome_WidgetWin_1";
  if (named(firefox)) return "MozillaWindowClass";
  return cls;
}

// The format-8 items of a property, and its type; nullopt when the property is absent or unread.
struct bytesProp {
  Atom type = 0;
  std::string bytes;
};

class x11Desktop final : public Source {
 public:
  // Connected before the window opens its own: a first XOpenDisplay made while GTK holds its server
  // grab waits on the grab with Xlib's lock held, and GTK then waits on that lock for ever.
  explicit x11Desktop(std::string display) : name_(std::move(display)) {
    MutexLock lk(mu_);
    (void)connect();
  }
  ~x11Desktop() override {
    if (!dpy_ || dead_) return;
    XCloseDisplay(dpy_);
    MutexLock lk(trapMu);
    ours.erase(dpy_);
  }

  std::vector<Handle> TopLevel() override {
    MutexLock lk(mu_);
    if (!connect()) return {};
    std::vector<Handle> out;
    for (unsigned long w : words(root_, atoms_[clientList], 1 << 16)) out.push_back(w);
    // Override-redirect windows never reach the client list, and without a window manager there is
    // no list at all: the root's children, topmost first, fill in.
    Window rootOut, parent, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, root_, &rootOut, &parent, &kids, &n)) {
      for (unsigned int i = n; i-- > 0;) {
        if (std::find(out.begin(), out.end(), kids[i]) == out.end()) out.push_back(kids[i]);
      }
      XFree(kids);
    }
    return out;
  }

  bool Visible(Handle h) override {
    MutexLock lk(mu_);
    XWindowAttributes a;
    return attributes(h, a) && a.map_state == IsViewable;
  }

  bool Iconic(Handle h) override {
    MutexLock lk(mu_);
    if (!connect()) return false;
    auto state = words(h, atoms_[wmState], 1);
    return !state.empty() && long(state[0]) == kIconicState;
  }

  uint64_t Style(Handle h) override {
    MutexLock lk(mu_);
    XWindowAttributes a;
    if (!attributes(h, a)) return 0;
    uint64_t style = a.map_state == IsViewable ? kStyleVisible : 0;
    // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
    auto motif = words(h, atoms_[motifHints], 5);
    bool undecorated = motif.size() >= 3 && (motif[0] & kMotifDecorations) && motif[2] == 0;
    return style | (a.override_redirect || undecorated ? kStylePopup : kStyleCaption);
  }

  std::optional<std::u16string> Title(Handle h) override {
    MutexLock lk(mu_);
    if (!connect()) return std::nullopt;
    if (auto p = bytes(h, atoms_[wmName], kMaxTextLongs); p && p->type == atoms_[utf8]) return text::ToUTF16(p->bytes);
    auto p = bytes(h, XA_WM_NAME, kMaxTextLongs);
    if (!p) return exists(h) ? std::optional(std::u16string()) : std::nullopt;
    if (p->type == atoms_[utf8]) return text::ToUTF16(p->bytes);
    if (p->type == atoms_[compoundText]) return text::ToUTF16(x11::FromCompoundText(p->bytes));
    if (p->type != XA_STRING) return std::nullopt;
    std::u16string latin1;
    for (unsigned char c : p->bytes) latin1 += char16_t(c);
    return latin1;
  }

  std::optional<std::string> Class(Handle h) override {
    MutexLock lk(mu_);
    if (!connect()) return std::nullopt;
    // WM_CLASS is the instance and the class name, each ended by a NUL. A window without one has
    // an empty class, like any other it is still scored.
    auto p = bytes(h, XA_WM_CLASS, 256);
    if (!p) return exists(h) ? std::optional(std::string()) : std::nullopt;
    size_t end = p->bytes.find('\0');
    if (end == std::string::npos) return std::string();
    std::string cls = p->bytes.substr(end + 1);
    return windowsClass(cls.substr(0, cls.find('\0')));
  }

  std::optional<Rect> Bounds(Handle h) override {
    MutexLock lk(mu_);
    XWindowAttributes a;
    if (!attributes(h, a)) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(dpy_, h, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return Rect{x, y, x + a.width, y + a.height};
  }

  std::optional<std::string> OwnerPath(Handle h) override {
    MutexLock lk(mu_);
    int32_t pid = owner(h);
    if (pid <= 0) return std::nullopt;
    auto p = proc::Get(pid, proc::kImage);
    if (!p || p->image.empty()) return std::nullopt;
    return p->image;
  }

  bool OwnedByUser(Handle h) override {
    MutexLock lk(mu_);
    return ownedByUser(owner(h));
  }

  Handle Foreground() override {
    MutexLock lk(mu_);
    if (!connect()) return 0;
    auto w = words(root_, atoms_[activeWindow], 1);
    return w.empty() ? 0 : w[0];
  }

  bool Exists(Handle h) override {
    MutexLock lk(mu_);
    return connect() && exists(h);
  }

  bool PostClose(Handle h) override {
    MutexLock lk(mu_);
    int32_t pid = owner(h);
    if (pid <= 0 || !ownedByUser(pid) || !fence::CheckProcess(pid)) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = h;
    ev.xclient.message_type = atoms_[protocols];
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(atoms_[deleteWindow]);
    ev.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(dpy_, h, False, NoEventMask, &ev) != 0;
    XSync(dpy_, False);
    return sent && !dead_;
  }

 private:
  bool connect() REQUIRES(mu_) {
    if (dpy_ && !dead_) return true;
    // A connection that was lost is left as it is: closing it would write to the dead socket.
    dpy_ = nullptr;
    dead_ = false;
    if (name_.empty()) return false;
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return false;
    trap(d);
    XSetIOErrorExitHandler(d, onLost, &dead_);
    XInternAtoms(d, const_cast<char**>(atomNames), count, False, atoms_);
    dpy_ = d;
    root_ = DefaultRootWindow(d);
    serverPids_ = serverSeesOurPid();
    return true;
  }

  // Whether the server's pids are this machine's: it must name this process as the owner of our
  // own connection (a remote server, or one in another pid namespace, does not).
  bool serverSeesOurPid() REQUIRES(mu_) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XResQueryExtension(dpy_, &ev, &err) || !XResQueryVersion(dpy_, &major, &minor)) return false;
    if (major < 1 || (major == 1 && minor < 2)) return false;
    return clientPid(XAllocID(dpy_)) == getpid();
  }

  // The pid of the client that made the resource id, as the server knows it; 0 when unknown.
  int32_t clientPid(XID id) REQUIRES(mu_) {
    XResClientIdSpec spec{id, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy_, 1, &spec, &n, &ids) != Success || dead_) return 0;
    int32_t pid = 0;
    for (long i = 0; i < n && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(n, ids);
    return pid > 0 ? pid : 0;
  }

  bool attributes(Handle h, XWindowAttributes& a) REQUIRES(mu_) {
    return connect() && XGetWindowAttributes(dpy_, h, &a) != 0 && !dead_;
  }

  bool exists(Handle h) REQUIRES(mu_) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, h, &a) != 0 && !dead_;
  }

  static bool ownedByUser(int32_t pid) {
    if (pid <= 0) return false;
    auto p = proc::Get(pid, proc::kOwner);
    return p && proc::OwnProcess(*p);
  }

  // The owner's pid from _NET_WM_PID, else from the server, when the window says it runs on this
  // machine; 0 otherwise.
  int32_t owner(Handle h) REQUIRES(mu_) {
    if (!connect()) return 0;
    if (auto host = bytes(h, atoms_[clientMachine], 64)) {
      char here[256] = {};
      if (gethostname(here, sizeof here - 1) != 0 || host->bytes != here) return 0;
    }
    auto pid = words(h, atoms_[wmPid], 1);
    if (!pid.empty()) return pid[0] > 0x7fffffff ? 0 : int32_t(pid[0]);
    return serverPids_ && exists(h) ? clientPid(h) : 0;
  }

  // Format-32 items arrive as C longs, whatever their width on the wire.
  std::vector<unsigned long> words(Window w, Atom prop, long max) REQUIRES(mu_) {
    Atom type;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, prop, 0, max, False, AnyPropertyType, &type, &format, &n, &after, &data) != Success) {
      return out;
    }
    if (data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  std::optional<bytesProp> bytes(Window w, Atom prop, long maxLongs) REQUIRES(mu_) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, prop, 0, maxLongs, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success) {
      return std::nullopt;
    }
    std::optional<bytesProp> out;
    if (type != 0 && format == 8) out = bytesProp{type, std::string(reinterpret_cast<char*>(data), n)};
    if (data) XFree(data);
    return out;
  }

  Mutex mu_;
  std::string name_;
  Display* dpy_ GUARDED_BY(mu_) = nullptr;
  bool dead_ GUARDED_BY(mu_) = false;
  bool serverPids_ GUARDED_BY(mu_) = false;
  Window root_ GUARDED_BY(mu_) = 0;
  Atom atoms_[count] GUARDED_BY(mu_) = {};
};

}  // namespace

std::unique_ptr<Source> X11(std::string display) {
  // Our queries run on the watch's thread beside GTK's own connection: Xlib's shared state needs
  // its locks, which only a call before any other Xlib call turns on.
  if (!display.empty()) XInitThreads();
  return std::make_unique<x11Desktop>(std::move(display));
}

}  // namespace veltrane::platform::desktop

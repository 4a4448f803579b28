// A window for the tests, made through Xlib by a process of its own, as a pop-up of another program
// would be: x11_window DISPLAY TITLE WIDTH HEIGHT framed|undecorated|override. It prints the
// window's id once the window is mapped, then "closed" when it is asked to close, and exits 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: x11_window DISPLAY TITLE WIDTH HEIGHT framed|undecorated|override\n");
    return 2;
  }
  Display* d = XOpenDisplay(argv[1]);
  if (!d) return 3;
  const char* mode = argv[5];
  XSetWindowAttributes attrs{};
  attrs.override_redirect = std::strcmp(mode, "override") == 0;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 40, 30, unsigned(std::atoi(argv[3])), unsigned(std::atoi(argv[4])), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
  XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(argv[2]), int(std::strlen(argv[2])));
  long pid = getpid();
  XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  static const char cls[] = "popup\0Popup";
  XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(cls), sizeof cls);
  if (std::strcmp(mode, "undecorated") == 0) {
    long hints[5] = {2, 0, 0, 0, 0};  // decorations given, and none
    Atom motif = atom("_MOTIF_WM_HINTS");
    XChangeProperty(d, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  }
  Atom del = atom("WM_DELETE_WINDOW");
  XSetWMProtocols(d, w, &del, 1);
  XMapWindow(d, w);
  XSync(d, False);
  std::printf("%lu\n", w);
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && Atom(e.xclient.data.l[0]) == del) break;
  }
  std::printf("closed\n");
  std::fflush(stdout);
  XCloseDisplay(d);
  return 0;
}

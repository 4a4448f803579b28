#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/desktop.h"
#include "platform/proc.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace veltrane::platform::desktop {
namespace {

// A child of the test with its standard output on a pipe.
struct spawned {
  pid_t pid = -1;
  int out = -1;

  explicit spawned(std::vector<std::string> argv, int fdFor = -1) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Xvfb reports its display on the descriptor it is given; others print on standard output.
    posix_spawn_file_actions_adddup2(&fa, p[1], fdFor >= 0 ? fdFor : 1);
    if (fdFor >= 0) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out = p[0];
  }
  ~spawned() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // The next line, without its end; empty at the end of the output.
  std::string line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
};

// One server for the suite; -noreset keeps it from restarting between tests, when the last
// client has gone.
class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new spawned({"Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"}, 9);
    std::string n = server->line();
    if (!n.empty()) name = ":" + n;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (name.empty()) FAIL() << "Xvfb did not start";
    d_ = XOpenDisplay(name.c_str());
    ASSERT_TRUE(d_);
    src_ = X11(name);
  }
  void TearDown() override {
    src_.reset();
    if (d_) XCloseDisplay(d_);
  }

  Atom atom(const char* n) { return XInternAtom(d_, n, False); }
  // The next top-level window of that class to be mapped, once the root's structure is selected;
  // 0 when none comes within a minute.
  Window mappedOfClass(const char* cls) {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify) continue;
        XClassHint hint{};
        if (!XGetClassHint(d_, e.xmap.window, &hint)) continue;
        bool match = hint.res_class && std::strcmp(hint.res_class, cls) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (match) return e.xmap.window;
      }
      if (poll(&p, 1, 60000) <= 0) return 0;
    }
  }
  void text(Window w, const char* prop, const char* type, std::string_view v) {
    XChangeProperty(d_, w, atom(prop), atom(type), 8, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                    int(v.size()));
  }
  void longs(Window w, Atom prop, Atom type, std::vector<long> v) {
    XChangeProperty(d_, w, prop, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()), int(v.size()));
  }
  Window make(int x, int y, unsigned w, unsigned h, bool override = false, Window parent = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = override;
    return XCreateWindow(d_, parent ? parent : DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &a);
  }
  // A window of this process as a program would make it: title, class and pid.
  Window app(const char* title, int x, int y, unsigned w, unsigned h, bool override = false, Window parent = 0) {
    Window win = make(x, y, w, h, override, parent);
    text(win, "_NET_WM_NAME", "UTF8_STRING", title);
    text(win, "WM_CLASS", "STRING", std::string_view("app\0App\0", 8));
    longs(win, atom("_NET_WM_PID"), XA_CARDINAL, {long(getpid())});
    XMapWindow(d_, win);
    return win;
  }

  static inline spawned* server = nullptr;
  static inline std::string name;
  Display* d_ = nullptr;
  std::unique_ptr<Source> src_;
};

TEST_F(X11DesktopTest, WindowsReadAsTheScanNeedsThem) {
  Window framed = app("今日资讯", 10, 20, 640, 480);
  Window over = app("弹窗", 50, 60, 400, 300, true);
  Window bare = app("无边框", 0, 0, 300, 200);
  Atom motif = atom("_MOTIF_WM_HINTS");
  longs(bare, motif, motif, {2, 0, 0, 0, 0});
  Window latin = make(0, 0, 100, 100);
  text(latin, "WM_NAME", "STRING", "Caf\xe9");
  XMapWindow(d_, latin);
  // As Xt names a window in a Chinese locale: JIS X 0208 and GB 2312 by turns.
  Window compound = make(0, 0, 100, 100);
  text(compound, "WM_NAME", "COMPOUND_TEXT", "\x1b$(B8B\x1b$(AJ1Al\x1b$(B<h\x1b$(A:l\x1b$(BJq");
  XMapWindow(d_, compound);
  Window hidden = make(0, 0, 100, 100);
  Window iconic = app("最小化", 0, 0, 100, 100);
  longs(iconic, atom("WM_STATE"), atom("WM_STATE"), {3, 0});
  Window remote = app("远程", 0, 0, 100, 100);
  text(remote, "WM_CLIENT_MACHINE", "STRING", "elsewhere.invalid");
  // A window manager's client inside its frame: only the client list names it.
  Window client = app("托管", 5, 5, 200, 100, false, framed);
  longs(DefaultRootWindow(d_), atom("_NET_CLIENT_LIST"), XA_WINDOW, {long(client)});
  longs(DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, {long(client)});
  XSync(d_, False);

  auto all = src_->TopLevel();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], client);
  for (Window w : {framed, over, bare, latin, hidden, iconic, remote}) {
    EXPECT_NE(std::find(all.begin(), all.end(), w), all.end()) << w;
  }
  EXPECT_EQ(src_->Foreground(), client);

  struct {
    Window w;
    bool visible;
    uint64_t style;
  } shapes[] = {
      {framed, true, kStyleVisible | kStyleCaption}, {over, true, kStyleVisible | kStylePopup},
      {bare, true, kStyleVisible | kStylePopup},     {hidden, false, kStyleCaption},
      {client, true, kStyleVisible | kStyleCaption},
  };
  for (const auto& s : shapes) {
    EXPECT_EQ(src_->Visible(s.w), s.visible) << s.w;
    EXPECT_EQ(src_->Style(s.w), s.style) << s.w;
  }
  EXPECT_TRUE(src_->Iconic(iconic));
  EXPECT_FALSE(src_->Iconic(framed));

  EXPECT_EQ(src_->Title(framed), u"今日资讯");
  EXPECT_EQ(src_->Title(latin), u"Caf\u00e9");
  EXPECT_EQ(src_->Title(compound), u"限时领取红包");
  EXPECT_EQ(src_->Title(hidden), u"");
  EXPECT_EQ(src_->Class(framed), "App");
  EXPECT_EQ(src_->Class(latin), "");
  auto r = src_->Bounds(client);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::vector<int>{r->left, r->top, r->right, r->bottom}), (std::vector<int>{15, 25, 215, 125}));

  auto self = proc::Get(getpid(), proc::kImage);
  ASSERT_TRUE(self);
  EXPECT_EQ(src_->OwnerPath(framed), self->image);
  EXPECT_EQ(src_->OwnerPath(latin), self->image);    // no pid: the server names its client
  EXPECT_EQ(src_->OwnerPath(remote), std::nullopt);  // its pid is another machine's
  // The test itself is never a target.
  EXPECT_FALSE(src_->PostClose(framed));

  // A window that went: every query fails, and the process lives on.
  XDestroyWindow(d_, over);
  XSync(d_, False);
  EXPECT_FALSE(src_->Exists(over));
  EXPECT_FALSE(src_->Visible(over));
  EXPECT_EQ(src_->Style(over), 0u);
  EXPECT_EQ(src_->Title(over), std::nullopt);
  EXPECT_EQ(src_->Class(over), std::nullopt);
  EXPECT_EQ(src_->Bounds(over), std::nullopt);
  EXPECT_EQ(src_->OwnerPath(over), std::nullopt);
  EXPECT_FALSE(src_->PostClose(over));
  EXPECT_TRUE(src_->Exists(framed));
}

TEST_F(X11DesktopTest, CloseAsksTheOwningChild) {
  spawned pop({VELTRANE_X11_WINDOW, name, "领取红包", "400", "300", "undecorated"});
  Window w = std::stoul(pop.line());
  auto all = src_->TopLevel();
  EXPECT_NE(std::find(all.begin(), all.end(), w), all.end());
  EXPECT_EQ(src_->Title(w), u"领取红包");
  EXPECT_EQ(src_->Style(w), kStyleVisible | kStylePopup);
  auto path = src_->OwnerPath(w);
  ASSERT_TRUE(path);
  EXPECT_EQ(winpath::Base(*path), "x11_window");
  ASSERT_TRUE(src_->PostClose(w));
  EXPECT_EQ(pop.line(), "closed");
}

// The browsers' windows carry the class Windows gives them, which the web-content rule reads.
TEST_F(X11DesktopTest, BrowserWindowsHaveTheirWindowsClass) {
  using namespace std::string_view_literals;
  struct {
    std::string_view wmClass;
    const char* cls;
  } cases[] = {
      {"127.0.0.1__index.html\0Chromium\0"sv, "Chrome_WidgetWin_1"},
      {"google-chrome-beta\0Google-chrome-beta\0"sv, "Chrome_WidgetWin_1"},
      {"crx_abc\0Microsoft-edge\0"sv, "Chrome_WidgetWin_1"},
      {"Navigator\0firefox-esr\0"sv, "MozillaWindowClass"},
      {"xmessage\0Xmessage\0"sv, "Xmessage"},
      {"operator\0Operator\0"sv, "Operator"},
  };
  for (const auto& c : cases) {
    Window w = make(0, 0, 100, 100);
    text(w, "WM_CLASS", "STRING", c.wmClass);
    XSync(d_, False);
    EXPECT_EQ(src_->Class(w), c.cls) << c.wmClass.substr(c.wmClass.find('\0') + 1);
  }
}

// An Xt program's window: its name in COMPOUND_TEXT and no pid of its own.
TEST_F(X11DesktopTest, XtWindowIsReadAndClosed) {
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  XSync(d_, False);
  spawned xm({"env", "LC_ALL=C.UTF-8", "xmessage", "-display", name, "-title", "限时领取红包", "看看"});
  Window w = mappedOfClass("Xmessage");
  ASSERT_NE(w, 0u) << "xmessage did not map a window";
  EXPECT_EQ(src_->Title(w), u"限时领取红包");
  auto path = src_->OwnerPath(w);
  ASSERT_TRUE(path);
  EXPECT_EQ(winpath::Base(*path), "xmessage");
  EXPECT_TRUE(src_->OwnedByUser(w));
  ASSERT_TRUE(src_->PostClose(w));
  EXPECT_EQ(xm.line(), "");  // its output ends: it went
  int status = 0;
  ASSERT_EQ(waitpid(xm.pid, &status, 0), xm.pid);
  xm.pid = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST(X11DesktopNone, NoDisplayIsAnEmptyDesktop) {
  for (const char* name : {"", ":59999"}) {
    auto src = X11(name);
    EXPECT_TRUE(src->TopLevel().empty()) << name;
    EXPECT_EQ(src->Foreground(), 0u) << name;
    EXPECT_FALSE(src->Exists(1)) << name;
    EXPECT_FALSE(src->PostClose(1)) << name;
  }
}

}  // namespace
}  // namespace veltrane::platform::desktop

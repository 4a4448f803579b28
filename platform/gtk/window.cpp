// The main window on GTK 3 and WebKitGTK, with an Ayatana indicator as its tray icon. GTK is used
// from the thread that runs RunGtk only; calls from other threads are handed to it and waited for.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/window.h"

namespace veltrane::platform::window {

namespace {

std::atomic<bool> looping{false};
std::atomic<bool> stopAsked{false};
std::thread::id uiThread;

// Runs fn on the UI thread and waits; nothing when the loop is not running. A loop that stops with
// the call still queued leaves the caller waiting no longer than the grace period.
template <class T>
T onUi(std::function<T()> fn, T fallback) {
  if (std::this_thread::get_id() == uiThread) return fn();
  if (!looping.load()) return fallback;
  struct call {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* c = new call{std::move(fn), {}};
  auto fut = c->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<call*>(p);
        c->done.set_value(c->fn());
        return G_SOURCE_REMOVE;
      },
      c, [](gpointer p) { delete static_cast<call*>(p); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
  return fut.get();
}

// An act on the window: done once the display server has carried it out, so a caller that replies
// "hidden" or "shown" is not ahead of what other clients of the display see.
void onUiVoid(std::function<void()> fn) {
  onUi<bool>(
      [&] {
        fn();
        gdk_display_sync(gdk_display_get_default());
        return true;
      },
      false);
}

GdkDevice* pointerDevice() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

struct gtkWindow : Window {
  GtkWindow* win = nullptr;
  bool maximized = false;  // from window-state events: without a window manager GTK never learns it

  void Hide() override { onUiVoid([this] { gtk_widget_hide(GTK_WIDGET(win)); }); }
  void Show(bool max) override {
    onUiVoid([this, max] {
      gtk_widget_show(GTK_WIDGET(win));
      if (max) gtk_window_maximize(win);
      gtk_window_present(win);
    });
  }
  bool IsMaximized() override {
    return onUi<bool>([this] { return maximized || gtk_window_is_maximized(win); }, false);
  }
  void Maximize() override {
    onUiVoid([this] {
      gtk_window_maximize(win);
      maximized = true;
    });
  }
  void Restore() override {
    onUiVoid([this] {
      gtk_window_unmaximize(win);
      maximized = false;
    });
  }
  std::optional<Rect> Bounds() override {
    return onUi<std::optional<Rect>>(
        [this] {
          Rect r;
          gtk_window_get_position(win, &r.x, &r.y);
          gtk_window_get_size(win, &r.width, &r.height);
          return std::optional<Rect>(r);
        },
        std::nullopt);
  }
  void Move(int x, int y) override { onUiVoid([this, x, y] { gtk_window_move(win, x, y); }); }
  std::optional<Point> Cursor() override {
    return onUi<std::optional<Point>>(
        [] {
          GdkDevice* dev = pointerDevice();
          if (!dev) return std::optional<Point>();
          Point p;
          gdk_device_get_position(dev, nullptr, &p.x, &p.y);
          return std::optional<Point>(p);
        },
        std::nullopt);
  }
  bool LeftButtonDown() override {
    return onUi<bool>(
        [] {
          GdkDevice* dev = pointerDevice();
          GdkWindow* root = gdk_get_default_root_window();
          if (!dev || !root) return false;
          GdkModifierType mask{};
          gdk_window_get_device_position(root, dev, nullptr, nullptr, &mask);
          return (mask & GDK_BUTTON1_MASK) != 0;
        },
        false);
  }
  void GrabPointer() override {
    onUiVoid([this] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      if (gw && seat) gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr);
    });
  }
  void ReleasePointer() override {
    onUiVoid([] {
      if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default())) gdk_seat_ungrab(seat);
    });
  }
};

struct running {
  const Options* opt = nullptr;
  gtkWindow w;
  AppIndicator* indicator = nullptr;
  bool trayReported = false;
};

void reportTray(running* r, bool added) {
  if (r->trayReported) return;
  r->trayReported = true;
  if (r->opt->onTray) r->opt->onTray(added);
}

// The display's scale from its font resolution (1024ths of a DPI), as Windows scales by DPI.
double displayScale() {
  int xftDpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
  double dpi = xftDpi > 0 ? xftDpi / 1024.0 : 96.0;
  return dpi < 96 ? 1.0 : dpi / 96.0;
}

void addIndicator(running* r) {
  const Options& o = *r->opt;
  r->indicator = app_indicator_new("veltrane", "computer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(r->indicator, o.trayTip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("打开管家");
  GtkWidget* quit = gtk_menu_item_new_with_label("退出管家");
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* r = static_cast<running*>(p);
                     if (r->opt->onTrayOpen) r->opt->onTrayOpen();
                   }),
                   r);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     auto* r = static_cast<running*>(p);
                     app_indicator_set_status(r->indicator, APP_INDICATOR_STATUS_PASSIVE);
                     if (r->opt->onTrayQuit) r->opt->onTrayQuit();
                   }),
                   r);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(r->indicator, GTK_MENU(menu));
  // A middle click (the indicator's nearest thing to a double click) opens the window.
  app_indicator_set_secondary_activate_target(r->indicator, open);
  g_signal_connect(r->indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean up, gpointer p) {
                     reportTray(static_cast<running*>(p), up);
                   }),
                   r);
  app_indicator_set_status(r->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // No tray host answers at all without a session bus: say so once the host had time to answer.
  g_timeout_add_seconds(3, +[](gpointer p) -> gboolean {
    auto* r = static_cast<running*>(p);
    gboolean up = FALSE;
    g_object_get(r->indicator, "connected", &up, nullptr);
    reportTray(r, up);
    return G_SOURCE_REMOVE;
  }, r);
}

}  // namespace

Status RunGtk(const Options& opt) {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) return Fail("没有可用的图形显示");
  // Numbers are formatted in the C locale; GTK must not switch it to the user's.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return Fail("无法连接图形显示");
  uiThread = std::this_thread::get_id();

  // Kept for the life of the process: server tasks may still hold the window when the loop ends,
  // and its methods then do nothing.
  running& r = *new running;
  r.opt = &opt;
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  r.w.win = GTK_WINDOW(top);
  gtk_window_set_title(r.w.win, opt.title.c_str());
  gtk_window_set_decorated(r.w.win, FALSE);
  gtk_window_set_default_size(r.w.win, opt.width, opt.height);
  gtk_window_set_position(r.w.win, GTK_WIN_POS_CENTER);
  if (opt.minSize) {
    Point m = opt.minSize(displayScale());
    GdkGeometry g{};
    g.min_width = m.x;
    g.min_height = m.y;
    gtk_window_set_geometry_hints(r.w.win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", opt.dataDir.c_str(), "base-cache-directory", opt.cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The browser's own context menu has nothing for this page.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(top), view);
  g_signal_connect(top, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer v) -> gboolean {
                     gtk_widget_grab_focus(GTK_WIDGET(v));
                     return FALSE;
                   }),
                   view);
  g_signal_connect(top, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* r = static_cast<running*>(p);
                     if (r->opt->onCloseRequest) r->opt->onCloseRequest();
                     return TRUE;  // hidden by the handler, never destroyed from here
                   }),
                   &r);
  g_signal_connect(top, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
                       static_cast<running*>(p)->w.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   &r);
  g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opt.url.c_str());

  if (opt.onReady) opt.onReady(r.w);
  gtk_widget_show_all(top);
  addIndicator(&r);

  looping.store(true);
  if (!stopAsked.load()) gtk_main();
  looping.store(false);
  // StopGtk destroyed every top-level window, the indicator's fallback icon among them: the
  // indicator is left as it is then, for the process is ending.
  if (r.indicator && !stopAsked.load()) {
    app_indicator_set_status(r.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(r.indicator);
  }
  // The destroyed window took the browser control with it.
  return Ok();
}

void StopGtk() {
  // A stop that comes before the loop runs is seen by RunGtk instead.
  stopAsked.store(true);
  if (!looping.load()) return;
  g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(all);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace veltrane::platform::window

// Composition root: the order in which the program's packages start. Steps whose packages do not
// exist yet are simply not in the sequence; each lands at its place when its package does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

#include "app/server.h"
#include "base/file.h"
#include "base/http.h"
#include "base/log.h"
#include "base/task.h"
#include "base/winpath.h"
#include "internal/account/account.h"
#include "internal/appstore/appstore.h"
#include "internal/autoclean/autoclean.h"
#include "internal/appmove/appmove.h"
#include "internal/startup/startup.h"
#include "internal/av/start.h"
#include "internal/avdb/cvd.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avengine/load.h"
#include "internal/avquarantine/quarantine.h"
#include "internal/avreview/chat.h"
#include "internal/cachegc/cachegc.h"
#include "internal/cleaner/hooks.h"
#include "internal/guardapi/guardapi.h"
#include "internal/mirror/mirror.h"
#include "internal/paths/paths.h"
#include "internal/popups/popups.h"
#include "internal/recent/recent.h"
#include "internal/tray/tray.h"
#include "internal/update/update.h"
#include "internal/watch/watch.h"
#include "internal/winget/winget.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/stop.h"
#include "platform/sys.h"
#include "platform/window.h"

#ifndef VELTRANE_BUILD_EDITION
#define VELTRANE_BUILD_EDITION "release"
#endif
#ifndef VELTRANE_GUARD_ORIGIN
#define VELTRANE_GUARD_ORIGIN ""
#endif
#ifndef VELTRANE_WEB_ORIGIN
#define VELTRANE_WEB_ORIGIN ""
#endif
#ifndef VELTRANE_UPDATE_KEY
#define VELTRANE_UPDATE_KEY ""
#endif
#ifndef VELTRANE_CVD_KEY
#define VELTRANE_CVD_KEY ""
#endif
#ifndef VELTRANE_MIRROR_NODE_HUAWEI
#define VELTRANE_MIRROR_NODE_HUAWEI ""
#define VELTRANE_MIRROR_NODE_ALIYUN ""
#define VELTRANE_MIRROR_NODE_OFFICIAL ""
#define VELTRANE_MIRROR_GO ""
#define VELTRANE_MIRROR_PY_HUAWEI ""
#define VELTRANE_MIRROR_PY_ALIYUN ""
#endif
#ifndef VELTRANE_GITHUB_HOST
#define VELTRANE_GITHUB_HOST ""
#endif
#ifndef VELTRANE_GITEE_HOST
#define VELTRANE_GITEE_HOST ""
#endif
#ifndef VELTRANE_GITLAB_HOST
#define VELTRANE_GITLAB_HOST ""
#endif

namespace {

constexpr std::string_view kVersion = "1.0.0.49";
constexpr std::string_view kEdition = VELTRANE_BUILD_EDITION;

using namespace veltrane;

// The edition's listen address, settled before anything else runs.
std::string addr = kEdition == "dev" ? "127.0.0.1:8788" : "127.0.0.1:8787";

// %TEMP%\Veltrane.log, or the bare name in the working folder when TEMP is unset.
std::string logPath() {
  std::string name = paths::DevEdition() ? "Veltrane-dev.log" : "Veltrane.log";
  std::string temp = platform::Getenv("TEMP");
  return temp.empty() ? name : winpath::Join(temp, name);
}

// A failure is silent: lines then go to standard error.
void openLog() {
  std::string win = logPath();
  std::string dir = winpath::Dir(win);
  // The per-user temporary folder may not exist yet on this host; it is ours, so it is private.
  if (!platform::fs::IsDir(dir) && !platform::fs::MkdirAll(dir, 0700)) return;
  auto host = platform::fs::Resolve(win);
  if (host && log::Open(*host)) platform::fs::HoldOpen(win);
}

#ifdef VELTRANE_WINDOW
std::string productTitle() { return paths::DevEdition() ? "Qarvel电脑管家 · Beta" : "Qarvel电脑管家"; }

// The host folder of a Windows path under the data directory, created first.
std::string dataFolder(std::string_view win) {
  (void)platform::fs::MkdirAll(win, 0755);
  auto host = platform::fs::Resolve(win);
  return host ? *host : std::string();
}
#endif

// The window on the calling (main) thread until it is destroyed. Where the browser control cannot
// start, the page opens in the default browser and the program serves until "/api/quit" or a
// termination signal, which ends it the way the window's end would; a copy that does not serve
// (another program holds the address) has nothing to wait for once the browser has the page.
void openWindow(bool serving) {
  std::string url = "http://" + addr;
  auto signalled = std::make_shared<std::promise<void>>();
  auto stopped = signalled->get_future();
  std::thread([signalled] {
    (void)platform::stop::Wait();
#ifdef VELTRANE_WINDOW
    platform::window::StopGtk();
#endif
    signalled->set_value();
  }).detach();

  // The stale-cache sweep runs here, before the browser control holds any file; the fallback sweeps
  // too, so a later window finds the cache as trimmed.
  (void)platform::fs::MkdirAll(paths::Join("WebView2"), 0755);
  (void)cachegc::SweepWebView2();
  Status shown = Fail("browser control not built");
#ifdef VELTRANE_WINDOW
  platform::window::Options opt;
  opt.title = productTitle();
  opt.url = url;
  opt.dataDir = dataFolder(paths::Join("WebView2", "EBWebView"));
  opt.cacheDir = dataFolder(paths::Join("WebView2", "EBWebView", "Default", "Cache"));
  if (paths::DevEdition()) tray::Tip = "Qarvel电脑管家 Beta · 双击打开";
  opt.trayTip = tray::Tip;
  opt.minSize = tray::MinTrackSize;
  opt.onReady = [](platform::window::Window& w) { tray::Attach(&w); };
  opt.onTray = [](bool added) {
    if (added)
      log::Printf("托盘图标已添加（通知区可用）");
    else
      log::Printf("托盘图标添加失败（继续用任务栏）");
  };
  opt.onCloseRequest = tray::HideToTray;
  opt.onTrayOpen = tray::ShowFromTray;
  // The icon is already gone; running jobs are not waited for.
  opt.onTrayQuit = [] {
    log::Close();
    std::fflush(nullptr);
    std::_Exit(0);
  };
  shown = platform::window::RunGtk(opt);
#endif
  if (shown) return;
  log::Printf("WebView2 初始化失败，改用浏览器打开");
  platform::window::OpenURL(url);
  if (serving) stopped.wait();
}

// Termination signals are blocked in the main thread and so in every thread it starts: they
// interrupt no work and are waited for on a thread of their own (openWindow).
void blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

// The user's stored state is theirs alone, also in the one-shot mode: the data folder and the
// machine's state folder from here on, and what an older run left there now. A disabled start-up
// file goes back to its folder with the mode it came with.
void keepStatePrivate() {
  (void)platform::fs::KeepPrivate(paths::Home(), {"startup-disabled"});
  platform::fs::KeepStatePrivate();
}

// The AI hooks, in place before any task that reads them exists, for the life of the program.
void installChatHooks() {
  av::review::SetChat(account::AvChat);
  av::review::SetChatReady(account::ChatReady);
  cleaner::SetChatHook(account::CleanerChat);
  cleaner::SetChatReadyHook(account::ChatReady);
}

// The build's values for the online services.
void setServiceOrigins() {
  // The key the antivirus engine's downloaded databases must be signed with. The engine itself
  // starts after the listener: its stores take seconds to load, and a copy that only hands over to
  // the running one needs none of it.
  if (Status k = av::db::SetCVDPublicKey(VELTRANE_CVD_KEY); !k) log::Printf("[av] {}", k.error().text());
  // The dev edition's task name, as in the one-shot mode.
  autoclean::SetEdition(kEdition);
  // The account service's address.
  account::SetBaseURL(VELTRANE_WEB_ORIGIN);
  // The updater's build values (it trusts the account service's host), then the device binding's.
  update::SetOrigin(VELTRANE_WEB_ORIGIN);
  update::SetPublicKey(VELTRANE_UPDATE_KEY);
  update::Init(kVersion, kEdition);
  guardapi::SetBase(VELTRANE_GUARD_ORIGIN);
  guardapi::SetBuild(kVersion, kEdition);
  mirror::SetSources({VELTRANE_MIRROR_NODE_HUAWEI, VELTRANE_MIRROR_NODE_ALIYUN, VELTRANE_MIRROR_NODE_OFFICIAL,
                      VELTRANE_MIRROR_GO, VELTRANE_MIRROR_PY_HUAWEI, VELTRANE_MIRROR_PY_ALIYUN});
  // The code-hosting sites whose pages winget's packages name, for their owners' avatars.
  winget::SetCodeHosts(VELTRANE_GITHUB_HOST, VELTRANE_GITEE_HOST, VELTRANE_GITLAB_HOST);
}

#ifdef VELTRANE_TEST_ENDPOINTS
// Test builds only: the browser tests point the services at loopback fakes with their own CA. The
// CA is a host file, so these come from the process environment, not the Windows one.
void useTestServices() {
  if (const char* v = std::getenv("VELTRANE_TEST_WEB_ORIGIN"); v && *v) {
    account::SetBaseURL(v);
    update::SetOrigin(v);
  }
  if (const char* v = std::getenv("VELTRANE_TEST_UPDATE_KEY"); v && *v) update::SetPublicKey(v);
  if (const char* v = std::getenv("VELTRANE_TEST_GUARD_ORIGIN"); v && *v) guardapi::SetBase(v);
  // One loopback server serves every runtime source: their paths do not overlap.
  if (const char* v = std::getenv("VELTRANE_TEST_MIRROR_ORIGIN"); v && *v) mirror::SetSources({v, v, v, v, v, v});
  if (const char* v = std::getenv("VELTRANE_TEST_STORE_ORIGIN"); v && *v) appstore::SetOrigin(v);
  if (const char* v = std::getenv("VELTRANE_TEST_CA"); v && *v) http::SetTestCA(v);
  // Loopback mirrors serve plain http, with databases signed by a key of the suite's own.
  av::db::AllowLoopbackHTTPSources(true);
  if (const char* v = std::getenv("VELTRANE_TEST_CVD_KEY"); v && *v) {
    if (Status k = av::db::SetCVDPublicKey(v); !k) log::Printf("[av] VELTRANE_TEST_CVD_KEY: {}", k.error().text());
  }
}

// Test builds only: the suite's own port, and holds that stop the engine's load and the app mover
// where a suite wants to watch or kill the program.
void useTestHolds() {
  // Each suite listens on a port of its own (port 0: any free one, printed at the start), so
  // suites run side by side and a copy of the program on the product's port changes nothing.
  if (const char* v = std::getenv("VELTRANE_TEST_ADDR"); v && *v) addr = v;
  // The engine's store load waits until this host file exists, so a suite can watch the program
  // while the load is still running.
  static std::optional<av::detail::ScopedLoadHook> avHold;
  if (const char* v = std::getenv("VELTRANE_TEST_AV_HOLD"); v && *v) {
    avHold.emplace([hold = std::string(v)] {
      while (::access(hold.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  // The app mover stops before a step while "<dir>/hold-<step>" exists, after making
  // "<dir>/at-<step>", so a suite can kill the program at that very step.
  static std::optional<appmove::detail::ScopedStep> moverHold;
  if (const char* v = std::getenv("VELTRANE_TEST_APPMOVE_HOLD"); v && *v) {
    moverHold.emplace([dir = std::string(v)](std::string_view step) {
      std::string hold = dir + "/hold-" + std::string(step);
      if (::access(hold.c_str(), F_OK) != 0) return;
      (void)file::WriteAtomic(dir + "/at-" + std::string(step), "");
      while (::access(hold.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
}
#endif

#ifdef VELTRANE_X11
// The pop-up blocker's windows: those of the display the program was started on, for its life.
void useDesktop() {
  const char* display = std::getenv("DISPLAY");
  platform::desktop::SetSystem(platform::desktop::X11(display ? display : "").release());
}
#endif

// Another program holds the address: a copy of this one is asked to show itself. When nothing
// there answers as a copy of this program, a window of its own on the address shows whatever does
// answer, so a double-click is never met with nothing.
int handOver(const Error& listenError) {
  if (app::ActivateExisting(addr)) {
    log::Close();
    return 0;
  }
  log::Printf("{}，且那里没有运行中的本程序，改为开窗口显示这个地址", listenError.text());
  std::fprintf(stderr, "%s：端口已被其他程序占用，改为开窗口显示这个地址\n", addr.c_str());
  openWindow(false);
  log::Close();
  return 0;
}

// Moves a crash cut short are finished or rolled back before anything can list or undo them. Only
// the copy that owns the listener may do it: a copy that hands over must not touch a live move.
void recoverInterruptedMoves() {
  (void)av::quarantine::RecoverQuarantine();
  appmove::Recover();
  (void)startup::Recover();
}

void startBackgroundServices() {
  task::Go("update", [] { update::AutoLoop(); });
  guardapi::Start();
  task::Go("recent", [] { (void)recent::Scan(); });  // warms the list the global search reads
  watch::Start();
  popups::StartWatch();
  cachegc::StartLoop();
}

// Closes the server, the engine and the log, then ends as "/api/quit" does: without tearing down
// the statics, which scans, watches and downloads still running on their own threads use. What
// they write is whole files or whole lines, so nothing is lost that a kill would keep.
[[noreturn]] void shutDown(app::Server& server) {
  server.Close();
  av::engine::WaitLoaded();  // a load cut short by the exit would run on while the engine is closed
  av::Close();
  log::Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  blockStopSignals();
  if (auto err = platform::LoadError()) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  // 1. Edition: the dev edition's environment, seen by every child process.
  if (kEdition == "dev") platform::Setenv("VELTRANE_EDITION", "dev");
  keepStatePrivate();
  // 2. One-shot mode, started by the scheduled task: one unattended clean, then the end. No process
  //    log, no hooks, no engine, no listener, no window.
  if (argc > 1 && std::string_view(argv[1]) == autoclean::kArg) {
    autoclean::SetEdition(kEdition);
    (void)autoclean::RunOnce();
    return 0;
  }
  // A library's thread started before main blocks none of them: a signal handed to it wakes the
  // same close instead of ending the program there.
  platform::stop::Catch();
  // 3. Process log; the overview's first CPU interval runs from here.
  openLog();
  platform::sys::StartCpuSampling();
  // 4. Production wiring and the build's values.
  installChatHooks();
  setServiceOrigins();
#ifdef VELTRANE_TEST_ENDPOINTS
  useTestServices();
#endif
#ifdef VELTRANE_X11
  useDesktop();
#endif
#ifdef VELTRANE_TEST_ENDPOINTS
  useTestHolds();
#endif
  // 5. Route table over the embedded front end.
  auto mux = app::buildMux();
  if (!mux) {
    log::Printf("web assets missing: {}", mux.error().text());
    log::Close();
    return 1;
  }
  // 6. Listen; a taken port means another copy runs.
  auto server = app::Server::Listen(std::move(*mux), app::ServerOptions{.addr = addr});
  if (!server) return handOver(server.error());
  addr = (*server)->Addr();
  recoverInterruptedMoves();
  // 7. The antivirus engine: its settings now, its signature stores on a task of their own (the
  //    status route says "loading", scans and the monitors wait), so the page answers at once.
  av::StartInit();
  // 8. Serve on a task of its own, then the background services.
  (*server)->Start();
  startBackgroundServices();
  std::printf("Veltrane %s (%s)：http://%s/\n", std::string(kVersion).c_str(), std::string(kEdition).c_str(),
              addr.c_str());
  std::fflush(stdout);
  // 9. The window, on the main thread; then the end.
  openWindow(true);
  shutDown(**server);
}

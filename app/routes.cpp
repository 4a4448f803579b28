// The route table: one row per route, with its method class. A new route is a new row.
#include "app/routes.h"
#include "app/server.h"

namespace veltrane::app {

// Pairs each path with a method class and a handler, and returns the same table on every call. No
// path appears twice, and a new row should keep it so. The class in a row matters because a
// handler need not look at the method itself: handleAuthLogout clears the token without reading
// r.method, so its kPostOnly row is what turns a GET into a 405 with "POST only". Loosening a
// class therefore changes who can trigger the action, even though the handler's code stays the
// same.
const std::vector<Route>& RouteTable() {
  // Built on the first call and kept until the program ends; the language runs this initialiser
  // once even when several threads arrive together. Rows with three values leave the last field to
  // Route's own default. The picture row alone sets it, to 64u << 20 = 67108864, so a 20 MB upload
  // is over the handler's limit but under this cap, and the handler gets to word the refusal.
  static const std::vector<Route> table = {
      {"/api/quit", Methods::kPostOnly, handleQuit},
      {"/api/win/zone", Methods::kPostOnly, handleWinZone},
      {"/api/win/drag", Methods::kPostOnly, handleWinDrag},
      {"/api/win/state", Methods::kAny, handleWinState},
      {"/api/win/minimize", Methods::kAny, handleWinMinimize},
      {"/api/win/maximize", Methods::kAny, handleWinMaximize},
      {"/api/win/close", Methods::kAny, handleWinClose},
      {"/api/win/show", Methods::kAny, handleWinShow},
      {"/api/tools/logs", Methods::kAny, handleToolsLogs},
      {"/api/clean/scan", Methods::kAny, handleCleanScan},
      {"/api/clean/heavy", Methods::kAny, handleCleanHeavy},
      {"/api/clean/scan/stream", Methods::kAny, handleCleanScanStream},
      {"/api/clean/run", Methods::kPostOnly, handleCleanRun},
      {"/api/clean/progress", Methods::kAny, handleCleanProgress},
      {"/api/clean/reg/scan", Methods::kAny, handleCleanRegScan},
      {"/api/clean/reg/clean", Methods::kPostOnly, handleCleanRegClean},
      {"/api/guard/status", Methods::kAny, handleGuardStatus},
      {"/api/guard/refresh", Methods::kPostOnly, handleGuardRefresh},
      {"/api/skin", Methods::kGetPost, handleSkin},
      // The picture upload: sizes past its 12 MB limit still reach the handler for its own answer.
      {"/api/skin/image", Methods::kGetPostDelete, handleSkinImage, 64u << 20},
      {"/api/autostart", Methods::kPostChanges, handleAutostart},
      {"/api/filescan/roots", Methods::kAny, handleFilescanRoots},
      {"/api/filescan/start", Methods::kPostOnly, handleFilescanStart},
      {"/api/filescan/progress", Methods::kAny, handleFilescanProgress},
      {"/api/filescan/reveal", Methods::kPostOnly, handleFilescanReveal},
      {"/api/filescan/dir-rank", Methods::kAny, handleFilescanDirRank},
      {"/api/filescan/dup-remove", Methods::kPostOnly, handleFilescanDupRemove},
      {"/api/filescan/recycle-status", Methods::kAny, handleFilescanRecycleStatus},
      {"/api/recover/list", Methods::kAny, handleRecoverList},
      {"/api/recover/restore", Methods::kPostOnly, handleRecoverRestore},
      {"/api/overview", Methods::kAny, handleOverview},
      {"/api/processes", Methods::kAny, handleProcesses},
      {"/api/boot", Methods::kAny, handleBoot},
      {"/api/shred/check", Methods::kPostOnly, handleShredCheck},
      {"/api/shred/run", Methods::kPostOnly, handleShredRun},
      {"/api/shred/progress", Methods::kAny, handleShredProgress},
      {"/api/deskorg/scan", Methods::kAny, handleDeskorgScan},
      {"/api/deskorg/apply", Methods::kPostOnly, handleDeskorgApply},
      {"/api/deskorg/undo", Methods::kPostOnly, handleDeskorgUndo},
      {"/api/recent", Methods::kGetOnly, handleRecent},
      {"/api/recent/open", Methods::kPostOnly, handleRecentOpen},
      {"/api/recent/reveal", Methods::kPostOnly, handleRecentReveal},
      {"/api/auth/login", Methods::kPostOnly, handleAuthLogin},
      {"/api/auth/sms", Methods::kPostOnly, handleAuthSms},
      {"/api/auth/smsLogin", Methods::kPostOnly, handleAuthSmsLogin},
      {"/api/auth/qr", Methods::kAny, handleAuthQr},
      {"/api/auth/status", Methods::kAny, handleAuthStatus},
      {"/api/auth/logout", Methods::kPostOnly, handleAuthLogout},
      {"/api/auth/balance", Methods::kAny, handleAuthBalance},
      {"/api/auth/tasks", Methods::kAny, handleAuthTasks},
      {"/api/auth/signin", Methods::kPostOnly, handleAuthSignin},
      {"/api/update/state", Methods::kAny, handleUpdateState},
      {"/api/update/check", Methods::kPostOnly, handleUpdateCheck},
      {"/api/update/download", Methods::kPostOnly, handleUpdateDownload},
      {"/api/update/install", Methods::kPostOnly, handleUpdateInstall},
      {"/api/update/auto", Methods::kPostOnly, handleUpdateAuto},
      {"/api/auth/avatar", Methods::kAny, handleAuthAvatar},
      {"/api/netdiag", Methods::kAny, handleNetdiag},
      {"/api/tools/ports", Methods::kAny, handlePorts},
      {"/api/netflow/now", Methods::kAny, handleNetflowNow},
  };
  // The reference stays valid for the rest of the run and costs no copy. The vector is const, so
  // it never grows and pointers to its rows stay good too.
  return table;
}

}  // namespace veltrane::app

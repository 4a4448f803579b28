// Handlers of the route table, one family per routes_*.cpp file.
#pragma once

#include "app/body.h"
#include "app/http.h"

namespace veltrane::app {

// routes_shell.cpp
void handleQuit(const Request& r, Reply& w);
// The handlers here share one signature because the table stores plain function pointers, and
// PostTo in the tests takes the same type. A direct call like PostTo's skips the table, so neither
// the row's method class nor its body cap applies.
void handleToolsLogs(const Request& r, Reply& w);

// routes_win.cpp
void handleWinZone(const Request& r, Reply& w);
void handleWinDrag(const Request& r, Reply& w);
void handleWinState(const Request& r, Reply& w);
void handleWinMinimize(const Request& r, Reply& w);
void handleWinMaximize(const Request& r, Reply& w);
void handleWinClose(const Request& r, Reply& w);
void handleWinShow(const Request& r, Reply& w);

// routes_clean.cpp
void handleCleanScan(const Request& r, Reply& w);
void handleCleanHeavy(const Request& r, Reply& w);
void handleCleanScanStream(const Request& r, Reply& w);
// Its row takes POST only, while the row of handleCleanProgress takes any method. The file scan
// and shred families split the same way: starting work needs a POST, asking how far it has got
// does not.
void handleCleanRun(const Request& r, Reply& w);
void handleCleanProgress(const Request& r, Reply& w);

// routes_regclean.cpp
void handleCleanRegScan(const Request& r, Reply& w);
void handleCleanRegClean(const Request& r, Reply& w);

// routes_device.cpp
void handleGuardStatus(const Request& r, Reply& w);
void handleGuardRefresh(const Request& r, Reply& w);

// routes_guard.cpp (Microsoft Defender, not the device binding above)
void handleDefender(const Request& r, Reply& w);
void handleDefenderScan(const Request& r, Reply& w);
void handleDefenderUpdate(const Request& r, Reply& w);
void handleDefenderOpen(const Request& r, Reply& w);

// routes_av.cpp
void handleAvStatus(const Request& r, Reply& w);
void handleAvScan(const Request& r, Reply& w);
void handleAvProgress(const Request& r, Reply& w);
void handleAvQuarantine(const Request& r, Reply& w);
void handleAvQuarantineRestore(const Request& r, Reply& w);
void handleAvQuarantineDelete(const Request& r, Reply& w);
void handleAvAllow(const Request& r, Reply& w);
void handleAvAllowRemove(const Request& r, Reply& w);
void handleAvHistory(const Request& r, Reply& w);
void handleAvAutoScan(const Request& r, Reply& w);

// routes_avprotect.cpp
void handleAvRealtime(const Request& r, Reply& w);
void handleAvDriver(const Request& r, Reply& w);
void handleAvBehavior(const Request& r, Reply& w);
void handleAvBehaviorClear(const Request& r, Reply& w);
void handleAvTriage(const Request& r, Reply& w);
void handleAvLLMTest(const Request& r, Reply& w);
void handleAvTI(const Request& r, Reply& w);

// routes_avdb.cpp
void handleAvDB(const Request& r, Reply& w);
void handleAvDBUpdate(const Request& r, Reply& w);
void handleAvDBImport(const Request& r, Reply& w);
void handleAvDBReview(const Request& r, Reply& w);
void handleAvDBSources(const Request& r, Reply& w);
void handleAvDBOwn(const Request& r, Reply& w);
void handleAvDBOwnRemove(const Request& r, Reply& w);
void handleAvDBMode(const Request& r, Reply& w);
void handleAvRegression(const Request& r, Reply& w);
void handleAvRegressionRun(const Request& r, Reply& w);

// routes_skin.cpp
void handleSkin(const Request& r, Reply& w);
// One function serves GET, POST and DELETE, as its row allows, so telling the three apart is left
// to the handler. Its row also carries the raised body cap.
void handleSkinImage(const Request& r, Reply& w);

// routes_autostart.cpp
void handleAutostart(const Request& r, Reply& w);

// routes_filescan.cpp
void handleFilescanRoots(const Request& r, Reply& w);
void handleFilescanStart(const Request& r, Reply& w);
void handleFilescanProgress(const Request& r, Reply& w);
void handleFilescanReveal(const Request& r, Reply& w);
void handleFilescanDirRank(const Request& r, Reply& w);
void handleFilescanDupRemove(const Request& r, Reply& w);
void handleFilescanRecycleStatus(const Request& r, Reply& w);

// routes_recover.cpp
void handleRecoverList(const Request& r, Reply& w);
void handleRecoverRestore(const Request& r, Reply& w);

// routes_system.cpp
void handleOverview(const Request& r, Reply& w);
void handleProcesses(const Request& r, Reply& w);
void handleBoot(const Request& r, Reply& w);

// routes_repair.cpp
void handleRepairQuick(const Request& r, Reply& w);
void handleRepairDeep(const Request& r, Reply& w);
void handleRepairTask(const Request& r, Reply& w);
void handleRepairAdmin(const Request& r, Reply& w);
void handleFirstaid(const Request& r, Reply& w);
void handleFirstaidRescue(const Request& r, Reply& w);

// routes_hardware.cpp
void handleHardware(const Request& r, Reply& w);
void handleHardwareHealth(const Request& r, Reply& w);
// routes_memory.cpp
void handleMemory(const Request& r, Reply& w);
void handleMemoryTrim(const Request& r, Reply& w);
void handleMemoryTrimStart(const Request& r, Reply& w);
void handleMemoryTrimProgress(const Request& r, Reply& w);
void handleMemoryIcon(const Request& r, Reply& w);
void handleMemoryKill(const Request& r, Reply& w);
void handleMemorySuspend(const Request& r, Reply& w);
void handleMemoryStandby(const Request& r, Reply& w);

// routes_startup.cpp
void handleStartup(const Request& r, Reply& w);
void handleStartupToggle(const Request& r, Reply& w);

// routes_popups.cpp
void handlePopupsScan(const Request& r, Reply& w);
void handlePopupsClose(const Request& r, Reply& w);
void handlePopupsAuto(const Request& r, Reply& w);
void handleRadar(const Request& r, Reply& w);

// routes_watch.cpp
void handleWatch(const Request& r, Reply& w);
void handleWatchDismiss(const Request& r, Reply& w);
void handleWatchReport(const Request& r, Reply& w);

// routes_health.cpp
void handleHealthScan(const Request& r, Reply& w);
void handleAIHealth(const Request& r, Reply& w);
void handleExplain(const Request& r, Reply& w);

// routes_software.cpp
void handleSoftware(const Request& r, Reply& w);
void handleSoftwareDetail(const Request& r, Reply& w);
void handleSoftwareOpen(const Request& r, Reply& w);
void handleSoftwareIcon(const Request& r, Reply& w);
void handleSoftwareUninstall(const Request& r, Reply& w);
void handleSoftwareLeftovers(const Request& r, Reply& w);
void handleSoftwareLeftoversRemove(const Request& r, Reply& w);

// routes_store.cpp
void handleStore(const Request& r, Reply& w);
void handleStoreInstall(const Request& r, Reply& w);
void handleStoreProgress(const Request& r, Reply& w);
void handleStoreOpen(const Request& r, Reply& w);
void handleStoreIcon(const Request& r, Reply& w);

// routes_winget.cpp
void handleStoreSearch(const Request& r, Reply& w);
void handleStoreUpgrades(const Request& r, Reply& w);
void handleStoreNet(const Request& r, Reply& w);
void handleWingetInstall(const Request& r, Reply& w);
void handleWingetProgress(const Request& r, Reply& w);
// routes_appmove.cpp
void handleAppmoveList(const Request& r, Reply& w);
// Answers 200 with whatever appmove::Sizes() has at that moment. With no folders to measure the
// test expects an empty "sizes" array and "pending" 0, not null.
void handleAppmoveSizes(const Request& r, Reply& w);
void handleAppmoveDrives(const Request& r, Reply& w);
// Needs a non-empty path and target, or it answers 400. A move that cannot be done is still a 200:
// the body then has "canMove" false and the reasons in "blockers", so a caller must read the body
// and not just the status.
void handleAppmoveCheck(const Request& r, Reply& w);
// Takes the same body as the check, through the same decodeMove, but reports a refusal as 400 with
// the reason as its error. A folder that the check answers with 200 and a blocker is therefore a
// 400 here. On success the reply is the job itself.
void handleAppmoveRun(const Request& r, Reply& w);
// Answers 404 when there is no job to report, so a poller has to read that status as "nothing
// running" and not as a wrong address.
void handleAppmoveProgress(const Request& r, Reply& w);
// Reads nothing from the request. With no move to take back it answers 400 and the reason;
// otherwise it sends a message.
void handleAppmoveUndo(const Request& r, Reply& w);

// routes_shred.cpp
void handleShredCheck(const Request& r, Reply& w);
void handleShredRun(const Request& r, Reply& w);
void handleShredProgress(const Request& r, Reply& w);

// routes_deskorg.cpp
void handleDeskorgScan(const Request& r, Reply& w);
void handleDeskorgApply(const Request& r, Reply& w);
void handleDeskorgUndo(const Request& r, Reply& w);
// Its row is the one in the table that admits GET alone; opening or revealing an entry goes
// through the two POST handlers below.
void handleRecent(const Request& r, Reply& w);
void handleRecentOpen(const Request& r, Reply& w);
void handleRecentReveal(const Request& r, Reply& w);

// routes_auth.cpp
void handleAuthLogin(const Request& r, Reply& w);
// Each failure of account::SendSms comes back as 400 with its own text. A number such as "123" is
// refused before any request leaves the program.
void handleAuthSms(const Request& r, Reply& w);
// Shares finishLogin with the password login, then adds "accounts", which is null and not an empty
// array when the service lists none. A missing accountId is passed on as 0; one that is not a
// number fails as bad JSON.
void handleAuthSmsLogin(const Request& r, Reply& w);
void handleAuthQr(const Request& r, Reply& w);
// Answers 200 on each path, so failures show in the body. Without a token it returns before asking
// the service anything. When the service refuses the token, the handler clears it and corrects
// "loggedIn" through out[0], so that field must stay first in the list until goMap sorts the keys.
void handleAuthStatus(const Request& r, Reply& w);
// Clears the token and then the device binding, whether or not the first step worked. If the token
// could not be removed the reply is a 500, and the call can be repeated to finish the job.
void handleAuthLogout(const Request& r, Reply& w);
// A failed balance query still answers 200 with "loggedIn" true and an "error". Unlike the status
// handler, it leaves a refused token in place.
void handleAuthBalance(const Request& r, Reply& w);
void handleAuthTasks(const Request& r, Reply& w);
// Unlike balance and tasks, which answer 200 with "loggedIn" false, a missing token is a 401 here
// and a refusal by the service is a 400.
void handleAuthSignin(const Request& r, Reply& w);
// Each failure gives the same plain 404, so the page cannot tell a missing login from a broken
// picture. The request's local port goes along to account::Avatar, which is how a picture address
// pointing back at this program can be recognised.
void handleAuthAvatar(const Request& r, Reply& w);

// routes_autoclean.cpp
void handleAutocleanState(const Request& r, Reply& w);
void handleAutocleanSet(const Request& r, Reply& w);
void handleAutocleanRun(const Request& r, Reply& w);

// routes_net.cpp
void handleNetdiag(const Request& r, Reply& w);
void handlePorts(const Request& r, Reply& w);
void handleNetflowNow(const Request& r, Reply& w);

// routes_dnspick.cpp
void handleDnspickScan(const Request& r, Reply& w);
void handleDnspickIface(const Request& r, Reply& w);
void handleDnspickApply(const Request& r, Reply& w);

// routes_patch.cpp
void handlePatch(const Request& r, Reply& w);
void handlePatchPending(const Request& r, Reply& w);
void handlePatchScan(const Request& r, Reply& w);
void handleDriverList(const Request& r, Reply& w);
void handleDriverExport(const Request& r, Reply& w);

// routes_search.cpp
void handleSearch(const Request& r, Reply& w);

// routes_ctxmenu.cpp
void handleCtxmenuList(const Request& r, Reply& w);
void handleCtxmenuSet(const Request& r, Reply& w);

// routes_update.cpp
void handleUpdateState(const Request& r, Reply& w);
void handleUpdateCheck(const Request& r, Reply& w);
void handleUpdateDownload(const Request& r, Reply& w);
void handleUpdateInstall(const Request& r, Reply& w);
void handleUpdateAuto(const Request& r, Reply& w);

// routes_mirror.cpp
void handleMirrorList(const Request& r, Reply& w);
void handleMirrorInstall(const Request& r, Reply& w);
void handleMirrorProgress(const Request& r, Reply& w);

}  // namespace veltrane::app

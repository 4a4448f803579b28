/*
 * Runs PowerShell scripts that list hotfixes, search for waiting updates and start a scan, and
 * turns their printed text into results. The first two print JSON, which goes through runPs to the
 * parse functions; the scan's text is returned as it is. One process-wide State, guarded by
 * pendingMu, holds the last search result and a busy flag, so a second search does not start
 * beside a running one. The lock is not held while a script runs.
 */
#include "internal/patch/patch.h"

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"

namespace veltrane::patch {

namespace {

// SilentlyContinue lets a failing step leave its fields blank instead of ending the script. The @(
// ) around the pipeline keeps a single hotfix a JSON array, which the vector in HotfixQuery needs.
constexpr std::string_view kHotfixScript =
    "$ErrorActionPreference='SilentlyContinue'\n"
    "$h=@(Get-HotFix | Sort-Object InstalledOn -Descending | Select-Object -First 25 | ForEach-Object { "
    "[pscustomobject]@{id=\"$($_.HotFixID)\";description=\"$($_.Description)\";"
    "installed=$(if($_.InstalledOn){$_.InstalledOn.ToString('yyyy-MM-dd')}else{''})} })\n"
    "$os=Get-CimInstance Win32_OperatingSystem\n"
    "$au=(Get-ItemProperty 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU' -Name NoAutoUpdate)"
    ".NoAutoUpdate\n"
    "[pscustomobject]@{osVersion=\"$($os.Caption) $($os.Version)\";osBuild=\"$($os.BuildNumber)\";hotfix=$h;"
    "autoUpdateDisabled=($au -eq 1)} | ConvertTo-Json -Depth 4 -Compress\n";

// The policy values are read under SilentlyContinue because they may not exist. The switch to Stop
// then sends a failing search to the outer catch, which prints ok=false with the message. The
// inner try blocks keep an update whose optional property cannot be read. Sizes go from bytes to
// megabytes: 1572864 / 1048576 = 1.5.
constexpr std::string_view kPendingScript =
    "$ErrorActionPreference='SilentlyContinue'\n"
    "$p1=(Get-ItemProperty 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU' -Name NoAutoUpdate)"
    ".NoAutoUpdate\n"
    "$p2=(Get-ItemProperty 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate' "
    "-Name DisableWindowsUpdateAccess).DisableWindowsUpdateAccess\n"
    "if($p1 -eq 1 -or $p2 -eq 1){ [pscustomobject]@{ok=$true;skipped=$true;count=0;updates=@();"
    "note='系统自动更新已被策略关闭，不查待装更新；需要补丁请在「设置 → Windows 更新」里手动打开'} | "
    "ConvertTo-Json -Compress; return }\n"
    "$ErrorActionPreference='Stop'\n"
    "try {\n"
    "  $s=New-Object -ComObject Microsoft.Update.Session\n"
    "  $q=$s.CreateUpdateSearcher(); $q.ServerSelection=0\n"
    "  $r=$q.Search(\"IsInstalled=0 and IsHidden=0 and Type='Software'\")\n"
    "  $u=@(foreach($x in $r.Updates){\n"
    "    $kb=''; try { if($x.KBArticleIDs.Count -gt 0){ $kb='KB'+$x.KBArticleIDs.Item(0) } } catch {}\n"
    "    $sev=''; try { if($x.MsrcSeverity){ $sev=\"$($x.MsrcSeverity)\" } } catch {}\n"
    "    $mb=0; try { if($x.MaxDownloadSize -gt 0){ $mb=[math]::Round($x.MaxDownloadSize/1048576,1) } } catch {}\n"
    "    [pscustomobject]@{title=\"$($x.Title)\";kb=$kb;severity=$sev;sizeMB=$mb} })\n"
    "  [pscustomobject]@{ok=$true;skipped=$false;count=$u.Count;updates=$u} | ConvertTo-Json -Depth 4 -Compress\n"
    "} catch { [pscustomobject]@{ok=$false;error=\"$($_.Exception.Message)\"} | ConvertTo-Json -Compress }\n";

constexpr std::chrono::seconds kPendingTimeout{100};

// Atomic because it is read and set without pendingMu.
std::atomic<int64_t> pendingTimeoutMs{0};  // 0: the real one

std::chrono::milliseconds pendingTimeout() {
  int64_t t = pendingTimeoutMs.load();
  return t > 0 ? std::chrono::milliseconds(t) : kPendingTimeout;
}

std::string localNow() { return Format(clock::Now().Local(), kDateTime); }

struct State {
  Mutex pendingMu;
  std::optional<Pending> pendingCache GUARDED_BY(pendingMu);
  std::optional<Time> pendingAt GUARDED_BY(pendingMu);  // end of the last successful search
  // True from the claim in SearchPending until that search has stored its result.
  bool pendingBusy GUARDED_BY(pendingMu) = false;
};

State& state() {
  static State s;
  return s;
}

PsResult runPs(platform::exec::Command cmd) {
  cmd.combineOutput = true;
  auto r = platform::exec::Run(cmd);
  if (!r) return {.err = r.error()};
  PsResult out{.out = std::move(r->out)};
  // Tested before the exit code, so that a run ended by its time limit gets the time-out text and
  // not an exit code's.
  if (r->timedOut) {
    out.err = Error(std::string(kPendingTimeoutText), Errc::kTimeout);
  } else if (r->exitCode != 0) {
    out.err = Error(platform::exec::ExitText(*r));
  }
  return out;
}

}  // namespace

PsResult psRun(std::string_view script) { return runPs(executil::PowerShell(script)); }

// The run's own time-out kills the child's tree and reaps it; what it printed so far is kept.
PsResult runPendingScript() {
  auto cmd = executil::PowerShell(kPendingScript);
  cmd.timeout = pendingTimeout();
  return runPs(std::move(cmd));
}

Status Query() {
  // Taken before the run, so lastChecked is the start of the query. The run's error is not passed
  // on; without JSON in the output the parser's failure note stands for it.
  std::string at = localNow();
  return parseHotfixes(psRun(kHotfixScript).out, std::move(at));
}

Pending doPendingSearch() {
  std::string checked = localNow();
  PsResult r = runPendingScript();
  return parsePending(r.out, r.err, std::move(checked));
}

// The busy test and the claim share one lock scope, so two callers cannot both start a search. The
// lock is then released for the run, which lets others get their busy answer at once.
Pending SearchPending() {
  State& s = state();
  {
    MutexLock lk(s.pendingMu);
    if (s.pendingBusy) {
      Pending p;
      if (s.pendingCache) {
        p = *s.pendingCache;
        p.cached = true;
      } else {
        p.checked = localNow();
        p.note = "上一次查询还没结束";
      }
      p.busy = true;
      return p;
    }
    s.pendingBusy = true;
  }
  Pending p = doPendingSearch();
  MutexLock lk(s.pendingMu);
  s.pendingBusy = false;
  // A failure replaces the stored result too but leaves pendingAt alone, so it is served until 20
  // minutes after the last success.
  s.pendingCache = p;
  if (p.ok) s.pendingAt = clock::Now();
  return p;
}

Pending PendingCached() {
  State& s = state();
  {
    MutexLock lk(s.pendingMu);
    // The limit is exclusive: at exactly 20 minutes a new search starts. The lock ends with this
    // block because SearchPending takes pendingMu itself.
    if (s.pendingCache && s.pendingAt && clock::Now().Sub(*s.pendingAt) < pendingTTL) {
      Pending p = *s.pendingCache;
      p.cached = true;
      return p;
    }
  }
  return SearchPending();
}

ScanOutcome TriggerScan() {
  PsResult r = psRun("UsoClient StartScan; '已触发更新扫描（不会自动安装）'");
  if (r.err) {
    std::string out(text::TrimSpace(r.out));
    return {false, out.empty() ? r.err->text() : out + " | " + r.err->text()};
  }
  return {true, r.out};
}

namespace detail {

void SetPendingTimeout(std::chrono::milliseconds d) { pendingTimeoutMs = d.count(); }

// Leaves the time-out override as it is. A search still running would store its result after this,
// so call it when none runs.
void Reset() {
  State& s = state();
  MutexLock lk(s.pendingMu);
  s.pendingCache.reset();
  s.pendingAt.reset();
  s.pendingBusy = false;
}

}  // namespace detail

}  // namespace veltrane::patch

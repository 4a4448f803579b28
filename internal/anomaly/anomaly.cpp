/*
 * Collects a snapshot of the machine by running a PowerShell script that fills one ordered object
 * and prints it as compressed JSON. Scan passes the script to runPS, hands the text and the run's
 * error to parse, and stamps the time on the result. The error travels beside the output instead
 * of replacing it, so JSON that was printed still counts when the exit code is not zero. No state
 * is kept between calls.
 */
#include "internal/anomaly/anomaly.h"

#include "base/clock.h"
#include "base/time.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"

namespace veltrane::anomaly {

namespace {

// Each list is wrapped in @() so one row still prints as an array; a command that fails leaves
// its list empty.
constexpr std::string_view kScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$r = [ordered]@{}
$r.startup = @(Get-CimInstance Win32_StartupCommand | ForEach-Object {
  $cmd = [string]$_.Command
  $target = $null
  if ($cmd -match '"([^"]+)"') { $target = $Matches[1] }
  elseif ($cmd -match '^\s*(\S+\.(?:exe|bat|cmd|dll))(?:\s|$)') { $target = $Matches[1] }
  [ordered]@{ name = [string]$_.Name; command = $cmd; location = [string]$_.Location; user = [string]$_.User
    exists = [bool]((-not $target) -or (Test-Path -LiteralPath $target)) }
})
$r.services = @(Get-CimInstance Win32_Service | Where-Object {
  $_.State -eq 'Running' -and $_.PathName -and $_.PathName -notmatch 'system32|SysWOW64|\\Windows\\'
} | ForEach-Object {
  [ordered]@{ name = [string]$_.Name; displayName = [string]$_.DisplayName; state = [string]$_.State
    startMode = [string]$_.StartMode; pathName = [string]$_.PathName }
})
$r.tasks = @(Get-ScheduledTask | Where-Object { $_.TaskPath -notlike '\Microsoft\*' } | ForEach-Object {
  [ordered]@{ taskName = [string]$_.TaskName; taskPath = [string]$_.TaskPath; state = [string]$_.State }
})
$hp = Join-Path $env:SystemRoot 'System32\drivers\etc\hosts'
$r.hosts = @(if (Test-Path -LiteralPath $hp) {
  Get-Content -LiteralPath $hp | Where-Object { $_ -match '\S' -and $_ -notmatch '^\s*#' } | ForEach-Object { $_.Trim() }
})
$r.conns = @(Get-NetTCPConnection -State Established | Where-Object {
  $_.RemoteAddress -notlike '127.*' -and $_.RemoteAddress -notlike '::1*' -and $_.RemoteAddress -notlike '0.0.0.0*'
} | ForEach-Object {
  $p = Get-Process -Id $_.OwningProcess
  [ordered]@{ remoteAddr = [string]$_.RemoteAddress; remotePort = [int]$_.RemotePort; pid = [int]$_.OwningProcess
    process = $(if ($p) { [string]$p.ProcessName } else { '' }) }
})
$cut = (Get-Date).AddDays(-14)
$dl = Join-Path $env:USERPROFILE 'Downloads'
$r.recentExe = @(Get-ChildItem -LiteralPath $dl -Recurse -File -Include *.exe,*.msi,*.bat,*.cmd,*.ps1 |
  Where-Object { $_.LastWriteTime -gt $cut } | Select-Object -First 30 | ForEach-Object {
  [ordered]@{ path = $_.FullName; sizeMB = [math]::Round($_.Length / 1MB, 1); modTime = $_.LastWriteTime.ToString('yyyy-MM-dd HH:mm') }
})
$os = Get-CimInstance Win32_OperatingSystem
$up = 0
if ($os.LastBootUpTime) { $up = [math]::Round(((Get-Date) - $os.LastBootUpTime).TotalHours, 1) }
$r.system = [ordered]@{ caption = [string]$os.Caption; version = [string]$os.Version; build = [string]$os.BuildNumber
  installDate = [string]$os.InstallDate; lastBoot = [string]$os.LastBootUpTime; uptimeHours = $up }
$r | ConvertTo-Json -Compress -Depth 6
)PS";

}  // namespace

// Both fields can be set at once: a run that prints text and exits with 1 returns the text in out
// and the exit text in err.
psRun runPS(std::string_view script) {
  auto cmd = executil::PowerShell(script);
  // Error text shares the stream with the JSON, so warnings may surround it; parse cuts them off
  // at the outer braces.
  cmd.combineOutput = true;
  auto o = platform::exec::Run(cmd);
  psRun r;
  if (!o) {
    r.err = o.error();
  } else {
    r.out = std::move(o->out);
    if (o->exitCode != 0) r.err = Error(platform::exec::ExitText(*o));
  }
  // Keeps the rule that an empty out comes with an err. Scan dereferences err on the strength of
  // it.
  if (r.out.empty() && !r.err) r.err = Error("PowerShell 无输出");
  return r;
}

Result<Report> Scan() {
  psRun run = runPS(kScript);
  // Output of blanks alone is not empty here; it goes on to parse, which trims it and refuses it
  // for having no braces.
  if (run.out.empty()) return Fail(*run.err);
  auto r = parse(run.out, run.err);
  if (!r) return r;
  // Set after decoding, so it replaces any scanTime the JSON carried. The layout is a sample date:
  // 3 May 2024, 09:07:05 becomes "2024-05-03 09:07:05".
  r->scanTime = Format(clock::Now().Local(), "2006-01-02 15:04:05");
  return r;
}

}  // namespace veltrane::anomaly

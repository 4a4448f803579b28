/*
 * Reports the state of Microsoft Defender and starts its quick scan and signature update. The
 * functions share one State behind a mutex, and none holds it while PowerShell or MpCmdRun runs.
 * Get answers from a cached status or runs the query script; StartQuickScan marks a scan as
 * running and leaves the work to a background task, which stores the outcome and clears the cache
 * time. The condition variable tells waiters that a query or scan has ended.
 */
#include "internal/guard/guard.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"
#include "platform/fs.h"

namespace veltrane::guard {

namespace {

// Prints one compact JSON object for parseQuery. Errors are silenced, so a missing status shows as
// ok=false instead of error text mixed into the output. F turns an absent or unusable date into an
// empty string, and the @( ) around the threats keeps them an array even for one or none.
constexpr std::string_view kScript =
    "$ErrorActionPreference='SilentlyContinue'\n"
    "function F($d){ if($null -eq $d){ return '' }; try { return (Get-Date $d -Format 'yyyy-MM-dd HH:mm') } "
    "catch { return '' } }\n"
    "$s=Get-MpComputerStatus\n"
    "$d=@(Get-MpThreatDetection | Sort-Object InitialDetectionTime -Descending | Select-Object -First 5)\n"
    "$t=@(foreach($x in $d){ [pscustomobject]@{name=\"$($x.ThreatName)\";path=\"$($x.Resources -join ' ')\";"
    "time=(F $x.InitialDetectionTime)} })\n"
    "[pscustomobject]@{ok=[bool]($null -ne $s);rt=[bool]$s.RealTimeProtectionEnabled;av=[bool]$s.AntivirusEnabled;"
    "as=[bool]$s.AntiSpywareEnabled;sig=\"$($s.AntivirusSignatureVersion)\";sigAt=(F $s.AntivirusSignatureLastUpdated);"
    "age=[int]$s.AntivirusSignatureAge;tamper=[bool]$s.IsTamperProtected;mode=\"$($s.AMRunningMode)\";"
    "qs=(F $s.QuickScanStartTime);qe=(F $s.QuickScanEndTime);threats=$t} | ConvertTo-Json -Depth 5 -Compress\n";

constexpr std::string_view kPlatformDir = R"(C:\ProgramData\Microsoft\Windows Defender\Platform)";
// Tried in this order, after the folders under kPlatformDir have given nothing.
constexpr std::string_view kProgramFilesTools[] = {
    R"(C:\Program Files\Windows Defender\MpCmdRun.exe)",
    R"(C:\Program Files (x86)\Windows Defender\MpCmdRun.exe)",
};

constexpr size_t kLogLines = 8;

// One instance for the whole process, reached through state().
struct State {
  Mutex mu;
  std::condition_variable_any changed;  // a query or a scan ended
  Status cache GUARDED_BY(mu);
  Time cacheAt GUARDED_BY(mu);  // zero: the next Get queries (unless a scan runs)
  // Claimed under mu before the query starts, so that later callers wait instead of starting a
  // second one.
  bool querying GUARDED_BY(mu) = false;
  uint64_t queries GUARDED_BY(mu) = 0;  // queries ended, so that a waiter knows its one is in
  bool scanning GUARDED_BY(mu) = false;
  std::string scanStart GUARDED_BY(mu), scanFinish GUARDED_BY(mu), scanResult GUARDED_BY(mu);
  std::vector<std::string> scanLog GUARDED_BY(mu);
};

State& state() {
  static State s;
  return s;
}

std::string localNow() { return Format(clock::Now().Local(), kDateTime); }

bool isFile(const std::string& p) {
  auto st = platform::fs::Stat(p);
  return st && !st->IsDir();
}

struct Ran {
  int code = 0;  // -1: did not start
  std::string out;
  bool timedOut = false;
  std::string startError;
};

// Folds a failed start into code -1 with the reason in startError, so scanText can describe each
// outcome from one value.
Ran runMpCmdRun(const std::string& tool, std::vector<std::string> args, std::chrono::milliseconds limit) {
  platform::exec::Command cmd{.program = tool, .args = std::move(args), .timeout = limit, .combineOutput = true};
  executil::Hidden(cmd);
  auto r = platform::exec::Run(cmd);
  if (!r) return {.code = -1, .startError = r.error().text()};
  return {.code = r->exitCode, .out = std::move(r->out), .timedOut = r->timedOut};
}

std::string scanText(const Ran& r) {
  // Checked before the exit code, which says nothing useful about a process that was stopped.
  if (r.timedOut) return "扫描超时（1 小时仍未结束），已停止";
  switch (r.code) {
    case 0:
      return "扫描完成，没有发现威胁";
    case 1:
      return "扫描被中止（可能被其他安全软件拦下，或服务未启动）";
    case 2:
      return "扫描完成，发现威胁，Defender 已按策略处理";
  }
  if (r.code < 0) return "扫描启动失败：" + r.startError;
  return fmt::format("扫描异常结束（退出码 {}）", r.code);
}

std::string updateText(const Ran& r) {
  if (r.timedOut) return "更新超时（15 分钟仍未结束），已停止";
  switch (r.code) {
    case 0:
      // Exit code 0 covers both a fresh download and nothing to download; only the printed text
      // tells them apart, and case is ignored.
      if (text::ToLower(r.out).find("no update") != std::string::npos) return "病毒库已是最新，本次没有新版本";
      return "病毒库更新完成";
    case 1:
      return "更新失败：Defender 服务没在运行，或被其他安全软件接管了";
    case 2:
      return "更新中断：网络不通或连不上微软更新服务器";
  }
  return fmt::format("更新失败（退出码 {}）", r.code);
}

// Body of the background task. The scan runs without the lock, and its whole outcome is then
// stored under one lock, so Get cannot see a finished scan without its result.
void runScan(std::string tool) {
  Ran r = runMpCmdRun(tool, {"-Scan", "-ScanType", "1"}, kScanLimit);
  State& s = state();
  MutexLock lk(s.mu);
  s.scanning = false;
  s.scanFinish = localNow();
  s.scanResult = scanText(r);
  s.scanLog = tail(r.out, kLogLines);
  // What was cached predates the scan, so the next Get has to query again.
  s.cacheAt = Time();
  s.changed.notify_all();
}

}  // namespace

Status readDefender() {
  auto cmd = executil::PowerShell(kScript);
  cmd.combineOutput = true;
  cmd.timeout = kQueryLimit;
  auto r = platform::exec::Run(cmd);
  // A failing process is not treated apart: only what it printed counts.
  return parseQuery(r ? std::string_view(r->out) : std::string_view());
}

// Combines the cached Defender status with the scan fields kept here. The latter are copied
// together at the start, because the lock may be dropped further down.
Status Get() {
  State& s = state();
  MutexLock lk(s.mu);
  const bool scanning = s.scanning;
  const std::string start = s.scanStart, finish = s.scanFinish, result = s.scanResult;
  const std::vector<std::string> log = s.scanLog;
  Status st = s.cache;
  // An unavailable status is not reused, so a failed query is retried on the next call. During a
  // scan an available one serves whatever its age, even with cacheAt zeroed by StartQuickScan.
  const bool reuse = st.available && (scanning || (!s.cacheAt.IsZero() && clock::Now().Sub(s.cacheAt) < kCacheFor));
  if (!reuse) {
    if (s.querying) {
      // One query at a time: a caller arriving meanwhile takes its answer. The query's own limit
      // bounds the wait; the margin covers the kill.
      const uint64_t seen = s.queries;
      // Waits for the counter to move rather than for querying to turn false: another query could
      // begin before this thread wakes. If the wait runs out, the cache is returned as it stands.
      clock::WaitFor(s.changed, lk.Native(), kQueryLimit + std::chrono::seconds(10), {},
                     [&]() REQUIRES(s.mu) { return s.queries != seen; });
      st = s.cache;
    } else {
      s.querying = true;
      // The query may take up to its limit, and other callers need the lock meanwhile. querying
      // holds the place.
      lk.Unlock();
      st = readDefender();
      lk.Lock();
      s.cache = st;
      s.cacheAt = clock::Now();
      s.querying = false;
      s.queries++;
      s.changed.notify_all();
    }
  }
  lk.Unlock();
  st.scanning = scanning;
  st.scanStartedAt = start;
  st.scanFinishedAt = finish;
  st.scanResult = result;
  st.scanLog = log.empty() ? std::nullopt : std::optional(log);
  if (st.note.empty()) st.note = std::string(kNote);
  return st;
}

// Looks in the platform folders first, in descending text order of their names. A folder without
// the tool is passed over for the next, and a failed listing goes straight to the fixed paths.
Result<std::string> mpCmdRun() {
  if (auto entries = platform::fs::List(kPlatformDir)) {
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      if (platform::fs::IsDir(winpath::Join(kPlatformDir, e.name))) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& n : names) {
      std::string p = winpath::Join(kPlatformDir, n, "MpCmdRun.exe");
      if (isFile(p)) return p;
    }
  }
  for (auto p : kProgramFilesTools) {
    if (isFile(std::string(p))) return std::string(p);
  }
  return Fail(std::string(kNoMpCmdRun), Errc::kNotFound);
}

// Called under mu: the tool, unless a scan of ours runs.
Result<std::string> toolWhenIdle(const State& s, std::string_view busy) REQUIRES(s.mu) {
  if (s.scanning) return Fail(std::string(busy), Errc::kExists);
  return mpCmdRun();
}

Result<std::string> StartQuickScan() {
  State& s = state();
  std::string tool;
  {
    MutexLock lk(s.mu);
    auto found = toolWhenIdle(s, kScanRunning);
    if (!found) return Fail(found.error());
    tool = std::move(*found);
    // Set under the same lock as the idle check in toolWhenIdle. Releasing it in between would let
    // two callers both find no scan and start one each.
    s.scanning = true;
    s.scanStart = localNow();
    s.scanFinish.clear();
    s.scanResult.clear();
    s.scanLog.clear();
    s.cacheAt = Time();
  }
  // Started after the lock is released, since runScan takes it too.
  task::Go("guard-scan", [tool = std::move(tool)] { runScan(tool); });
  return std::string("已开始快速扫描，通常 1～3 分钟，进度会在这个页面实时更新");
}

// Unlike the scan, this blocks the caller until the tool ends or hits its limit. An exit code
// other than 0 still comes back as a value with its text; only a busy scanner or a missing tool is
// an error.
Result<std::string> UpdateSignature() {
  State& s = state();
  std::string tool;
  {
    MutexLock lk(s.mu);
    auto found = toolWhenIdle(s, kUpdateDuringScan);
    if (!found) return Fail(found.error());
    tool = std::move(*found);
  }
  Ran r = runMpCmdRun(tool, {"-SignatureUpdate"}, kUpdateLimit);
  MutexLock lk(s.mu);
  // The signature version and age in the cache may have changed, so the next Get queries afresh
  // unless a scan is running.
  s.cacheAt = Time();
  return updateText(r);
}

// Does not wait for the command, so Ok means that it was launched, not that a window opened.
veltrane::Status OpenSecurityCenter() {
  platform::exec::Command cmd{.program = "cmd", .args = {"/c", "start", "", "windowsdefender://threat"}};
  executil::Hidden(cmd);
  auto p = platform::exec::Start(cmd);
  if (!p) return Fail(p.error());
  return Ok();
}

namespace detail {

// Waits for the scan alone; a query may still be in flight on return.
void WaitIdle() {
  State& s = state();
  MutexLock lk(s.mu);
  s.changed.wait(lk, [&]() REQUIRES(s.mu) { return !s.scanning; });
}

void Reset() {
  State& s = state();
  MutexLock lk(s.mu);
  // Both must have ended, or a late writer would put its result into the state just cleared. The
  // queries counter is left alone, as waiters only compare it with an earlier reading.
  s.changed.wait(lk, [&]() REQUIRES(s.mu) { return !s.scanning && !s.querying; });
  s.cache = Status();
  s.cacheAt = Time();
  s.scanStart.clear();
  s.scanFinish.clear();
  s.scanResult.clear();
  s.scanLog.clear();
}

}  // namespace detail

}  // namespace veltrane::guard

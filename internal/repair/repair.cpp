/*
 * Runs repairs in two ways. A quick action waits for psRun and hands back its output, except temp,
 * which is emptied in-process once tempTarget has accepted the folder. A deep one is registered in
 * a process-wide map, started on its own task and followed through GetTask or ListTasks while
 * runDeep splits the output and appends it. The map is touched only under taskMu, and callers get
 * copies. Records are not removed here, so an ended task can still be asked for.
 */
#include "internal/repair/repair.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/executil/executil.h"
#include "internal/cleaner/run.h"
#include "internal/paths/paths.h"
#include "internal/startup/startup.h"
#include "platform/exec.h"
#include "platform/machine.h"

namespace veltrane::repair {

VELTRANE_JSON(TaskStatus, id, name, running, done, success, output, started, finished)

namespace {

namespace ex = platform::exec;

// Counts output lines only: finish adds its closing line past the cap, so a full record holds 501.
constexpr size_t kMaxLines = 500;

struct Deep {
  std::string_view action, name, command;
};
constexpr Deep kDeep[] = {
    {"sfc", "SFC 系统文件检查修复", "sfc /scannow"},
    {"dism", "DISM 系统映像修复", "DISM /Online /Cleanup-Image /RestoreHealth"},
    {"comps", "组件存储清理（WinSxS）", "DISM /Online /Cleanup-Image /StartComponentCleanup"},
    {"chkdsk", "磁盘错误检查(只读)", "chkdsk C: /scan"},
    {"netsock", "网络堆栈重置", "netsh winsock reset; netsh int ip reset"},
    {"compsanalyze", "组件存储分析（WinSxS）", "DISM /Online /Cleanup-Image /AnalyzeComponentStore"},
};

struct State {
  Mutex taskMu;
  std::map<std::string, TaskStatus, std::less<>> tasks GUARDED_BY(taskMu);
};
State& state() {
  static State s;
  return s;
}

void appendLines(const std::string& id, std::vector<std::string>& lines, bool isErr) {
  if (lines.empty()) return;
  State& s = state();
  MutexLock lk(s.taskMu);
  auto it = s.tasks.find(id);
  for (auto& l : lines) {
    // Past the cap the earliest lines stay and later ones are dropped. The batch is cleared in
    // either case, as runDeep uses one vector for both pipes and would otherwise send old lines
    // again.
    if (it == s.tasks.end() || it->second.output.size() >= kMaxLines) break;
    it->second.output.push_back(isErr ? "[err] " + l : std::move(l));
  }
  lines.clear();
}

void finish(const std::string& id, const Status& result) {
  State& s = state();
  MutexLock lk(s.taskMu);
  auto it = s.tasks.find(id);
  if (it == s.tasks.end()) return;
  TaskStatus& t = it->second;
  // The fields change under one lock, so a poller that sees done also sees success, the finish
  // time and the closing line.
  t.running = false;
  t.done = true;
  t.success = result.has_value();
  t.finished = clock::Now();
  t.output.push_back(result ? "[完成] 命令正常结束" : "[退出] " + result.error().text());
}

void runDeep(const std::string& id, std::string command) {
  // onOutput holds references to these locals, so they have to outlive its last call.
  LineSplitter outSplit, errSplit;
  std::vector<std::string> pending;
  // Both pipes arrive on the process's reader, each chunk as written; the splitters keep them apart.
  auto onOutput = [&](std::string_view chunk, bool isErr) {
    (isErr ? errSplit : outSplit).Feed(chunk, pending);
    appendLines(id, pending, isErr);
  };
  auto p = ex::Start(executil::PowerShell(command), onOutput);
  if (!p) return finish(id, Fail(p.error()));
  auto r = p->Wait();
  // A last line without a line feed is still in its splitter. The two are emptied one after the
  // other, so that the rest of stdout goes out before pending takes lines that get the [err] mark.
  outSplit.Finish(pending);
  appendLines(id, pending, false);
  errSplit.Finish(pending);
  appendLines(id, pending, true);
  if (!r) return finish(id, Fail(r.error()));
  if (r->exitCode != 0) return finish(id, Fail(ex::ExitText(*r)));
  finish(id, Ok());
}

}  // namespace

Status psRun(std::string_view script, std::string& output) {
  output.clear();
  auto cmd = executil::PowerShell(script);
  cmd.combineOutput = true;
  auto r = ex::Run(cmd);
  if (!r) return Fail(r.error());
  // Taken over before the exit code is looked at, so a failing script still hands back what it
  // printed.
  output = std::move(r->out);
  if (r->exitCode != 0) return Fail(ex::ExitText(*r));
  return Ok();
}

Result<std::string> tempTarget() {
  std::string t = platform::Getenv("TEMP");
  if (text::TrimSpace(t).empty()) return Fail("临时目录未设置（%TEMP% 为空），没有清理", Errc::kInvalid);
  if (!winpath::IsAbs(t)) return Failf("临时目录不是完整路径，没有清理：{}", t);
  t = winpath::Clean(t);
  // A share's root (\\host\share) is a drive root too, with or without its final separator.
  if (std::string vol = winpath::VolumeName(t); winpath::EqualFold(t, vol) || winpath::EqualFold(t, vol + "\\")) {
    return Failf("临时目录指向磁盘根目录，没有清理：{}", t);
  }
  return t;
}

Status QuickAction(std::string_view action, std::string& output) {
  output.clear();
  std::string script;
  if (action == "flushdns") {
    script = "ipconfig /flushdns | Out-String";
  } else if (action == "temp") {
    auto t = tempTarget();
    if (!t) return Fail(t.error());
    // The judge decides on where TEMP really lies, and the removal works on what it judged, never
    // following a junction: what is in use stays, as it did.
    auto st = cleaner::EmptyTempFolder(*t);
    if (!st) return Fail(st.error());
    output = "临时目录已清理";
    return Ok();
  } else if (action == "iconcache") {
    // PowerShell prints a bare string, so the closing literal becomes the action's output.
    script =
        "Add-Type -AssemblyName System.Drawing; ie4uinit.exe -show 2>$null; "
        "$p = Join-Path $env:LOCALAPPDATA 'IconCache.db'; "
        "if (Test-Path -LiteralPath $p) { Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue }; "
        "'图标缓存已重建'";
  } else if (action == "thumbcache") {
    script =
        "$d = Join-Path $env:LOCALAPPDATA 'Microsoft\\Windows\\Explorer'; "
        "Get-ChildItem -LiteralPath $d -Filter 'thumbcache_*' -Force -ErrorAction SilentlyContinue | "
        "Remove-Item -Force -ErrorAction SilentlyContinue; '缩略图缓存已清理'";
  } else {
    return Fail(fmt::format("未知的修复项: {}", action), Errc::kInvalid);
  }
  return psRun(script, output);
}

Result<TaskStatus> StartDeep(std::string_view action) {
  const Deep* d = nullptr;
  for (const auto& e : kDeep) {
    if (e.action == action) d = &e;
  }
  if (!d) return Failf("未知的深度修复项: {}", action);
  TaskStatus t;
  t.started = clock::Now();
  t.id = fmt::format("{}-{}", d->action, t.started.Unix());
  t.name = d->name;
  t.running = true;
  TaskStatus copy;
  {
    State& s = state();
    MutexLock lk(s.taskMu);
    // The record has to be in the map before the task starts, as appendLines and finish drop their
    // data when the id is not found. The copy is taken under the same lock, so it shows the task
    // running with no output.
    s.tasks[t.id] = t;
    copy = s.tasks[t.id];
  }
  task::Go("repair " + t.id, [id = t.id, cmd = std::string(d->command)] { runDeep(id, cmd); });
  return copy;
}

std::optional<TaskStatus> GetTask(std::string_view id) {
  State& s = state();
  MutexLock lk(s.taskMu);
  auto it = s.tasks.find(id);
  if (it == s.tasks.end()) return std::nullopt;
  return it->second;
}

std::vector<TaskStatus> ListTasks() {
  State& s = state();
  MutexLock lk(s.taskMu);
  std::vector<TaskStatus> out;
  out.reserve(s.tasks.size());
  // Map order is by id, so tasks come grouped by action and not by start: chkdsk ids precede sfc
  // ids whichever began first.
  for (const auto& [_, t] : s.tasks) out.push_back(t);
  return out;
}

bool IsAdmin() {
  std::string out;
  auto st = psRun(
      "if (([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
      "[Security.Principal.WindowsBuiltInRole]::Administrator)) { 'true' } else { 'false' }",
      out);
  // Searched rather than compared, since the printed word comes with a line break.
  return st && text::ToLower(out).find("true") != std::string::npos;
}

}  // namespace veltrane::repair

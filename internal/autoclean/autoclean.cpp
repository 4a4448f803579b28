/*
 * Switches a daily Windows scheduled task on and off by running schtasks, and does the cache
 * cleaning of a single run. It keeps no on/off flag of its own: GetState asks the scheduler each
 * time and reads the last run from the log file. The only state in memory is the task name, which
 * SetEdition picks, so it has to be called before anything that should address the other edition's
 * task. Runs and switches are appended to the log as one JSON line each.
 */
#include "internal/autoclean/autoclean.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/cleaner/run.h"
#include "internal/cleaner/scan.h"
#include "internal/executil/executil.h"
#include "internal/paths/paths.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::autoclean {

namespace fs = platform::fs;
namespace exec = platform::exec;

namespace {

constexpr std::string_view kReleaseTask = "Qarvel电脑管家-定时清理";
constexpr std::string_view kDevTask = "Qarvel电脑管家-定时清理（内测）";

struct Pkg {
  Mutex mu;
  std::string taskName GUARDED_BY(mu){kReleaseTask};
};

Pkg& pkg() {
  static Pkg p;
  return p;
}

// A finished schtasks run: the start error or the exit status, and what it printed.
struct Outcome {
  bool ok = false;
  std::string err;  // Go's %v of the process error
  std::string out;
};

// With combine set, error output joins `out` so a failure message can quote it. The query leaves
// it off to keep such text out of the XML.
Outcome schtasks(std::vector<std::string> args, bool combine) {
  exec::Command cmd;
  cmd.program = "schtasks";
  cmd.args = std::move(args);
  cmd.combineOutput = combine;
  executil::Hidden(cmd);
  auto r = exec::Run(cmd);
  if (!r) return {false, r.error().text(), ""};
  // Braced values are evaluated from left to right, so ExitText still sees the full result before
  // its output is moved away.
  return {r->exitCode == 0, exec::ExitText(*r), std::move(r->out)};
}

}  // namespace

void SetEdition(std::string_view edition) {
  MutexLock lk(pkg().mu);
  // Any value other than "dev" selects the release name. Separate names keep one edition from
  // replacing or deleting the other's task.
  pkg().taskName = edition == "dev" ? kDevTask : kReleaseTask;
}

std::string TaskName() {
  MutexLock lk(pkg().mu);
  return pkg().taskName;
}

std::string logPath() { return paths::Join("autoclean.log"); }

std::vector<std::string> keys(const std::vector<cleaner::Item>& items) {
  std::vector<std::string> out;
  for (const cleaner::Item& it : items) {
    // All three conditions must hold: an item of 0.9 MB is left out even if it is safe and in the
    // system group.
    if (it.group == "system" && it.level == "safe" && it.sizeMB >= 1) out.push_back(it.key);
  }
  return out;
}

// Logging is best effort: a failure to encode, create the folder or append is dropped, so it can't
// fail a cleaning or a switch.
void writeLog(std::string_view kind, int64_t count, std::string_view note, double freedMB) {
  LogEntry e{std::string(kind), Format(clock::Now().Local(), "2006-01-02 15:04:05"), truncMB(freedMB), count,
             std::string(note)};
  auto line = json::Encode(e);
  if (!line) return;
  if (!fs::MkdirAll(paths::Home(), 0755)) return;
  // One write per line: the scheduled run in its own process appends beside the window's.
  (void)fs::AppendFile(logPath(), *line + "\n", 0644);
}

std::optional<LogEntry> lastEntry() {
  auto body = fs::ReadFile(logPath());
  if (!body) return std::nullopt;
  return lastRunIn(*body);
}

std::pair<int64_t, double> RunOnce() {
  std::vector<std::string> ks = keys(cleaner::Scan());
  // An empty run is logged too, so the log shows that it took place.
  if (ks.empty()) {
    writeLog("run", 0, "没有够格清理的缓存（系统组安全档 1 MB 以上）", 0);
    return {0, 0};
  }
  double freed = 0;
  int64_t count = 0;
  for (const cleaner::RunResult& r : cleaner::Run(ks)) {
    freed += r.freedMB;
    // Three targets freeing 5, 0 and 2 MB return a count of 2 and 7 MB, while the note says 3.
    if (r.freedMB > 0) ++count;
  }
  // The note counts the targets taken, count the ones that freed space.
  writeLog("run", count, fmt::format("清理 {} 项（{}）", ks.size(), fmt::join(ks, "/")), freed);
  return {count, freed};
}

TaskInfo queryTask() {
  Outcome o = schtasks({"/Query", "/TN", TaskName(), "/XML"}, false);
  // A failed query, whatever its cause, reads as no task, so GetState reports the schedule as off.
  if (!o.ok) return {};
  return parseTaskXML(o.out);
}

Status Enable(std::string_view time) {
  auto hm = validTime(time);
  if (!hm) return Fail(hm.error());
  const std::string& exe = platform::Current().exePath;
  if (exe.empty()) return Fail("取不到程序路径：找不到程序自身的路径", Errc::kNotFound);
  // The quotes keep a program path with spaces in one piece when the task runs.
  std::string tr = fmt::format("\"{}\" {}", exe, kArg);
  // /F overwrites a task of the same name, so enabling again simply changes the time. /RL LIMITED
  // runs it without elevated rights.
  Outcome o = schtasks({"/Create", "/TN", TaskName(), "/SC", "DAILY", "/ST", *hm, "/TR", tr, "/F", "/RL", "LIMITED"},
                       true);
  if (!o.ok) return Fail(fmt::format("建计划任务失败：{} {}", o.err, text::TrimSpace(o.out)));
  writeLog("task", 0, "开启定时清理：每天 " + *hm, 0);
  // The time as the caller gave it; the task and its log line carry the normalised one.
  actlog::Add("清理", "开启定时清理，每天 " + std::string(time));
  return Ok();
}

Status Disable() {
  Outcome o = schtasks({"/Delete", "/TN", TaskName(), "/F"}, true);
  if (o.ok) writeLog("task", 0, "关闭定时清理", 0);
  // A task that is already gone counts as switched off, so calling this twice succeeds; the log
  // line above is written only for a real deletion.
  if (o.ok || missingTask(o.out)) {
    actlog::Add("清理", "关闭定时清理");
    return Ok();
  }
  return Fail(fmt::format("删计划任务失败：{} {}", o.err, text::TrimSpace(o.out)));
}

State GetState() {
  State s;
  s.taskName = TaskName();
  TaskInfo t = queryTask();
  s.enabled = t.found;
  if (t.found) {
    s.time = t.time;
    s.exec = t.program;
    s.arg = std::string(kArg);
    s.note = "计划任务每天 " + t.time + " 静默清一次安全档缓存";
  } else {
    s.note = "没开。开了只在半夜清缓存类，回收站和日志不碰";
  }
  // Filled in even when the schedule is off, so earlier results stay visible.
  if (auto last = lastEntry()) {
    s.lastRun = last->time;
    s.lastFreedMB = last->freedMB;
    s.lastCount = last->count;
  }
  return s;
}

}  // namespace veltrane::autoclean

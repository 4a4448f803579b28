/*
 * Lists the programs that start with Windows and switches them off and on again. Each switch-off
 * writes a record to the backups file before it touches the registry, a shortcut or a task, and a
 * switch-on drops that record after the item is back. A crash in between thus leaves a surplus
 * record and not a lost command, and the recovery step clears such records for Run values and
 * shortcuts. One mutex covers each read, change and save of the records. The scope string picks
 * the path: task, Run key, or otherwise a Startup folder.
 */
#include "internal/startup/startup.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/executil/executil.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored_list.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/place.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veltrane::startup {

namespace fs = platform::fs;
namespace reg = platform::reg;

namespace {

constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr std::string_view kStartupTail = R"(Microsoft\Windows\Start Menu\Programs\Startup)";
constexpr std::string_view kExpandType = "REG_EXPAND_SZ";
constexpr std::string_view kDamagedRecord = "这条记录已损坏，缺少原命令，没有恢复";

// Ties a scope name to its registry place. The two HKLM scopes share root and key path and differ
// in the view alone, so each OpenKey call has to add the view to its access rights.
struct runScope {
  std::string_view scope;
  reg::Root root;
  reg::View view;
};
constexpr runScope kScopes[] = {
    {"HKLM64", reg::HKLM, reg::Wow64_64Key},
    {"HKLM32", reg::HKLM, reg::Wow64_32Key},
    {"HKCU", reg::HKCU, 0},
};

// The pointer leads into the static table and stays valid. Null means the scope is no Run key, and
// the callers then go on to the other kinds of scope.
const runScope* runScopeOf(std::string_view scope) {
  for (const auto& s : kScopes) {
    if (s.scope == scope) return &s;
  }
  return nullptr;
}

// Keeps tasks with a log-on or boot trigger and reports the first action of each. With no match it
// prints nothing, which parseTasks reads as an empty list.
constexpr std::string_view kTaskQuery =
    "$ErrorActionPreference='SilentlyContinue'\n"
    "$r = @(Get-ScheduledTask | Where-Object {\n"
    "  $_.TaskPath -notlike '\\Microsoft\\*' -and $_.State -ne 'Disabled' -and\n"
    "  @($_.Triggers | Where-Object { $_.CimClass.CimClassName -eq 'MSFT_TaskLogonTrigger' -or "
    "$_.CimClass.CimClassName -eq 'MSFT_TaskBootTrigger' }).Count -gt 0\n"
    "} | ForEach-Object {\n"
    "  $a = @($_.Actions)[0]\n"
    "  [pscustomobject]@{ name = $_.TaskName; path = $_.TaskPath; cmd = (\"$($a.Execute) $($a.Arguments)\").Trim() }\n"
    "})\n"
    "if ($r.Count -gt 0) { $r | ConvertTo-Json -Compress -Depth 3 }\n";

// Toggles read, change and write the records file; one at a time so none is lost.
Mutex mu;

Item makeItem(std::string_view scope, std::string_view key, std::string name, std::string command, bool exists,
              bool enabled) {
  return Item{std::string(scope) + "|" + std::string(key), std::move(name), std::move(command), std::string(scope),
              scopeSource(scope), exists, enabled};
}

void listRunKeys(std::vector<Item>& out) {
  for (const auto& s : kScopes) {
    auto k = reg::OpenKey(s.root, kRunKey, reg::Read | s.view);
    if (!k) continue;
    auto values = k->ReadValues();
    if (!values) continue;
    for (const auto& v : *values) {
      if (v.type != reg::SZ && v.type != reg::EXPAND_SZ) continue;
      out.push_back(makeItem(s.scope, v.name, v.name, v.data, resolveExe(v.data).second, true));
    }
  }
}

void listFolder(std::string_view scope, const std::string& dir, std::vector<Item>& out) {
  auto entries = fs::List(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.IsDir() || !text::ToLower(e.name).ends_with(".lnk")) continue;
    std::string shown = e.name.substr(0, e.name.rfind('.'));
    // The id keeps the full file name, since Disable looks the file up by it; the extension is cut
    // from the shown name alone, so Notes.lnk is listed as Notes.
    out.push_back(makeItem(scope, e.name, shown, winpath::Join(dir, e.name), true, true));
  }
}

// Without PowerShell the scheduler is the one schtasks serves (where the daily auto-clean lives);
// its tasks are listed from its XML.
std::vector<taskRaw> storeTasks() {
  platform::exec::Command cmd;
  cmd.program = "schtasks";
  cmd.args = {"/Query", "/XML"};
  executil::Hidden(cmd);
  auto o = platform::exec::Run(cmd);
  if (!o || o->exitCode != 0) return {};
  return parseTaskStore(o->out);
}

std::vector<Item> tasks() {
  auto cmd = executil::PowerShell(kTaskQuery);
  auto o = platform::exec::Run(cmd);
  std::vector<taskRaw> rows;
  // Just a missing PowerShell leads to schtasks; if it ran and failed, no tasks are listed.
  if (!o && o.error().Is(Errc::kNotFound)) {
    rows = storeTasks();
  } else if (o && o->exitCode == 0) {
    rows = parseTasks(o->out);
  }
  std::vector<Item> out;
  for (const auto& t : rows) {
    std::string full = t.path;
    if (!full.ends_with('\\')) full += '\\';
    full += t.name;
    out.push_back(makeItem("TaskScheduler", full, full, t.cmd, resolveExe(t.cmd).second, true));
  }
  return out;
}

Status saveBackups(const std::vector<Backup>& recs) {
  auto data = json::EncodeIndent(recs);
  if (!data) return Fail(data.error());
  if (auto st = fs::MkdirAll(paths::Home(), 0755); !st) return st;
  return fs::WriteFileAtomic(backupPath(), *data, 0600);
}

// A damaged file is kept aside, never read as empty: the disabled Run values and the stashed
// shortcuts' places exist nowhere else. The records still readable are saved afresh, so they can
// be switched back on.
Result<std::vector<Backup>> loadBackups() {
  // Passing saveBackups lets the reader write the readable records afresh, so even a load can
  // change the file and needs mu held, as each caller here does.
  auto read = paths::ReadStoredList<Backup>(backupPath(), "启动项备份", saveBackups);
  if (!read.state) return Fail(read.state.error());
  return std::move(read.items);
}

std::string nowText() { return Format(clock::Now().Local(), "2006-01-02 15:04:05"); }

// Output joined and trimmed, for the "%v %s" failure texts.
std::optional<std::string> runTaskCmd(std::string_view verb, std::string_view fullName) {
  // Both parts pass through psLit, so a quote in a task name stays part of the literal. The Stop
  // preference turns a cmdlet error into a failed run, and nullopt stands for success.
  auto [path, name] = splitTask(fullName);
  std::string script = "$ErrorActionPreference='Stop'; " + std::string(verb) + " -TaskPath " + psLit(path) +
                       " -TaskName " + psLit(name) + " | Out-Null; 'ok'";
  auto cmd = executil::PowerShell(script);
  cmd.combineOutput = true;
  auto o = platform::exec::Run(cmd);
  if (!o) return o.error().text();
  if (o->exitCode == 0) return std::nullopt;
  std::string msg = platform::exec::ExitText(*o);
  std::string_view rest = text::TrimSpace(o->out);
  if (!rest.empty()) msg += " " + std::string(rest);
  return msg;
}

// Names are joined to a folder path, so separators, colons and the dot names are refused;
// "..\x.lnk" would otherwise lead out of the folder.
bool bareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

std::string folderOf(std::string_view scope) { return scope == "CommonStartup" ? commonStartupDir() : userStartupDir(); }

// A free name in the stash: two folders may both hold a Notes.lnk.
std::string stashTarget(std::string_view name) {
  std::string first = winpath::Join(stashDir(), name);
  // Lstat also counts a dangling link as taken. With Notes.lnk there, the loop tries "Notes
  // (2).lnk" next.
  if (!fs::Lstat(first)) return first;
  std::string ext = winpath::Ext(name);
  std::string stem(name.substr(0, name.size() - ext.size()));
  for (int n = 2;; n++) {
    std::string p = winpath::Join(stashDir(), stem + " (" + std::to_string(n) + ")" + ext);
    if (!fs::Lstat(p)) return p;
  }
}

Status fail(std::string_view prefix, const Error& e) { return Fail(std::string(prefix) + e.text(), e.code()); }

// Appends the record before the change is made; when the change fails the record is taken back.
Status recordThen(std::vector<Backup>& recs, Backup rec, const std::function<Status()>& change) {
  rec.disabledAt = nowText();
  recs.push_back(std::move(rec));
  // Nothing has been changed yet, so a failed save can simply return.
  if (auto st = saveBackups(recs); !st) return st;
  if (auto st = change(); !st) {
    // The new record is the last one, so this removes exactly it. The error returned is that of
    // the change, whatever becomes of the second save.
    recs.pop_back();
    (void)saveBackups(recs);
    return st;
  }
  return {};
}

// Drops the record after the change; when that cannot be saved the change is undone.
Status forgetAfter(std::vector<Backup>& recs, size_t at, const std::function<void()>& undo) {
  // The index comes from Enable's search of the same vector under the same lock. If the save
  // fails, the file still holds the record, so undo has to switch the item off again to match it.
  recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(at));
  if (auto st = saveBackups(recs); !st) {
    undo();
    return st;
  }
  return {};
}

}  // namespace

std::string backupPath() { return paths::Join("startup-backup.json"); }

int Recover() {
  MutexLock lk(mu);
  auto loaded = loadBackups();
  if (!loaded) return 0;
  std::vector<Backup>& recs = *loaded;
  size_t before = recs.size();
  // A record is written before its change and dropped after its undoing: one whose item is in its
  // place again is what a crash between the two left.
  std::erase_if(recs, [](const Backup& b) {
    if (const runScope* s = runScopeOf(b.scope)) {
      auto k = reg::OpenKey(s->root, kRunKey, reg::QueryValue | s->view);
      if (!k) return false;
      auto v = k->GetStringValue(b.name);
      // The data must match too: a value of the same name with another command may be a different
      // entry, and its record stays.
      return v && *v == b.command;
    }
    if (b.scope == "TaskScheduler" || b.filePath.empty() || !bareName(b.name)) return false;
    // Both halves are needed: while the stash still holds the shortcut, the record is the way back
    // to it, even if a file of that name has since appeared in the folder.
    return !fs::Lstat(b.filePath) && fs::Lstat(winpath::Join(folderOf(b.scope), b.name)).has_value();
  });
  int dropped = static_cast<int>(before - recs.size());
  if (dropped > 0) (void)saveBackups(recs);
  return dropped;
}

std::optional<std::string> BackupDamage() {
  MutexLock lk(mu);
  auto r = loadBackups();
  // Loading comes first because it is what sets a newly damaged file aside; without it the notice
  // would miss fresh damage.
  if (!r) return r.error().text();
  return paths::ListDamagedNotice<Backup>(backupPath(), "name");
}
std::string stashDir() { return paths::Join("startup-disabled"); }
std::string userStartupDir() { return winpath::Join(platform::Getenv("APPDATA"), kStartupTail); }
std::string commonStartupDir() { return winpath::Join(platform::Getenv("ProgramData"), kStartupTail); }

std::pair<std::string, bool> resolveExe(std::string_view command) {
  std::string target = exeTarget(command);
  if (target.empty()) return {"", false};
  // Expansion follows the cut, so spaces inside a variable's value cannot shorten the path.
  target = expandDollar(target, [](std::string_view n) { return platform::Getenv(n); });
  // Windows expands these at log-on; an unknown one stays as written and cannot be found.
  target = platform::ExpandEnvironmentStrings(target);
  if (target.starts_with('%')) return {target, false};
  target = winpath::Clean(target);
  auto st = fs::Stat(target);
  return {target, st && !st->IsDir()};
}

std::vector<Item> List() {
  std::vector<Item> out;
  listRunKeys(out);
  listFolder("UserStartup", userStartupDir(), out);
  listFolder("CommonStartup", commonStartupDir(), out);
  for (auto& t : tasks()) out.push_back(std::move(t));
  std::vector<Backup> recs;
  {
    // Held for the load alone, so the slow task query and the file checks run without blocking a
    // switch.
    MutexLock lk(mu);
    recs = loadBackups().value_or(std::vector<Backup>{});
  }
  for (const auto& b : recs) {
    // A shortcut's record has no command, so its place in the stash is shown instead.
    std::string cmd = b.filePath.empty() ? b.command : b.filePath;
    bool exists = resolveExe(cmd).second;
    out.push_back(makeItem(b.scope, b.name, b.name, std::move(cmd), exists, false));
  }
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
    if (a.enabled != b.enabled) return a.enabled;
    return text::ToLower(a.name) < text::ToLower(b.name);
  });
  return out;
}

Status Disable(std::string_view scope, std::string_view name) {
  MutexLock lk(mu);
  // Damage found now is reported before anything changes; once it is kept aside a fresh file
  // overwrites nothing.
  auto loaded = loadBackups();
  if (!loaded) return Fail(loaded.error());
  auto& recs = *loaded;
  // The four empty fields are filled in as a branch learns them. A task needs no command, path or
  // type, since it is disabled where it stands.
  Backup rec{std::string(scope), std::string(name), "", "", "", ""};

  if (scope == "TaskScheduler") {
    return recordThen(recs, rec, [&]() -> Status {
      if (auto err = runTaskCmd("Disable-ScheduledTask", name)) return Fail("禁用计划任务失败：" + *err);
      return {};
    });
  }

  if (const runScope* s = runScopeOf(scope)) {
    // Opening with both rights before anything is recorded makes missing rights show up while no
    // record has been added.
    auto k = reg::OpenKey(s->root, kRunKey, reg::QueryValue | reg::SetValue | s->view);
    if (!k) return fail("打开注册表失败（系统级项需要管理员）：", k.error());
    reg::ValueType type = reg::SZ;
    auto v = k->GetStringValue(name, &type);
    if (!v) return fail("读取启动项失败：", v.error());
    rec.command = *v;
    // The type is kept so that Enable can write a value holding references such as %ProgramFiles%
    // back as expandable.
    if (type == reg::EXPAND_SZ) rec.valueType = kExpandType;
    return recordThen(recs, rec, [&]() -> Status {
      if (auto st = k->DeleteValue(name); !st) return fail("禁用失败（系统级项需要管理员）：", st.error());
      return {};
    });
  }

  if (!bareName(name)) return Fail("启动项文件名不对，只能是文件名本身：" + std::string(name), Errc::kInvalid);
  std::string src = winpath::Join(folderOf(scope), name);
  if (auto st = fs::Lstat(src); !st) return fail("找不到启动项文件：", st.error());
  if (auto st = fs::MkdirAll(stashDir(), 0755); !st) return st;
  // Chosen before the record is written, because the record must name the place the shortcut is
  // about to go to.
  rec.filePath = stashTarget(name);
  // The entry itself (a link moves as a link), judged where its folder really lies.
  auto judged = platform::place::Ask(src, platform::place::Purpose::kMoveAway, {.entry = true});
  if (!judged.allowed) return Fail("移动启动项失败：" + judged.reason, Errc::kAccessDenied);
  return recordThen(recs, rec, [&]() -> Status {
    auto into = platform::place::HoldNew(rec.filePath);
    Status st = into.allowed ? platform::place::Move(judged, into) : Status(Fail(into.reason));
    if (!st) return fail("移动启动项失败：", st.error());
    return {};
  });
}

Status Enable(std::string_view scope, std::string_view name) {
  MutexLock lk(mu);
  auto loaded = loadBackups();
  if (!loaded) return Fail(loaded.error());
  auto& recs = *loaded;
  auto it = std::find_if(recs.begin(), recs.end(), [&](const Backup& b) { return b.scope == scope && b.name == name; });
  if (it == recs.end()) {
    // A record only the kept copy holds, unreadable there: never acted on as an empty one.
    if (paths::UnreadableHas<Backup>(backupPath(), "name", name)) return Fail(std::string(kDamagedRecord), Errc::kInvalid);
    return Fail("没有找到这个启动项的禁用记录", Errc::kNotFound);
  }
  size_t at = static_cast<size_t>(it - recs.begin());
  // A copy, since forgetAfter erases the element and the undo below still reads its path.
  const Backup rec = *it;

  if (scope == "TaskScheduler") {
    if (auto err = runTaskCmd("Enable-ScheduledTask", name)) return Fail("恢复计划任务失败：" + *err);
    return forgetAfter(recs, at, [&] { (void)runTaskCmd("Disable-ScheduledTask", name); });
  }

  if (const runScope* s = runScopeOf(scope)) {
    // An empty command would put back a Run value that starts nothing.
    if (rec.command.empty()) return Fail(std::string(kDamagedRecord), Errc::kInvalid);
    auto k = reg::OpenKey(s->root, kRunKey, reg::SetValue | s->view);
    if (!k) return fail("打开注册表失败（系统级项需要管理员）：", k.error());
    Status st = rec.valueType == kExpandType ? k->SetExpandStringValue(name, rec.command)
                                             : k->SetStringValue(name, rec.command);
    if (!st) return fail("恢复失败（系统级项需要管理员）：", st.error());
    return forgetAfter(recs, at, [&] { (void)k->DeleteValue(name); });
  }

  if (!bareName(name)) return Fail("启动项文件名不对，只能是文件名本身：" + std::string(name), Errc::kInvalid);
  if (rec.filePath.empty()) return Fail("缺少原文件路径，无法恢复", Errc::kInvalid);
  std::string target = winpath::Join(folderOf(scope), name);
  // Only a file of the stash goes back, and only into the start-up folder as it really lies.
  auto from = platform::place::HoldNew(rec.filePath);
  auto stash = fs::Canonical(stashDir());
  // The recorded path is data from a file, so its resolved form is compared with the resolved
  // stash, and the shortcut must still exist there.
  if (!from.allowed || !from.exists || !stash || !winpath::IsUnder(from.real, *stash)) {
    return Fail("恢复启动项失败：禁用记录里的文件不在停用区：" + rec.filePath, Errc::kInvalid);
  }
  auto into = platform::place::Ask(target, platform::place::Purpose::kMoveAway, {.entry = true});
  if (!into.allowed) return Fail("恢复启动项失败：" + into.reason, Errc::kAccessDenied);
  if (auto st = platform::place::Move(from, into); !st) return fail("恢复启动项失败：", st.error());
  // If the record cannot be dropped, the shortcut returns to the stash place the record names, so
  // a later Enable can find it.
  return forgetAfter(recs, at, [&] { (void)fs::Rename(target, rec.filePath); });
}

}  // namespace veltrane::startup

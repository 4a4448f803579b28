/*
 * Lists processes by memory use, marks those that must be left alone, and trims, ends or suspends
 * the others one at a time or in batches. ListProcs records the start time of each pid it hands
 * out when it is known, and the actions need that record, so a pid must have been listed before it
 * can be acted on. An action first checks the facts about the host, then opens the process and
 * acts. StartTrim runs the same trim on a background task whose progress TrimProgress copies out
 * under a shared lock.
 */
#include "internal/memory/memory.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/num.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "platform/machine.h"
#include "platform/proc.h"
#include "platform/proc_guard.h"
#include "platform/sys.h"

namespace veltrane::memory {

VELTRANE_JSON(Info, totalMB, availMB, usedMB, percent, commitMB, commitUsedMB, admin)
VELTRANE_JSON(ProcUse, pid, name, memMB, cpuPct, path, critical, reason, foreground, suspended, ioMBs)
VELTRANE_JSON(ItemResult, pid, name, ok, msg, beforeMB, afterMB, freedMB)
VELTRANE_JSON(Result, beforeAvailMB, afterAvailMB, beforeRssMB, afterRssMB, freedMB, items, message)
VELTRANE_JSON(TrimTask, id, running, done, index, total, current, currentPid, freedMB, failed, skipped, items,
              beforeRssMB, afterRssMB, beforeAvailMB, afterAvailMB, message, started, finished)

namespace {

namespace proc = platform::proc;

constexpr double kMiB = 1 << 20;
constexpr std::string_view kSelf = "本程序自身";
constexpr std::string_view kForeground = "当前正在前台使用";
constexpr std::string_view kChanged = "进程已变化，请刷新列表";
constexpr std::string_view kGoneSkipped = "进程已退出，跳过";
constexpr std::string_view kOtherUser = "其他用户的进程";
// More rows than any list hands out; past it, rows of processes that are gone are dropped.
constexpr size_t kListedCap = 4096;

// Keys must be lower case, because criticalReason lowers the name before looking it up; a key with
// a capital would never match.
const std::unordered_map<std::string, std::string>& criticalNames() {
  static const std::unordered_map<std::string, std::string> t = {
      {"system", "系统内核进程"},
      {"system idle process", "系统空闲进程"},
      {"idle", "系统空闲进程"},
      {"registry", "注册表进程"},
      {"memory compression", "内存压缩"},
      {"secure system", "安全内核"},
      {"smss.exe", "会话管理器"},
      {"csrss.exe", "客户端/服务器运行时"},
      {"wininit.exe", "Windows 初始化"},
      {"winlogon.exe", "登录进程"},
      {"services.exe", "服务控制管理器"},
      {"lsass.exe", "本地安全认证"},
      {"svchost.exe", "系统服务宿主（牵连多个服务）"},
      {"dwm.exe", "桌面窗口管理器"},
      {"explorer.exe", "资源管理器（桌面/任务栏）"},
      {"audiodg.exe", "音频设备图"},
      {"wmiprvse.exe", "WMI 提供程序"},
      {"msmpeng.exe", "Defender 反病毒引擎"},
      {"mssense.exe", "Defender 传感器"},
      {"securityhealthservice.exe", "Windows 安全中心"},
      {"smartscreen.exe", "SmartScreen 筛选"},
      {"taskmgr.exe", "任务管理器"},
      {"veltrane.exe", std::string(kSelf)},
      {"doubaowork.exe", "豆包办公（正在使用）"},
      {"doubao.exe", "豆包客户端（正在使用）"},
      {"feishu.exe", "飞书（正在使用）"},
      {"lark.exe", "飞书（正在使用）"},
      {"wenwu.exe", "输入法"},
      {"ctfmon.exe", "输入法/文本服务"},
  };
  return t;
}

// The two mutexes are never held together, so there is no lock order to keep. An empty seam means
// the default: foreground pid 0, and a total summed from the process table.
struct State {
  Seam<std::function<int32_t()>> foreground;
  Seam<std::function<double()>> totalRSS;

  Mutex listMu;
  std::map<int32_t, Time> listed GUARDED_BY(listMu);  // start time of every pid a list handed out

  Mutex trimMu;
  std::shared_ptr<TrimTask> lastTrim GUARDED_BY(trimMu);
  std::string lastStamp GUARDED_BY(trimMu);
  int sameStamp GUARDED_BY(trimMu) = 0;  // tasks started before this one in the same second
};

State& state() {
  static State s;
  return s;
}

int32_t foregroundPID() {
  auto fn = state().foreground.Get();
  return fn ? fn() : 0;
}

void recordListed(const std::vector<proc::Process>& kept) {
  auto& s = state();
  MutexLock lk(s.listMu);
  // Pruning happens only above the cap and before the new rows are added, so the map can pass 4096
  // for a while. Rows from earlier lists stay usable until then, and a pid listed again takes its
  // newer start time.
  if (s.listed.size() > kListedCap) {
    std::erase_if(s.listed, [](const auto& e) { return !proc::Get(e.first, 0); });
  }
  for (const auto& p : kept) {
    // A process whose start time is unknown gets no entry, as there would be nothing to tell it
    // from a later process with the same pid.
    if (!p.start.IsZero()) s.listed[p.pid] = p.start;
  }
}

// Opens a pid the page took from a list, provided it is still the process listed then.
veltrane::Result<proc::Handle> openListed(int32_t pid) {
  std::optional<Time> start;
  {
    // The start time is copied out so that the lock is not held while the process is opened.
    MutexLock lk(state().listMu);
    if (auto it = state().listed.find(pid); it != state().listed.end()) start = it->second;
  }
  if (!start) return Fail(Error(std::string(kChanged), Errc::kNotFound).Wrap("打开进程失败（可能权限不足）"));
  // The system reuses pids, so the number alone does not identify a process; the recorded start
  // time goes along with it.
  auto h = proc::Open(pid, *start);
  if (!h) return Fail(h.error().Wrap("打开进程失败（可能权限不足）"));
  return h;
}

// Why no action may touch pid, from facts about the host: another user's process, or one the
// session stands on; nullopt when it may be acted on.
std::optional<std::string> hostRefusal(int32_t pid) {
  auto p = proc::Get(pid, proc::kOwner);
  if (!p) return std::nullopt;  // gone: opening it reports that
  // Checked first because it needs only this one process, while the roles below need the whole
  // table.
  if (!proc::OwnProcess(*p)) return std::string(kOtherUser);
  auto all = proc::List(proc::kOwner);
  if (!all) return std::nullopt;
  auto crit = proc::HostCritical(*all);
  if (auto it = crit.find(pid); it != crit.end()) return it->second;
  return std::nullopt;
}

// Returns an empty name for a process that can't be read; runTrim takes that as having exited.
std::string nameOf(int32_t pid) {
  auto p = proc::Get(pid, proc::kImage);
  return p ? p->name : std::string();
}

// What the list marks critical: a protected name, another user's process, one the session stands on.
std::optional<std::string> protection(int32_t pid, const std::string& name) {
  // The name is tried first since it costs no system call. The batches ask here before acting
  // because TrimWorkSet and KillProcess check the host facts but not the name.
  if (auto [reason, prot] = criticalReason(name); prot) return reason;
  return hostRefusal(pid);
}

// Gives 0 for a process that is gone, so after a successful end the whole earlier figure counts as
// freed.
double procRSSMB(int32_t pid) {
  auto p = proc::Get(pid, proc::kMemory);
  return p ? num::Round1(static_cast<double>(p->workingSet) / kMiB) : 0;
}

double totalRSSMB() {
  if (auto fn = state().totalRSS.Get()) return fn();
  auto all = proc::List(proc::kMemory);
  if (!all) return 0;
  double sum = 0;
  // Memory shared between processes is counted in each of them, so the sum is useful for comparing
  // before and after rather than as physical memory in use.
  for (const auto& p : *all) sum += static_cast<double>(p.workingSet) / kMiB;
  return num::Round1(sum);
}

// Growth counts as nothing freed: 120 to 80 gives 40, while 80 to 120 gives 0, so one growing
// process can't lower a total.
double freed(double before, double after) { return after < before ? num::Round1(before - after) : 0; }

// Running totals since the process started, so only the difference between two of them says
// anything about current use.
struct snap {
  double cpuSec = 0;
  uint64_t io = 0;
  bool ioReadable = false;
};

std::map<int32_t, snap> snapshot(const std::vector<int32_t>& pids) {
  std::map<int32_t, snap> out;
  for (int32_t pid : pids) {
    snap s;
    if (auto p = proc::Get(pid, proc::kTimes | proc::kIO)) {
      s = {p->userSec + p->systemSec, p->readBytes + p->writeBytes, p->ioReadable};
    }
    out[pid] = s;
  }
  return out;
}

// CPU percent and MiB/s by pid over the window.
std::pair<std::map<int32_t, double>, std::map<int32_t, double>> sampleUsage(const std::vector<int32_t>& pids,
                                                                            std::chrono::nanoseconds window) {
  auto first = snapshot(pids);
  clock::Sleep(window);
  auto second = snapshot(pids);
  std::map<int32_t, double> cpu, io;
  double secs = std::chrono::duration<double>(window).count();
  // An empty window would divide by zero; with empty maps the caller keeps its initial values.
  if (secs <= 0) return {};
  for (const auto& [pid, a] : first) {
    auto it = second.find(pid);
    if (it == second.end()) continue;
    const snap& b = it->second;
    // 100 stands for one fully used core and is not divided by the number of cores: 0.5 CPU
    // seconds in a 1 second window gives 50, and two busy cores give 200.
    cpu[pid] = num::Round1((b.cpuSec - a.cpuSec) / secs * 100);
    // The counters are unsigned, so a lower second value would wrap to a huge rate; such a pid
    // gets no figure. Otherwise 3 MiB moved in half a second gives 6.
    if (a.ioReadable && b.ioReadable && b.io >= a.io) io[pid] = num::Round1(static_cast<double>(b.io - a.io) / secs / kMiB);
  }
  return {cpu, io};
}

Info figures(double& rss) {
  rss = totalRSSMB();
  return GetInfo();
}

// The batch trim and the batch end: protected processes are refused with refusal and the reason.
Result batch(const std::vector<int32_t>& pids, std::string_view refusal, Status (*act)(int32_t),
             std::string_view done) {
  Result r;
  r.beforeAvailMB = figures(r.beforeRssMB).availMB;
  for (int32_t pid : pids) {
    // The name is read before acting, because an ended process has none to show.
    ItemResult it{pid, nameOf(pid)};
    it.beforeMB = procRSSMB(pid);
    // A refused process still gets an item, so the result has one entry for each pid asked for, in
    // the same order. A failure is likewise noted in its item and does not stop the rest.
    if (auto reason = protection(pid, it.name)) {
      it.msg = std::string(refusal) + *reason;
      r.items.push_back(std::move(it));
      continue;
    }
    if (auto st = act(pid); st) {
      it.ok = true;
      it.msg = std::string(done);
    } else {
      it.msg = st.error().text();
    }
    it.afterMB = procRSSMB(pid);
    it.freedMB = freed(it.beforeMB, it.afterMB);
    r.items.push_back(std::move(it));
  }
  r.afterAvailMB = figures(r.afterRssMB).availMB;
  // Taken from the totals over all processes, not from the items, so it also reflects what other
  // programs did meanwhile. It is cut to whole MB and never negative: 5000.7 before and 4200.2
  // after gives 800.
  r.freedMB = std::max<int64_t>(0, static_cast<int64_t>(r.beforeRssMB - r.afterRssMB));
  auto ok = std::count_if(r.items.begin(), r.items.end(), [](const ItemResult& i) { return i.ok; });
  r.message = fmt::format("处理 {} 个进程，成功 {} 个，进程总占用下降 {} MB", r.items.size(), ok, r.freedMB);
  return r;
}

void runTrim(const std::shared_ptr<TrimTask>& t, const std::vector<int32_t>& pids) {
  auto& mu = state().trimMu;
  for (int32_t pid : pids) {
    ItemResult it{pid, nameOf(pid)};
    it.beforeMB = procRSSMB(pid);
    {
      // The lock is taken only to publish progress and is released before the process is touched,
      // so a poll does not wait for a slow trim.
      MutexLock lk(mu);
      t->currentPid = pid;
      t->current = it.name;
    }
    // An item starts as skipped and loses that mark only once a trim succeeded or really failed.
    // Protected and vanished processes therefore count as skipped, not failed.
    bool skipped = true, failed = false;
    if (auto reason = protection(pid, it.name)) {
      it.msg = "跳过：" + *reason;
    } else if (it.name.empty()) {
      it.msg = std::string(kGoneSkipped);
    } else if (auto st = TrimWorkSet(pid); st) {
      it.ok = true;
      it.msg = "已释放";
      skipped = false;
    } else if (st.error().Is(Errc::kNotFound)) {  // gone meanwhile, or not the process listed
      it.msg = std::string(kGoneSkipped);
    } else {
      it.msg = st.error().text();
      skipped = false;
      failed = true;
    }
    it.afterMB = procRSSMB(pid);
    it.freedMB = freed(it.beforeMB, it.afterMB);
    MutexLock lk(mu);
    t->skipped += skipped ? 1 : 0;
    t->failed += failed ? 1 : 0;
    t->freedMB = num::Round1(t->freedMB + it.freedMB);
    t->items.push_back(std::move(it));
    // Raised only after the item is stored, so index equals the number of finished items in any
    // copy a poll takes.
    t->index++;
  }
  // Everything final is written under one lock, so a poll that sees done also sees the closing
  // figures and the message.
  MutexLock lk(mu);
  t->afterRssMB = totalRSSMB();
  t->afterAvailMB = GetInfo().availMB;
  t->running = false;
  t->done = true;
  t->current.clear();
  t->currentPid = 0;
  t->finished = clock::Now();
  auto ok = std::count_if(t->items.begin(), t->items.end(), [](const ItemResult& i) { return i.ok; });
  t->message = fmt::format("处理 {} 个进程，成功 {} 个，累计释放 {} MB", t->items.size(), ok,
                           static_cast<int64_t>(t->freedMB));
}

}  // namespace

std::pair<std::string, bool> criticalReason(std::string_view name) {
  if (name.empty()) return {"", false};
  std::string low = text::ToLower(name);
  if (auto it = criticalNames().find(low); it != criticalNames().end()) return {it->second, true};
  // Covers other programs of the same family that the table does not name, for example
  // "veltrane-test".
  if (low.starts_with("veltrane")) return {std::string(kSelf), true};
  return {"", false};
}

bool IsAdmin() { return platform::Current().elevated; }

Info GetInfo() {
  Info in;
  in.admin = IsAdmin();
  auto m = platform::sys::Memory();
  // When the memory figures can't be read, only the admin flag is filled in.
  if (!m) return in;
  in.totalMB = m->totalPhys >> 20;
  in.availMB = m->availPhys >> 20;
  // The amounts are unsigned, so the comparison keeps the subtraction from wrapping when more is
  // reported available than exists. Shifting by 20 turns bytes into whole MiB.
  in.usedMB = m->availPhys < m->totalPhys ? (m->totalPhys - m->availPhys) >> 20 : 0;
  in.percent = m->totalPhys ? m->load : 0;
  in.commitMB = m->commitLimit >> 20;
  in.commitUsedMB = std::min(m->committed, m->commitLimit) >> 20;
  return in;
}

std::vector<ProcUse> ListProcs(int n) {
  if (n <= 0) return {};
  auto all = proc::List(proc::kImage | proc::kMemory | proc::kState | proc::kTimes | proc::kOwner);
  if (!all) return {};
  // Must come before the loop below, which moves entries out of the table, and before the cut to n
  // rows, since the roles are worked out from all processes.
  auto hostCrit = proc::HostCritical(*all);
  int32_t fg = foregroundPID();
  std::vector<proc::Process> named;
  for (auto& p : *all) {
    if (!p.name.empty()) named.push_back(std::move(p));
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.workingSet > b.workingSet; });
  if (named.size() > static_cast<size_t>(n)) named.resize(static_cast<size_t>(n));
  // Recorded after the cut, so only rows the caller actually receives become open to actions.
  recordListed(named);
  std::vector<ProcUse> out;
  std::vector<int32_t> pids;
  for (const auto& p : named) {
    ProcUse u{p.pid, p.name, num::Round1(static_cast<double>(p.workingSet) / kMiB), 0, p.image};
    std::tie(u.reason, u.critical) = criticalReason(p.name);
    // Another user's process always shows that reason, even over a protected name. A role in the
    // session fills in only where the name gave no protection, so a name's own reason stays.
    if (!proc::OwnProcess(p)) {
      u.critical = true;
      u.reason = std::string(kOtherUser);
    } else if (auto it = hostCrit.find(p.pid); it != hostCrit.end() && !u.critical) {
      u.critical = true;
      u.reason = it->second;
    }
    // Being in front does not make a process critical; it only supplies a reason when there is
    // none yet.
    if (p.pid == fg) {
      u.foreground = true;
      if (u.reason.empty()) u.reason = std::string(kForeground);
    }
    u.suspended = p.stopped;
    out.push_back(std::move(u));
    pids.push_back(p.pid);
  }
  // One wait of cpuWindow serves all rows, so the call blocks for that long however many rows
  // there are.
  auto [cpu, io] = sampleUsage(pids, cpuWindow);
  for (auto& u : out) {
    if (auto it = cpu.find(u.pid); it != cpu.end()) u.cpuPct = it->second;
    if (auto it = io.find(u.pid); it != io.end()) u.ioMBs = it->second;
  }
  return out;
}

double CompressionMB() {
  auto all = proc::List(proc::kImage | proc::kMemory);
  if (!all) return 0;
  for (const auto& p : *all) {
    if (text::EqualFold(p.name, "Memory Compression")) return num::Round1(static_cast<double>(p.workingSet) / kMiB);
  }
  return 0;
}

Status TrimWorkSet(int32_t pid) {
  if (pid <= 0) return Fail("pid 无效", Errc::kInvalid);
  // Asked before the process is opened, so a protected one is refused with its reason whether or
  // not it was ever listed. KillProcess keeps the same order.
  if (auto why = hostRefusal(pid)) return Fail("拒绝释放：" + *why, Errc::kAccessDenied);
  auto h = openListed(pid);
  if (!h) return Fail(h.error());
  if (auto st = proc::EmptyWorkingSet(*h); !st) return Fail(st.error().Wrap("释放失败"));
  return Ok();
}

Status KillProcess(int32_t pid) {
  if (pid <= 0) return Fail("pid 无效", Errc::kInvalid);
  if (auto why = hostRefusal(pid)) return Fail("拒绝结束：" + *why, Errc::kAccessDenied);
  auto h = openListed(pid);
  if (!h) return Fail(h.error());
  if (auto st = proc::Terminate(*h); !st) return Fail(st.error().Wrap("结束进程失败"));
  return Ok();
}

Status SuspendProcess(int32_t pid, bool on) {
  if (pid <= 0) return Fail("pid 无效", Errc::kInvalid);
  if (auto [reason, prot] = criticalReason(nameOf(pid)); prot) return Fail("拒绝挂起：" + reason, Errc::kAccessDenied);
  if (auto why = hostRefusal(pid)) return Fail((on ? "拒绝挂起：" : "拒绝恢复：") + *why, Errc::kAccessDenied);
  auto h = openListed(pid);
  if (!h) return Fail(h.error());
  // Only status 0 counts as success; any other value is shown in hexadecimal.
  if (uint32_t status = proc::SuspendResume(*h, on); status != 0) return Failf("操作失败（NTSTATUS 0x{:X}）", status);
  return Ok();
}

Status ReleaseStandby() {
  if (!IsAdmin()) return Fail("需要管理员权限：请右键以管理员身份运行本程序", Errc::kAccessDenied);
  if (uint32_t status = platform::sys::PurgeStandbyList(); status != 0) {
    return Failf("系统拒绝清理备用内存（NTSTATUS 0x{:X}）", status);
  }
  return Ok();
}

Result TrimMany(const std::vector<int32_t>& pids) { return batch(pids, "跳过：", TrimWorkSet, "已释放"); }

Result KillMany(const std::vector<int32_t>& pids) { return batch(pids, "拒绝结束：", KillProcess, "已结束"); }

// Doesn't use batch, whose action takes a pid alone and can't be told the direction.
// SuspendProcess makes the name and host checks itself, so none are needed here.
Result SuspendMany(const std::vector<int32_t>& pids, bool on) {
  actlog::Add("加速", fmt::format("{} {} 个进程", on ? "挂起" : "恢复", pids.size()));
  Result r;
  r.beforeAvailMB = figures(r.beforeRssMB).availMB;
  for (int32_t pid : pids) {
    ItemResult it{pid, nameOf(pid)};
    it.beforeMB = procRSSMB(pid);
    if (auto st = SuspendProcess(pid, on); st) {
      it.ok = true;
      it.msg = on ? "已挂起" : "已恢复";
    } else {
      it.msg = st.error().text();
    }
    it.afterMB = procRSSMB(pid);
    r.items.push_back(std::move(it));
  }
  r.afterAvailMB = figures(r.afterRssMB).availMB;
  auto ok = std::count_if(r.items.begin(), r.items.end(), [](const ItemResult& i) { return i.ok; });
  r.message = fmt::format("{} {} 个进程，成功 {} 个", on ? "挂起" : "恢复", r.items.size(), ok);
  return r;
}

std::string StartTrim(const std::vector<int32_t>& pids) {
  actlog::Add("加速", fmt::format("一键加速 {} 个进程", pids.size()));
  auto t = std::make_shared<TrimTask>();
  t->started = clock::Now();
  std::string stamp = "trim-" + Format(t->started.Local(), "20060102-150405");
  t->running = true;
  t->total = static_cast<int>(pids.size());
  t->items.reserve(pids.size());
  // Measured before the task starts, so the baseline can't already include part of the trim.
  t->beforeRssMB = totalRSSMB();
  t->beforeAvailMB = GetInfo().availMB;
  {
    // Two starts in one second must not share an id, or polling the older would read the newer.
    auto& s = state();
    MutexLock lk(s.trimMu);
    // Three starts within one second get the plain stamp, then the stamp with "-1", then with
    // "-2"; a new second begins again at 0.
    s.sameStamp = stamp == s.lastStamp ? s.sameStamp + 1 : 0;
    s.lastStamp = stamp;
    t->id = s.sameStamp > 0 ? fmt::format("{}-{}", stamp, s.sameStamp) : stamp;
    // Replaces the previous task, which keeps running on its own shared pointer but can no longer
    // be polled.
    s.lastTrim = t;
  }
  // Starts only after the task is published, so a poll made as soon as the id is returned finds
  // it. The pids are copied because the caller's vector may be gone before the task ends.
  task::Go("memory-trim", [t, pids] { runTrim(t, pids); });
  return t->id;
}

std::optional<TrimTask> TrimProgress(std::string_view id) {
  State& s = state();
  MutexLock lk(s.trimMu);
  // An empty id asks for the latest task whatever its id is. The result is a copy, so the caller
  // can read it without the lock while the trim goes on.
  if (!s.lastTrim || (!id.empty() && id != s.lastTrim->id)) return std::nullopt;
  return *s.lastTrim;
}

veltrane::Result<std::string> ProcPath(int32_t pid) {
  auto p = proc::Get(pid, proc::kImage);
  if (!p) return Fail(p.error());
  return p->image;
}

namespace detail {

ScopedForeground::ScopedForeground(std::function<int32_t()> fn) : Scoped(state().foreground, std::move(fn)) {}

ScopedTotalRSS::ScopedTotalRSS(std::function<double()> fn) : Scoped(state().totalRSS, std::move(fn)) {}

// Puts in the entry openListed looks for, so a test can act on a pid without listing it, or give
// it a start time that doesn't fit.
void SetListedStartForTest(int32_t pid, Time start) {
  MutexLock lk(state().listMu);
  state().listed[pid] = start;
}

}  // namespace detail

}  // namespace veltrane::memory

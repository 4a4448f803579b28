#include "internal/appmove/appmove.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/num.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored.h"
#include "internal/software/software.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/holders.h"
#include "platform/machine.h"
#include "platform/place.h"
#include "platform/proc.h"
#include "platform/registry.h"
#include "platform/sys.h"

namespace veltrane::appmove {

VELTRANE_JSON(Disk, drive, freeMB, totalMB)
VELTRANE_JSON(Candidate, name, path, drive, sizeMB, running, canMove, why, mainExe, version, publisher, vendor)
VELTRANE_JSON(CheckResult, path, name, target, sizeMB, files, freeMB, canMove, blockers, warnings)
VELTRANE_JSON(FolderSize, path, sizeMB, files)
VELTRANE_JSON(SizeReport, sizes, pending)
VELTRANE_JSON(Job, id, name, src, dst, phase, totalMB, copiedMB, percent, done, failed, error, startAt, elapsedS)

namespace fs = platform::fs;
namespace exec = platform::exec;

namespace {

constexpr std::string_view kNotCandidate = "只能搬已装软件的安装目录";
constexpr std::string_view kLeftMoving = "上次搬移留下了 .moving 目录，请先检查";

// The listed folders' sizes, walked off the request path by at most kSizeWalkers tasks. A folder's
// key is its identity and its own change time: the same folder unchanged is not walked again.
constexpr int kSizeWalkers = 2;
struct Sizing {
  Mutex mu;
  std::map<std::string, std::pair<double, int64_t>> byKey GUARDED_BY(mu);  // key -> MB, files
  std::vector<std::pair<std::string, std::string>> listed GUARDED_BY(mu);  // path, key: the last List's folders
  std::deque<std::pair<std::string, std::string>> queue GUARDED_BY(mu);    // path, key: still to walk
  std::set<std::string> queued GUARDED_BY(mu);                             // keys in the queue or being walked
  int walkers GUARDED_BY(mu) = 0;
  std::condition_variable idle;  // walkers reached 0
};

struct State {
  Sizing sizing;
  Mutex mu;
  std::shared_ptr<Job> curJob GUARDED_BY(mu);  // the job's task holds it too
  bool undoing GUARDED_BY(mu) = false;         // an undo is under way: no move, no second undo
  Seam<detail::LinkFn> linkFn;
  Seam<detail::StepFn> stepFn;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string lowerClean(std::string_view p) { return text::ToLower(winpath::Clean(p)); }

std::string jobPath() { return paths::Join("appmove", "job.json"); }
std::string undoPath() { return paths::Join("appmove", "undo.json"); }

// The record on disk, synced, before the step it names is taken: a restart finds where the job
// was.
// s names the mutex the caller holds.
Status persistLocked([[maybe_unused]] State& s, const Job& j) REQUIRES(s.mu) {
  if (auto st = fs::MkdirAll(paths::Join("appmove"), 0755); !st) return st;
  auto body = json::EncodeIndent(j);
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(jobPath(), *body, 0644);
}

void forgetStored() { (void)fs::Remove(jobPath()); }

// The undo's own record, written before each of its steps: a restart finishes a copy-back that
// got as far as the switch and otherwise takes the partial copy away, the link working as before.
struct UndoRecord {
  std::string id;
  std::string phase;  // copy, swap, cleanup
  std::string src;
  std::string dst;
};
VELTRANE_JSON_DECLARE(UndoRecord);
VELTRANE_JSON(UndoRecord, id, phase, src, dst)

Status persistUndo(const Job& j, std::string_view phase) {
  if (auto st = fs::MkdirAll(paths::Join("appmove"), 0755); !st) return st;
  auto body = json::EncodeIndent(UndoRecord{j.id, std::string(phase), j.src, j.dst});
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(undoPath(), *body, 0644);
}

void forgetUndo() { (void)fs::Remove(undoPath()); }

// Tests: a step about to be taken (the name of the phase or of the check).
void step(std::string_view name) {
  if (detail::StepFn fn = state().stepFn.Get()) fn(name);
}

std::vector<fs::Holder> holders(std::string_view dir) {
  auto h = fs::HoldersOf(dir);
  return h ? std::move(*h) : std::vector<fs::Holder>{};
}

// The processes holding dir as text ("App（pid 12）、…"), empty when none; wrapped as each refusal says it.
std::string heldBy(std::string_view dir, std::string_view before, std::string_view after) {
  auto h = holders(dir);
  if (h.empty()) return "";
  return std::string(before) + fs::HolderNames(h) + std::string(after);
}

// "源目录被占用（…）" with the holders, or empty when nothing holds the folder.
std::string heldText(std::string_view dir) { return heldBy(dir, "源目录被占用（", "）"); }

// Removes a tree the mover made or moved aside, through the judge; a refusal leaves it and is logged.
void dropTree(const std::string& path) {
  namespace place = platform::place;
  if (!fs::Exists(path)) return;
  auto a = place::Ask(path, place::Purpose::kMoveAway, {.entry = true});
  Status st = a.allowed ? place::RemoveAll(a) : Fail(a.reason);
  if (!st) log::Printf("appmove 删除 {} 失败：{}", path, st.error().text());
}

// Renames a folder the mover owns to a new name beside it, through the judge: the object judged is
// the one renamed, and a folder someone holds stays where it is.
// putBack: the folder returns to the name it was moved aside from, whoever holds it (a writer that
// opened a file in it between the check and the rename must not leave it at the aside name).
Status renameDir(const std::string& from, const std::string& to, bool putBack = false) {
  namespace place = platform::place;
  auto a = place::Ask(from, place::Purpose::kMoveAway, {.entry = true});
  if (!a.allowed) return Fail(a.reason);
  if (!a.exists || !a.info.IsDir()) return Fail(fmt::format("{} 不是目录", from));
  auto b = place::HoldNew(to);
  if (!b.allowed) return Fail(b.reason);
  return place::Move(a, b, {.copyAcross = false, .evenIfHeld = putBack});
}

std::string envDir(std::string_view name) {
  std::string v = platform::Getenv(name);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  return text::ToLower(v);
}

double secondsSince(Time t) { return std::chrono::duration<double>(clock::Now().Sub(t)).count(); }

std::string unixNano() { return fmt::format("{}", clock::Now().UnixNano()); }

double toMB(int64_t bytes) { return num::Round1(static_cast<double>(bytes) / 1048576); }

Status link(const std::string& src, const std::string& dst) {
  if (detail::LinkFn fn = state().linkFn.Get()) return fn(src, dst);
  return fs::MakeJunction(src, dst);
}

Status rmdirLink(const std::string& src) { return fs::RemoveJunction(src); }

// The old path now opens the copy: a folder, reached through the link to dst itself.
bool linkLeadsTo(const std::string& src, const std::string& dst) {
  if (!fs::IsDir(src)) return false;
  auto a = fs::Canonical(src), b = fs::Canonical(dst);
  return a && b && winpath::EqualFold(*a, *b);
}

// The phase is on disk before its step is taken; false when it could not be written.
bool setPhase(Job& j, std::string_view phase) {
  MutexLock lk(state().mu);
  j.phase = phase;
  if (auto st = persistLocked(state(), j); !st) {
    log::Printf("appmove 搬移记录写入失败：{}", st.error().text());
    return false;
  }
  return true;
}

void fail(Job& j, std::string message) {
  MutexLock lk(state().mu);
  j.done = true;
  j.failed = true;
  j.error = std::move(message);
  j.elapsedS = secondsSince(j.started);
  (void)persistLocked(state(), j);
}

constexpr std::string_view kNoRecord = "搬移记录写不了，本次放弃（源目录完好，目标副本已清理）";

// The installed program whose install folder is path (any case), from the shared list.
std::optional<software::App> programAt(std::string_view path) {
  std::string want = lowerClean(path);
  for (auto& a : software::ListCached()) {
    auto dir = software::InstallDir(a);
    if (dir && lowerClean(*dir) == want) return a;
  }
  return std::nullopt;
}

constexpr std::string_view kIntact = "，本次放弃（源目录完好，目标副本已清理）";
constexpr std::string_view kSystemFolder = "是系统组件或驱动程序的目录，不能搬走";
constexpr std::string_view kTargetInside = "目标位置在要搬的程序目录之内，不能搬到这里";

// Where target really lies (links on the way resolved) is the folder src or inside it: the copy
// would copy itself.
bool targetInside(std::string_view src, std::string_view target) {
  auto s = fs::Canonical(src), t = fs::Canonical(target);
  return s && t && winpath::IsUnder(*t, *s);
}

// The folders that belong to the system rather than to a program of the user's: those holding a
// driver the service manager loads, and those the installed-programs list marks as system parts.
class SystemFolders {
 public:
  SystemFolders() {
    namespace reg = platform::reg;
    std::string root = platform::Getenv("SystemRoot");
    if (root.empty()) root = platform::Getenv("WINDIR");
    if (root.empty()) root = R"(C:\Windows)";
    auto env = [](std::string_view name) { return platform::Getenv(name); };
    constexpr std::string_view kServices = R"(SYSTEM\CurrentControlSet\Services)";
    auto k = reg::OpenKey(reg::HKLM, kServices, reg::QueryValue | reg::EnumerateSubKeys);
    auto names = k ? k->ReadSubKeyNames() : Result<std::vector<std::string>>(std::vector<std::string>{});
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      auto sk = reg::OpenKey(reg::HKLM, std::string(kServices) + "\\" + name, reg::QueryValue);
      if (!sk) continue;
      auto image = sk->GetStringValue("ImagePath");
      if (!image) continue;
      std::string file = serviceImage(*image, root, env);
      // Kernel, file system and recogniser drivers; without a type, a .sys file.
      auto type = sk->GetIntegerValue("Type");
      bool driver = type ? (*type & 0x0F) != 0 : text::EqualFold(winpath::Ext(file), ".sys");
      if (driver && !file.empty()) drivers_.push_back(std::move(file));
    }
    components_ = software::SystemComponentDirs();
    for (const auto& a : software::ListCached()) {
      if (auto d = software::InstallDir(a); d && software::IsSystemComponent(a)) components_.push_back(*d);
    }
  }

  bool Holds(const std::string& dir) const {
    std::vector<std::string> spellings{winpath::Clean(dir)};
    if (auto c = fs::Canonical(dir); c && !winpath::EqualFold(*c, dir)) spellings.push_back(*c);
    for (const std::string& d : spellings) {
      if (std::any_of(drivers_.begin(), drivers_.end(), [&](const std::string& f) { return winpath::IsUnder(f, d); })) return true;
      if (std::any_of(components_.begin(), components_.end(), [&](const std::string& c) { return winpath::EqualFold(c, d); })) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> drivers_;
  std::vector<std::string> components_;
};

// The job body; j is the stored record, changed only under the mutex.
void runJob(Job& j) {
  const std::string src = j.src, dst = j.dst, moving = j.src + ".moving";
  auto dropCopy = [&] { dropTree(dst); };
  // A .moving folder may be the only copy an interrupted move left: it is never deleted here.
  if (fs::Exists(moving)) return fail(j, std::string(kLeftMoving));
  if (targetInside(src, dst)) return fail(j, std::string(kTargetInside));
  if (auto st = fs::MkdirAll(winpath::Dir(dst)); !st) return fail(j, "建目标目录失败：" + st.error().text());

  bool begun = false;
  auto copied = fs::CopyTree(src, dst, {.progress = [&](int64_t bytes) {
                                          if (bytes > 0 && !std::exchange(begun, true)) step("copy");
                                          MutexLock lk(state().mu);
                                          j.copiedMB = toMB(bytes);
                                          if (j.totalMB > 0) j.percent = std::clamp(j.copiedMB / j.totalMB * 100, 0.0, 99.0);
                                        }});
  if (!copied) {
    dropCopy();
    // kCorrupt: the copy, checked as it was written, is not what was read.
    std::string what = copied.error().Is(Errc::kCorrupt) ? "复制结果和源目录对不上（" : "复制失败（";
    return fail(j, what + copied.error().text() + "）" + std::string(kIntact));
  }

  step("rename");
  if (!setPhase(j, "rename")) {
    dropCopy();
    return fail(j, std::string(kNoRecord));
  }
  if (fs::Exists(moving)) {
    dropCopy();
    return fail(j, std::string(kLeftMoving));
  }
  // The rename itself refuses a folder anything holds, asked at the switch: a program started
  // since the check would keep writing into the moved-aside folder, and what it wrote would go with it.
  if (auto st = renameDir(src, moving); !st) {
    std::string held = heldText(src);
    dropCopy();
    return fail(j, held.empty() ? "源目录被占用，改名失败" + std::string(kIntact) : held + "，改名失败" + std::string(kIntact));
  }
  // Puts the source back; the copy goes only once the source is whole at its path again.
  auto restore = [&](std::string message) {
    if (auto st = renameDir(moving, src, true); !st) {
      return fail(j, fmt::format("{}；源目录改不回原名，现在在 {}（目标副本保留）：{}", message, moving,
                                 st.error().text()));
    }
    dropCopy();
    fail(j, std::move(message));
  };
  // The source is aside now: nothing reaches it by its old path. What held it across the rename,
  // or wrote in it since its file was copied, stays with the source and the move is not made.
  step("compare");
  if (std::string held = heldText(moving); !held.empty()) return restore(held + std::string(kIntact));
  auto diff = fs::FirstDifference(moving, *copied, fs::CopySide::kSource);
  if (!diff) return restore("源目录读不了：" + diff.error().text() + std::string(kIntact));
  if (!diff->empty()) return restore("复制之后源目录里的 " + *diff + " 有改动" + std::string(kIntact));

  step("link");
  if (!setPhase(j, "link")) return restore(std::string(kNoRecord));
  if (auto st = link(src, dst); !st) return restore("建立链接失败，已回退：" + st.error().text());

  // Takes the link away and puts the source back; why says what went wrong first.
  auto unlinkAndRestore = [&](std::string_view why, std::string message) {
    if (auto st = rmdirLink(src); !st) {
      return fail(j, fmt::format("{}，拆链接也失败：{}；源目录在 {}", why, st.error().text(), moving));
    }
    restore(std::move(message));
  };
  (void)setPhase(j, "verify");  // a restart in verify rolls back, as one in link does
  if (!linkLeadsTo(src, dst)) return unlinkAndRestore("链接验证失败", "链接验证失败，已回退");

  // From here a restart finishes the move instead of rolling it back. Unrecorded, a restart would
  // still roll back, onto a source the clean-up had begun to remove: the move goes back now.
  step("cleanup");
  if (!setPhase(j, "cleanup")) return unlinkAndRestore(kNoRecord, std::string(kNoRecord));
  dropTree(moving);
  MutexLock lk(state().mu);
  j.phase = "done";
  j.done = true;
  j.totalMB = j.copiedMB = toMB(copied->bytes);
  j.percent = 100;
  j.elapsedS = secondsSince(j.started);
  (void)persistLocked(state(), j);
}

constexpr std::string_view kLeftRestoring = "上次搬回留下了 .restoring 目录，请先检查";

// "目录被占用（…），先关掉这些程序再搬回", or empty.
std::string heldBackText(std::string_view dir) { return heldBy(dir, "目录被占用（", "），先关掉这些程序再搬回"); }

// The undo: the copy is copied back beside the link and checked; then the link goes, the copy is
// checked again against what was copied back, and the copy-back is renamed into place. Until the
// switch the link keeps working and a failure deletes only the partial copy-back; the copy on the
// target drive goes only after it. Each step is in the undo record before it is taken.
Status copyBack(const Job& j) {
  const std::string restoring = j.src + ".restoring";
  if (std::string held = heldBackText(j.src); !held.empty()) return Fail(held);
  if (fs::Exists(restoring)) return Fail(std::string(kLeftRestoring));
  if (auto st = persistUndo(j, "copy"); !st) return Fail("搬回记录写不了，没有开始搬回：" + st.error().text());
  auto giveUp = [&](std::string message) -> Status {
    dropTree(restoring);
    forgetUndo();
    return Fail(std::move(message));
  };
  bool begun = false;
  auto copied = fs::CopyTree(j.dst, restoring, {.progress = [&](int64_t) {
                                                  if (!std::exchange(begun, true)) step("undo-copy");
                                                }});
  if (!copied && copied.error().Is(Errc::kCorrupt)) {
    return giveUp("搬回的副本和搬走的目录对不上（" + copied.error().text() + "），已放弃，链接照常可用");
  }
  if (!copied) return giveUp("搬回失败（" + copied.error().text() + "），链接照常可用");
  step("undo-swap");
  if (auto st = persistUndo(j, "swap"); !st) return giveUp("搬回记录写不了，已放弃，链接照常可用：" + st.error().text());
  if (std::string held = heldBackText(j.src); !held.empty()) return giveUp(held);
  if (auto st = rmdirLink(j.src); !st) return giveUp("拆链接失败（可能被占用）：" + st.error().text());
  auto relink = [&](std::string message) -> Status {
    if (auto st = link(j.src, j.dst); !st) {
      log::Printf("appmove 恢复链接失败：{}", st.error().text());
      forgetUndo();
      return Fail(fmt::format("{}；链接没能恢复，程序文件在 {}", message, j.dst));
    }
    return giveUp(message + "，已恢复链接");
  };
  // The link is gone: nothing reaches the copy by the old path. What held it across, or wrote in
  // it since it was copied back, keeps the move as it was.
  step("undo-compare");
  if (std::string held = heldBackText(j.dst); !held.empty()) return relink(held);
  auto diff = fs::FirstDifference(j.dst, *copied, fs::CopySide::kSource);
  if (!diff) return relink("搬回失败：" + diff.error().text());
  if (!diff->empty()) return relink("搬回时 " + *diff + " 又有改动");
  if (auto st = renameDir(restoring, j.src); !st) return relink("搬回失败：" + st.error().text());
  step("undo-cleanup");
  (void)persistUndo(j, "cleanup");
  dropTree(j.dst);
  return Ok();
}

}  // namespace

std::string protectedDir(std::string_view path) {
  ProtectedEnv env;
  env.windir = envDir("WINDIR");
  for (std::string_view name :
       {"ProgramFiles", "ProgramFiles(x86)", "ProgramData", "USERPROFILE", "PUBLIC", "LOCALAPPDATA", "APPDATA", "TEMP"}) {
    env.roots.emplace_back(name, envDir(name));
  }
  if (const std::string& exe = platform::Current().exePath; !exe.empty()) env.exeDir = lowerClean(winpath::Dir(exe));
  env.programData = envDir("ProgramData");
  return protectedBy(path, env);
}

double freeMB(std::string_view dir) {
  std::string vol = winpath::VolumeName(winpath::Clean(dir));
  if (vol.size() != 2 || vol[1] != ':') return 0;
  auto sp = platform::sys::FreeSpace(vol[0]);
  if (!sp) return 0;
  return toMB(static_cast<int64_t>(sp->freeToCaller));
}

namespace {
std::vector<platform::proc::Process> processes() {
  step("processes");
  auto procs = platform::proc::List(platform::proc::kImage);
  return procs ? std::move(*procs) : std::vector<platform::proc::Process>{};
}
}  // namespace

std::vector<std::string> runningIn(std::string_view dir) { return runningIn(dir, processes()); }

std::vector<std::string> runningIn(std::string_view dir, const std::vector<platform::proc::Process>& procs) {
  std::vector<std::string> names;
  std::string prefix = lowerClean(dir) + "\\";
  for (const auto& p : procs) {
    if (p.image.empty() || !text::ToLower(p.image).starts_with(prefix)) continue;
    std::string n = p.name.empty() ? fmt::format("pid {}", p.pid) : p.name;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    if (names.size() >= 3) break;
  }
  return names;
}

std::pair<double, int64_t> measure(std::string_view dir) {
  auto p = fs::PreviewCopyTree(dir);
  return p ? std::pair{toMB(p->bytes), p->files} : std::pair{0.0, int64_t{0}};
}

std::string uniqueDst(std::string_view root, std::string_view name) {
  std::string first = winpath::Join(root, name);
  if (!fs::Exists(first)) return first;
  for (int i = 2; i <= 99; i++) {
    std::string p = winpath::Join(root, fmt::format("{} ({})", name, i));
    if (!fs::Exists(p)) return p;
  }
  return winpath::Join(root, fmt::format("{}-{}", name, unixNano()));
}

namespace {

// The key a folder's size is kept under; empty for what is no folder (a link is not walked).
std::string sizeKey(const std::string& path) {
  auto l = fs::Lstat(path);
  if (!l || !l->IsDir()) return "";
  return fmt::format("{}:{}:{}", l->volume, l->fileIndex, l->mtime.time_since_epoch().count());
}

void walkSizes() {
  Sizing& z = state().sizing;
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      MutexLock lk(z.mu);
      if (z.queue.empty()) {
        if (--z.walkers == 0) z.idle.notify_all();
        return;
      }
      next = std::move(z.queue.front());
      z.queue.pop_front();
    }
    step("measure");
    auto size = measure(next.first);
    MutexLock lk(z.mu);
    z.byKey[next.second] = size;
    z.queued.erase(next.second);
  }
}

// The folders of this list become the ones Sizes reports; those not measured yet are queued.
void startSizes(const std::vector<Candidate>& list) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const Candidate& c : list) {
    if (std::string key = sizeKey(c.path); !key.empty()) listed.emplace_back(c.path, std::move(key));
  }
  Sizing& z = state().sizing;
  MutexLock lk(z.mu);
  z.listed = std::move(listed);
  for (const auto& [path, key] : z.listed) {
    if (z.byKey.contains(key) || !z.queued.insert(key).second) continue;
    z.queue.emplace_back(path, key);
  }
  for (; z.walkers < kSizeWalkers && z.walkers < static_cast<int>(z.queue.size()); z.walkers++) {
    task::Go("appmove-sizes", [] {
      if (!task::Guard("appmove sizes", walkSizes)) log::Printf("appmove 目录大小统计意外中断");
    });
  }
}

}  // namespace

SizeReport Sizes() {
  Sizing& z = state().sizing;
  MutexLock lk(z.mu);
  SizeReport r;
  for (const auto& [path, key] : z.listed) {
    auto it = z.byKey.find(key);
    if (it == z.byKey.end()) {
      r.pending++;
      continue;
    }
    r.sizes.push_back({path, it->second.first, it->second.second});
  }
  return r;
}

std::vector<Candidate> List() {
  std::vector<Candidate> out;
  std::vector<std::string> seen;
  const SystemFolders system;
  const std::vector<platform::proc::Process> procs = processes();
  namespace place = platform::place;
  const auto zones = place::Zones::Read();
  for (const auto& a : software::ListCached()) {
    auto dir = software::InstallDir(a);
    if (!dir) continue;
    std::string path = winpath::Clean(*dir);
    std::string key = text::ToLower(path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    Candidate c{.name = a.name, .path = path, .drive = text::ToUpper(winpath::VolumeName(path)), .sizeMB = a.sizeMB};
    c.version = a.version;
    c.publisher = a.publisher;
    c.vendor = VendorDir(a.publisher, a.name);
    // From the entry and its own folder: a guess over every program folder by name costs a listing
    // of them all per row, and finds another program's executable when this folder has none.
    c.mainExe = software::mainExeOfEntry(a).value_or("");
    c.why = protectedDir(path);
    if (auto l = fs::Lstat(path); c.why.empty() && l && l->IsLink()) {
      auto to = fs::Canonical(path);
      c.why = "已经搬到 " + (to ? *to : std::string("别的盘"));
    }
    if (c.why.empty() && system.Holds(path)) c.why = kSystemFolder;
    if (c.why.empty()) {
      // The user's own folders and the like, as the judge refuses them.
      if (auto judged = place::Ask(path, place::Purpose::kMoveAway, {.zones = &zones}); !judged.allowed) c.why = judged.rule;
    }
    if (c.why.empty()) {
      if (c.drive == "C:") c.canMove = true;
      else c.why = "已经在非系统盘，不用搬";
    }
    if (auto names = runningIn(path, procs); !names.empty()) {
      c.running = true;
      if (c.canMove) {
        c.canMove = false;
        c.why = "正在运行：" + text::Join(names, "、");
      }
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.canMove != b.canMove) return a.canMove;
    return a.sizeMB > b.sizeMB;
  });
  startSizes(out);
  return out;
}

std::vector<Disk> Drives() {
  std::vector<Disk> out;
  for (char l = 'C'; l <= 'Z'; l++) {
    auto sp = platform::sys::FreeSpace(l);
    if (!sp || sp->total == 0) continue;
    out.push_back({fmt::format("{}:", l), toMB(static_cast<int64_t>(sp->freeToCaller)), toMB(static_cast<int64_t>(sp->total))});
  }
  return out;
}

CheckResult Check(std::string_view pathIn, std::string_view targetIn) {
  CheckResult r;
  std::vector<std::string> blockers, warnings;
  r.path = winpath::Clean(pathIn);
  r.name = winpath::Base(r.path);
  auto refuse = [&](std::string why) {
    r.blockers = std::vector<std::string>{std::move(why)};
    return r;
  };
  // Only a folder the inventory names: the request must not point the mover at any other folder.
  auto app = programAt(r.path);
  if (!app) return refuse(std::string(kNotCandidate));
  if (!fs::IsDir(r.path)) return refuse("目录不存在");
  if (auto l = fs::Lstat(r.path); l && l->IsLink()) return refuse("这个目录已经搬走了（现在是指向新位置的链接）");
  if (auto why = protectedDir(r.path); !why.empty()) blockers.push_back(why);
  if (SystemFolders().Holds(r.path)) blockers.push_back(std::string(kSystemFolder));
  std::string root = winpath::Clean(targetIn);
  std::string rootVol = winpath::VolumeName(root);
  // A target that is no drive path would land wherever a relative path happens to point.
  if (rootVol.size() != 2 || rootVol[1] != ':' || !winpath::IsAbs(root)) {
    blockers.push_back("目标位置不可用：不是某个盘下的目录");
  } else if (auto why = protectedDir(root); !why.empty() && why.find("层级太浅") == std::string::npos) {
    blockers.push_back("目标位置不可用：" + why);
  }
  if (text::EqualFold(winpath::VolumeName(r.path), rootVol)) blockers.push_back("目标和源在同一分区，搬了没意义");
  namespace place = platform::place;
  if (auto judged = place::Ask(r.path, place::Purpose::kMoveAway); !judged.allowed) blockers.push_back(judged.reason);
  // What the copy would refuse, and what the clean-up of the source could not take, found now.
  if (auto p = fs::PreviewCopyTree(r.path); !p) {
    blockers.push_back("源目录读不了：" + p.error().text());
  } else {
    r.sizeMB = toMB(p->bytes);
    r.files = p->files;
    if (!p->mount.empty()) blockers.push_back(fmt::format("{} 是挂载点（另一个卷或位置），程序目录不能整个搬走", p->mount));
    if (!p->special.empty()) blockers.push_back(fmt::format("{} 不是普通文件或目录，不能搬", p->special));
    if (!p->tooDeep.empty()) blockers.push_back(fmt::format("目录层级太深，不能搬：{}", p->tooDeep));
    if (!p->otherUser.empty()) blockers.push_back(fmt::format("{} 属于其他用户，搬完后原目录删不掉，不能搬", p->otherUser));
  }
  std::string vendor = VendorDir(app->publisher, r.name);
  r.target = winpath::Join(root, vendor, r.name);
  auto unusable = [&] {
    return std::any_of(blockers.begin(), blockers.end(), [](const std::string& b) { return b.starts_with("目标位置不可用"); });
  };
  // Where the target really lies, links on the way resolved.
  if (auto judged = place::Ask(r.target, place::Purpose::kMoveAway); !judged.allowed && !unusable()) {
    blockers.push_back("目标位置不可用：" + judged.reason);
  }
  // Nothing is written there, not even the vendor folder.
  bool inside = targetInside(r.path, r.target);
  if (inside) blockers.push_back(std::string(kTargetInside));
  bool rootUsable = !inside && !unusable();
  // Folders the check makes go again when it refuses: a refused move leaves the target as it was.
  std::vector<std::string> made;
  if (rootUsable) {
    std::string dir = winpath::Join(root, vendor);
    for (std::string d = dir; !fs::Exists(d); d = winpath::Dir(d)) {
      made.push_back(d);
      if (winpath::Dir(d) == d) break;
    }
    if (auto st = fs::MkdirAll(dir); !st) blockers.push_back("目标盘建不了目录：" + st.error().text());
  }
  if (fs::Exists(r.target)) warnings.push_back("目标目录已存在，执行时会自动加序号，不会覆盖");
  r.freeMB = freeMB(root);
  if (r.freeMB < 1.05 * r.sizeMB + 1024) {
    blockers.push_back(fmt::format("目标盘剩 {:.1f} GB，放不下这 {:.1f} GB", r.freeMB / 1024, r.sizeMB / 1024));
  }
  if (auto names = runningIn(r.path); !names.empty()) {
    blockers.push_back("目录里的程序正在运行：" + text::Join(names, "、"));
  } else if (std::string held = heldText(r.path); !held.empty()) {
    blockers.push_back(held + "，先关掉这些程序再搬");
  }
  if (rootUsable) {
    std::string probe = winpath::Join(root, ".veltrane_write_test");
    auto f = fs::OpenWrite(probe, false, 0666);
    if (!f) {
      blockers.push_back("目标盘不可写");
    } else {
      (void)f->Close();
      (void)fs::Remove(probe);
    }
  }
  r.canMove = blockers.empty();
  if (!r.canMove) {
    for (const std::string& d : made) (void)fs::Remove(d);  // deepest first; a folder filled meanwhile stays
  }
  if (r.canMove) {
    warnings.push_back("搬完原位置变成链接目录，程序按老路径照样能找到文件");
    warnings.push_back("少数把绝对路径写死的软件可能需要重装");
  }
  if (!blockers.empty()) r.blockers = std::move(blockers);
  if (!warnings.empty()) r.warnings = std::move(warnings);
  return r;
}

Result<Job> Run(std::string_view path, std::string_view targetRoot) {
  auto& s = state();
  MutexLock lk(s.mu);
  if ((s.curJob && !s.curJob->done) || s.undoing) return Fail(std::string("上一个搬移任务还没结束"));
  CheckResult c = Check(path, targetRoot);
  if (!c.canMove) return Fail(text::Join(c.blockers.value_or(std::vector<std::string>{}), "；"));
  Job j;
  j.id = unixNano();
  j.name = c.name;
  j.src = c.path;
  j.dst = uniqueDst(winpath::Dir(c.target), c.name);
  j.phase = "copy";
  j.totalMB = c.sizeMB;
  j.started = clock::Now();
  j.startAt = Format(j.started.Local(), "2006-01-02 15:04:05");
  if (auto st = persistLocked(s, j); !st) return Fail("搬移记录写不了，没有开始搬：" + st.error().text());
  auto rec = std::make_shared<Job>(j);
  s.curJob = rec;
  lk.Unlock();
  task::Go("appmove", [rec] {
    if (!task::Guard("appmove job", [rec] { runJob(*rec); })) fail(*rec, "搬移任务意外中断");
  });
  return j;
}

std::optional<Job> Progress() {
  auto& s = state();
  MutexLock lk(s.mu);
  if (!s.curJob) return std::nullopt;
  Job c = *s.curJob;
  if (!c.done) c.elapsedS = secondsSince(c.started);
  return c;
}

Result<std::string> Undo() {
  auto& s = state();
  Job j;
  {
    MutexLock lk(s.mu);
    if (!s.curJob) return Fail(std::string("没有可回退的搬移记录"));
    if (!s.curJob->done || s.undoing) return Fail(std::string("还有任务在跑"));
    j = *s.curJob;
    s.undoing = true;
  }
  struct Done {
    ~Done() {
      MutexLock lk(state().mu);
      state().undoing = false;
    }
  } done;
  if (j.failed) return Fail(std::string("上次任务是失败的，没有可回退的内容"));
  if (!fs::IsDir(j.dst)) return Fail(std::string("目标目录已经不在了"));
  if (auto st = copyBack(j); !st) return Fail(st.error());
  MutexLock lk(s.mu);
  if (s.curJob && s.curJob->id == j.id) {
    s.curJob = nullptr;
    forgetStored();
  }
  forgetUndo();
  return fmt::format("{} 已搬回 {}", j.name, j.src);
}

namespace {

Time startOf(const std::string& startAt) {
  auto t = ParseInLocal("2006-01-02 15:04:05", startAt);
  return t ? *t : clock::Now();
}

// A place a record may name for removal: never a protected folder, never the source itself.
bool mayDrop(const Job& j, const std::string& p) {
  return !p.empty() && winpath::IsAbs(p) && protectedDir(p).empty() && !winpath::EqualFold(p, j.src) &&
         !winpath::EqualFold(p, j.src + ".moving");
}

// A job a restart found unfinished: before the link was verified the source goes back to its
// path and the copy goes; after it the moved-aside source goes and the move stands.
void finishInterrupted(Job& j) {
  const std::string moving = j.src + ".moving";
  j.done = true;
  j.elapsedS = secondsSince(j.started);
  if (j.phase == "cleanup") {
    dropTree(moving);
    j.phase = "done";
    log::Printf("appmove 上次搬移在清理时中断，已清理完：{} -> {}", j.src, j.dst);
    return;
  }
  j.failed = true;
  if (auto l = fs::Lstat(j.src); l && l->IsLink()) (void)rmdirLink(j.src);
  if (!fs::Exists(j.src) && fs::IsDir(moving)) {
    if (auto st = renameDir(moving, j.src, true); !st) {
      j.error = fmt::format("搬移被中断；源目录改不回原名，现在在 {}（目标副本保留）：{}", moving, st.error().text());
      log::Printf("appmove {}", j.error);
      return;
    }
  }
  if (fs::IsDir(j.src) && mayDrop(j, j.dst)) dropTree(j.dst);
  j.error = "搬移被中断，已回退（源目录完好，目标副本已清理）";
  log::Printf("appmove 上次搬移在 {} 阶段中断，已回退：{}", j.phase, j.src);
}

bool isRealDir(const std::string& p) {
  auto l = fs::Lstat(p);
  return l && l->IsDir();
}

// An undo a restart found unfinished (j is the move it undid): once the copy-back is in place the
// undo is finished (true: the move's record goes); before that the link stands again and the
// partial copy-back goes.
bool finishUndo(const UndoRecord& u, const Job& j) {
  const std::string restoring = j.src + ".restoring";
  if (u.phase == "cleanup" || (u.phase == "swap" && isRealDir(j.src) && !fs::Exists(restoring))) {
    if (mayDrop(j, j.dst)) dropTree(j.dst);
    log::Printf("appmove 上次搬回在 {} 阶段中断，已搬回完：{}", u.phase, j.src);
    return true;
  }
  if (!fs::Exists(j.src) && fs::IsDir(j.dst)) {
    if (auto st = link(j.src, j.dst); !st) log::Printf("appmove 恢复链接失败：{}", st.error().text());
  }
  if (fs::IsDir(j.dst)) dropTree(restoring);  // never the only copy left
  log::Printf("appmove 上次搬回在 {} 阶段中断，已回退，链接照常可用：{}", u.phase, j.src);
  return false;
}

}  // namespace

void Recover() {
  Job j;
  auto found = paths::ReadStored(jobPath(), "appmove 搬移记录", [&](std::string_view b) { return json::Decode(b, j); });
  UndoRecord u;
  auto undoFound = paths::ReadStored(undoPath(), "appmove 搬回记录", [&](std::string_view b) { return json::Decode(b, u); });
  if (!undoFound) log::Printf("appmove {}", undoFound.error().text());
  if (!found || !*found) {
    if (!found) log::Printf("appmove {}", found.error().text());
    if (undoFound && *undoFound) forgetUndo();  // its move's record is gone: the undo had finished
    return;
  }
  j.started = startOf(j.startAt);
  auto& s = state();
  MutexLock lk(s.mu);
  if (undoFound && *undoFound) {
    bool ours = u.id == j.id && j.done && !j.failed;
    bool undone = ours && finishUndo(u, j);
    forgetUndo();
    if (undone) {
      forgetStored();
      return;
    }
  }
  if (!j.done) finishInterrupted(j);
  (void)persistLocked(s, j);
  s.curJob = std::make_shared<Job>(j);
}

detail::ScopedLink::ScopedLink(LinkFn fn) : Scoped(state().linkFn, std::move(fn)) {}

detail::ScopedStep::ScopedStep(StepFn fn) : Scoped(state().stepFn, std::move(fn)) {}

void detail::ResetForTest() {
  {
    MutexLock lk(state().mu);
    state().curJob = nullptr;
    state().undoing = false;
  }
  // No walk outlives the test that started it: the hooks it calls belong to that test.
  Sizing& z = state().sizing;
  MutexLock lk(z.mu);
  z.queue.clear();
  z.idle.wait(lk.Native(), [&]() REQUIRES(z.mu) { return z.walkers == 0; });
  z.queued.clear();
  z.byKey.clear();
  z.listed.clear();
}

}  // namespace veltrane::appmove

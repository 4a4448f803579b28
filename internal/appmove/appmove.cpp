#include "internal/appmove/appmove.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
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
#include "platform/sys.h"

namespace veltrane::appmove {

VELTRANE_JSON(Disk, drive, freeMB, totalMB)
VELTRANE_JSON(Candidate, name, path, drive, sizeMB, running, canMove, why, mainExe, version, publisher, vendor)
VELTRANE_JSON(CheckResult, path, name, target, sizeMB, files, freeMB, canMove, blockers, warnings)
VELTRANE_JSON(Job, id, name, src, dst, phase, totalMB, copiedMB, percent, done, failed, error, startAt, elapsedS)

namespace fs = platform::fs;
namespace exec = platform::exec;

namespace {

constexpr std::string_view kNotCandidate = "只能搬已装软件的安装目录";
constexpr std::string_view kLeftMoving = "上次搬移留下了 .moving 目录，请先检查";

struct State {
  std::mutex mu;
  std::shared_ptr<Job> curJob;  // the job's task holds it too
  Seam<detail::LinkFn> linkFn;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string lowerClean(std::string_view p) { return text::ToLower(winpath::Clean(p)); }

std::string jobPath() { return paths::Join("appmove", "job.json"); }

// The record on disk, synced, before the step it names is taken: a restart finds where the job
// was. The caller holds mu.
Status persistLocked(const Job& j) {
  if (auto st = fs::MkdirAll(paths::Join("appmove"), 0755); !st) return st;
  Job stored = j;
  stored.copiedMB = 0;
  stored.percent = 0;
  auto body = json::EncodeIndent(stored);
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(jobPath(), *body, 0644);
}

void forgetStored() { (void)fs::Remove(jobPath()); }

// "源目录被占用（…）" with the holders, or empty when nothing holds the folder.
std::string heldText(std::string_view dir) {
  auto h = fs::HoldersOf(dir);
  if (!h || h->empty()) return "";
  return "源目录被占用（" + fs::HolderNames(*h) + "）";
}

std::string envDir(std::string_view name) {
  std::string v = platform::Getenv(name);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  return text::ToLower(v);
}

double secondsSince(Time t) { return std::chrono::duration<double>(clock::Now().Sub(t)).count(); }

std::string unixNano() { return fmt::format("{}", clock::Now().UnixNano()); }

// Files (links counted as files) and bytes of a whole tree, never entering links.
struct Tally {
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const Tally&) const = default;
};

Result<Tally> tally(std::string_view dir) {
  Tally t;
  bool unreadable = false;
  auto st = fs::Walk(
      dir,
      [&](const std::string&, const fs::Info& info) {
        if (!info.IsDir()) {
          t.files++;
          t.bytes += info.size;
        }
        return fs::WalkAction::kContinue;
      },
      [&](const std::string&, const Error&) { unreadable = true; });
  if (!st) return Fail(st.error());
  if (unreadable) return Fail(std::string("有目录读不了"));
  return t;
}

// The copy holds what the source holds, as far as a full walk of both can tell.
bool sameTree(std::string_view a, std::string_view b) {
  auto ta = tally(a), tb = tally(b);
  return ta && tb && *ta == *tb;
}

struct Copied {
  int code = -1;
  std::string output;
};

// robocopy's exit code (-1 when it did not start) and its trimmed output.
Copied robocopy(const std::string& from, const std::string& to) {
  exec::Command c{.program = "robocopy",
                  .args = {from, to, "/E", "/R:1", "/W:1", "/NFL", "/NDL", "/NJH", "/NJS", "/NC", "/NS"},
                  .hidden = true,
                  .creationFlags = exec::kCreateNoWindow,
                  .combineOutput = true};
  auto out = exec::Run(c);
  if (!out) return {-1, std::string(text::TrimSpace(out.error().text()))};
  return {out->exitCode, std::string(text::TrimSpace(out->out))};
}

bool copyFailed(int code) { return code < 0 || code >= 8; }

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
  std::lock_guard lk(state().mu);
  j.phase = phase;
  if (auto st = persistLocked(j); !st) {
    log::Printf("appmove 搬移记录写入失败：{}", st.error().text());
    return false;
  }
  return true;
}

void fail(Job& j, std::string message) {
  std::lock_guard lk(state().mu);
  j.done = true;
  j.failed = true;
  j.error = std::move(message);
  j.elapsedS = secondsSince(j.started);
  (void)persistLocked(j);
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

std::string publisherOf(std::string_view path) {
  auto a = programAt(path);
  return a ? a->publisher : "";
}

// The job body; j is the stored record, changed only under the mutex.
void runJob(Job& j) {
  const std::string src = j.src, dst = j.dst, moving = j.src + ".moving";
  auto dropCopy = [&] { (void)fs::RemoveAll(dst); };
  // A .moving folder may be the only copy an interrupted move left: it is never deleted here.
  if (fs::Exists(moving)) return fail(j, std::string(kLeftMoving));
  if (auto st = fs::MkdirAll(dst); !st) return fail(j, "建目标目录失败：" + st.error().text());

  Copied c = robocopy(src, dst);
  if (copyFailed(c.code)) {
    dropCopy();
    return fail(j, fmt::format("复制失败（robocopy 退出码 {}）{}", c.code, c.output));
  }
  if (!sameTree(src, dst)) {
    dropCopy();
    return fail(j, "复制结果和源目录对不上（文件数或大小不同），本次放弃（源目录完好，目标副本已清理）");
  }

  if (!setPhase(j, "rename")) {
    dropCopy();
    return fail(j, std::string(kNoRecord));
  }
  if (fs::Exists(moving)) {
    dropCopy();
    return fail(j, std::string(kLeftMoving));
  }
  // Asked again just before the switch: a program started since the check would keep writing
  // into the moved-aside folder, and what it wrote would go with it.
  if (std::string held = heldText(src); !held.empty()) {
    dropCopy();
    return fail(j, held + "，改名失败，本次放弃（源目录完好，目标副本已清理）");
  }
  if (auto st = fs::Rename(src, moving); !st) {
    dropCopy();
    return fail(j, "源目录被占用，改名失败，本次放弃（源目录完好，目标副本已清理）");
  }
  // Puts the source back; the copy goes only once the source is whole at its path again.
  auto restore = [&](std::string message) {
    if (auto st = fs::Rename(moving, src); !st) {
      return fail(j, fmt::format("{}；源目录改不回原名，现在在 {}（目标副本保留）：{}", message, moving,
                                 st.error().text()));
    }
    dropCopy();
    fail(j, std::move(message));
  };

  if (!setPhase(j, "link")) return restore(std::string(kNoRecord));
  if (auto st = link(src, dst); !st) return restore("建立链接失败，已回退：" + st.error().text());

  (void)setPhase(j, "verify");  // a restart in verify rolls back, as one in link does
  if (!linkLeadsTo(src, dst)) {
    if (auto st = rmdirLink(src); !st) {
      return fail(j, fmt::format("链接验证失败，拆链接也失败：{}；源目录在 {}", st.error().text(), moving));
    }
    return restore("链接验证失败，已回退");
  }

  // From here a restart finishes the move instead of rolling it back.
  (void)setPhase(j, "cleanup");
  (void)fs::RemoveAll(moving);
  std::lock_guard lk(state().mu);
  j.phase = "done";
  j.done = true;
  j.elapsedS = secondsSince(j.started);
  (void)persistLocked(j);
}

// The undo on one volume: the copy is renamed back in place of the link.
Status renameBack(const Job& j) {
  if (auto st = rmdirLink(j.src); !st) return Fail("拆链接失败（可能被占用）：" + st.error().text());
  if (auto st = fs::Rename(j.dst, j.src); !st) {
    (void)link(j.src, j.dst);
    return Fail(fmt::format("搬回失败：{}，已恢复链接", st.error().text()));
  }
  return Ok();
}

// The undo across volumes: copy beside the link, check, then swap; until the swap the link keeps
// working, and a failure deletes only the partial copy.
Status copyBack(const Job& j) {
  const std::string restoring = j.src + ".restoring";
  if (fs::Exists(restoring)) return Fail("上次搬回留下了 .restoring 目录，请先检查");
  auto dropPartial = [&] { (void)fs::RemoveAll(restoring); };
  Copied c = robocopy(j.dst, restoring);
  if (copyFailed(c.code)) {
    dropPartial();
    return Fail(fmt::format("搬回失败（robocopy 退出码 {}）{}，已恢复链接", c.code, c.output));
  }
  if (!sameTree(j.dst, restoring)) {
    dropPartial();
    return Fail("搬回的副本和搬走的目录对不上（文件数或大小不同），已放弃，链接照常可用");
  }
  if (auto st = rmdirLink(j.src); !st) {
    dropPartial();
    return Fail("拆链接失败（可能被占用）：" + st.error().text());
  }
  if (auto st = fs::Rename(restoring, j.src); !st) {
    (void)link(j.src, j.dst);
    dropPartial();
    return Fail(fmt::format("搬回失败：{}，已恢复链接", st.error().text()));
  }
  (void)fs::RemoveAll(j.dst);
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
  return num::Round1(static_cast<double>(sp->freeToCaller) / 1048576);
}

std::vector<std::string> runningIn(std::string_view dir) {
  std::vector<std::string> names;
  std::string prefix = lowerClean(dir) + "\\";
  auto procs = platform::proc::List(platform::proc::kImage);
  if (!procs) return names;
  for (const auto& p : *procs) {
    if (p.image.empty() || !text::ToLower(p.image).starts_with(prefix)) continue;
    std::string n = p.name.empty() ? fmt::format("pid {}", p.pid) : p.name;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    if (names.size() >= 3) break;
  }
  return names;
}

std::pair<double, int64_t> measure(std::string_view dir) {
  int64_t bytes = 0, count = 0;
  (void)fs::Walk(dir, [&](const std::string&, const fs::Info& info) {
    if (!info.IsDir()) {
      bytes += info.size;
      if (++count > measureCap) return fs::WalkAction::kStop;
    }
    return fs::WalkAction::kContinue;
  });
  return {num::Round1(static_cast<double>(bytes) / 1048576), count};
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

std::vector<Candidate> List() {
  std::vector<Candidate> out;
  std::vector<std::string> seen;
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
    c.mainExe = software::MainExe(a).value_or("");
    c.why = protectedDir(path);
    if (auto l = fs::Lstat(path); c.why.empty() && l && l->IsLink()) {
      auto to = fs::Canonical(path);
      c.why = "已经搬到 " + (to ? *to : std::string("别的盘"));
    }
    if (c.why.empty()) {
      if (c.drive == "C:") c.canMove = true;
      else c.why = "已经在非系统盘，不用搬";
    }
    if (auto names = runningIn(path); !names.empty()) {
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
  return out;
}

std::vector<Disk> Drives() {
  std::vector<Disk> out;
  for (char l = 'C'; l <= 'Z'; l++) {
    auto sp = platform::sys::FreeSpace(l);
    if (!sp || sp->total == 0) continue;
    out.push_back({fmt::format("{}:", l), num::Round1(static_cast<double>(sp->freeToCaller) / 1048576),
                   num::Round1(static_cast<double>(sp->total) / 1048576)});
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
  if (!programAt(r.path)) return refuse(std::string(kNotCandidate));
  if (!fs::IsDir(r.path)) return refuse("目录不存在");
  if (auto l = fs::Lstat(r.path); l && l->IsLink()) return refuse("这个目录已经搬走了（现在是指向新位置的链接）");
  if (auto why = protectedDir(r.path); !why.empty()) blockers.push_back(why);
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
  auto [mb, files] = measure(r.path);
  r.sizeMB = mb;
  r.files = files;
  std::string vendor = VendorDir(publisherOf(r.path), r.name);
  r.target = winpath::Join(root, vendor, r.name);
  // Where the target really lies, links on the way resolved.
  if (auto judged = place::Ask(r.target, place::Purpose::kMoveAway); !judged.allowed &&
      std::none_of(blockers.begin(), blockers.end(), [](const std::string& b) { return b.starts_with("目标位置不可用"); })) {
    blockers.push_back("目标位置不可用：" + judged.reason);
  }
  bool rootUsable = blockers.empty() || std::none_of(blockers.begin(), blockers.end(), [](const std::string& b) {
                      return b.starts_with("目标位置不可用");
                    });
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
  std::unique_lock lk(s.mu);
  if (s.curJob && !s.curJob->done) return Fail(std::string("上一个搬移任务还没结束"));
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
  if (auto st = persistLocked(j); !st) return Fail("搬移记录写不了，没有开始搬：" + st.error().text());
  auto rec = std::make_shared<Job>(j);
  s.curJob = rec;
  lk.unlock();
  task::Go("appmove", [rec] {
    if (!task::Guard("appmove job", [rec] { runJob(*rec); })) fail(*rec, "搬移任务意外中断");
  });
  return j;
}

std::optional<Job> Progress() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.curJob) return std::nullopt;
  Job c = *s.curJob;
  if (!c.done && c.phase == "copy") {
    auto [mb, files] = measure(c.dst);
    (void)files;
    if (mb > 0) {
      c.copiedMB = mb;
      if (c.totalMB > 0) c.percent = std::clamp(mb / c.totalMB * 100, 0.0, 99.0);
    }
    c.elapsedS = secondsSince(c.started);
  }
  return c;
}

Result<std::string> Undo() {
  auto& s = state();
  Job j;
  {
    std::lock_guard lk(s.mu);
    if (!s.curJob) return Fail(std::string("没有可回退的搬移记录"));
    if (!s.curJob->done) return Fail(std::string("还有任务在跑"));
    j = *s.curJob;
  }
  if (j.failed) return Fail(std::string("上次任务是失败的，没有可回退的内容"));
  if (!fs::IsDir(j.dst)) return Fail(std::string("目标目录已经不在了"));
  bool sameVolume = text::EqualFold(winpath::VolumeName(j.src), winpath::VolumeName(j.dst));
  if (auto st = sameVolume ? renameBack(j) : copyBack(j); !st) return Fail(st.error());
  std::lock_guard lk(s.mu);
  if (s.curJob && s.curJob->id == j.id) {
    s.curJob = nullptr;
    forgetStored();
  }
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
    (void)fs::RemoveAll(moving);
    j.phase = "done";
    log::Printf("appmove 上次搬移在清理时中断，已清理完：{} -> {}", j.src, j.dst);
    return;
  }
  j.failed = true;
  if (auto l = fs::Lstat(j.src); l && l->IsLink()) (void)rmdirLink(j.src);
  if (!fs::Exists(j.src) && fs::IsDir(moving)) {
    if (auto st = fs::Rename(moving, j.src); !st) {
      j.error = fmt::format("搬移被中断；源目录改不回原名，现在在 {}（目标副本保留）：{}", moving, st.error().text());
      log::Printf("appmove {}", j.error);
      return;
    }
  }
  if (fs::IsDir(j.src) && mayDrop(j, j.dst)) (void)fs::RemoveAll(j.dst);
  j.error = "搬移被中断，已回退（源目录完好，目标副本已清理）";
  log::Printf("appmove 上次搬移在 {} 阶段中断，已回退：{}", j.phase, j.src);
}

}  // namespace

void Recover() {
  Job j;
  auto found = paths::ReadStored(jobPath(), "appmove 搬移记录", [&](std::string_view b) { return json::Decode(b, j); });
  if (!found || !*found) {
    if (!found) log::Printf("appmove {}", found.error().text());
    return;
  }
  j.started = startOf(j.startAt);
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!j.done) finishInterrupted(j);
  (void)persistLocked(j);
  s.curJob = std::make_shared<Job>(j);
}

detail::ScopedLink::ScopedLink(LinkFn fn) : Scoped(state().linkFn, std::move(fn)) {}

void detail::ResetForTest() {
  std::lock_guard lk(state().mu);
  state().curJob = nullptr;
}

}  // namespace veltrane::appmove

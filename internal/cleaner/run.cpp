#include "internal/cleaner/run.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/cleaner/discover.h"
#include "internal/cleaner/guardrail.h"
#include "internal/cleaner/scan.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/shell.h"

namespace veltrane::cleaner {

VELTRANE_JSON(RunResult, key, label, freedMB, failed, message)
VELTRANE_JSON(CleanTarget, id, (key, ",omitempty"), kind, hitPaths)
VELTRANE_JSON(Task, id, running, done, index, total, current, currentKey, subIndex, subTotal, subPath, freedMB,
              failed, results, started, finished)

namespace fs = platform::fs;

namespace {

constexpr std::string_view kRefused = "命中本地保护红线，已跳过，未删除任何内容";
constexpr std::string_view kNothing = "没有可清理的内容";
constexpr std::string_view kPartial = "部分文件被占用，已跳过";
constexpr std::string_view kBeyond = "部分项目是挂载点或其他用户的文件，已跳过";
constexpr std::string_view kBinStayed = "回收站里有项目没能删除（挂载点、其他用户的文件或正被使用的文件），已跳过";
constexpr std::string_view kRefusedRoot = "命中本地保护红线，已跳过";

std::string doneMessage() { return "完成 " + Format(clock::Now().Local(), "15:04:05"); }

std::function<void(const std::string&)>& removeHook() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

RunResult cleanPaths(std::string key, std::string label, const std::vector<std::string>& paths,
                     const RunProgress& progress) {
  RunResult r{std::move(key), std::move(label)};
  if (paths.empty()) {
    r.message = kNothing;
    return r;
  }
  int64_t freed = 0;
  rmState all;
  for (const std::string& p : paths) {
    // The catalogue's roots come from the environment; a misset variable must not reach the profile.
    auto judged = judgeRoot(r.key, p);
    if (!judged.allowed) {
      ++all.refused;
      continue;
    }
    all.add(removeJudged(judged, [&](int64_t files, int64_t entries, int64_t bytes, std::string_view rel) {
      freed += bytes;
      if (progress) progress(p, files, entries, freed, rel);
    }));
  }
  r.freedMB = toMB(freed);
  r.failed = all.failed();
  r.message = resultMessage(all);
  return r;
}

int64_t measureRoots(const std::vector<std::string>& roots) {
  int64_t sum = 0;
  for (const std::string& r : roots) sum += sizeOfDeadline(r, clock::Now().Add(measureBudget));
  return sum;
}

RunResult emptyBins(const Item& item, const RunProgress& progress) {
  RunResult r{item.key, item.label};
  std::vector<std::string> roots = recycleRoots();
  int64_t before = measureRoots(roots);
  int timedOut = 0, stayed = 0;
  for (const std::string& root : roots) {
    std::string drive = root.substr(0, 3);
    if (progress) progress("", 0, static_cast<int64_t>(roots.size()), 0, "正在清空 " + drive + " 回收站…");
    auto [code, late] = emptyRecycleBinDriveTimeout(drive, driveEmptyTimeout);
    if (late) {
      ++timedOut;
    } else if (code != 0) {
      ++stayed;  // an item that could not go is no emptied bin
    }
  }
  if (progress) progress("", 0, 1, 0, "正在清理残留记录…");
  (void)cleanOrphanRecycleMeta(roots);
  int64_t after = measureRoots(recycleRoots());
  r.freedMB = toMB(std::max<int64_t>(0, before - after));
  if (timedOut > 0) {
    r.failed = 1;
    r.message = "部分盘清空超时，已跳过";
  } else if (stayed > 0) {
    r.failed = 1;
    r.message = std::string(kBinStayed);
  } else {
    r.message = before >= kMiB ? "回收站已清空" : "回收站本来就是空的";
  }
  return r;
}

// A discovered path is taken only as a child or grandchild of the local application data folder,
// compared in canonical form and reached without passing a link.
bool underLocalAppData(const std::string& p) {
  auto root = canonicalPath(platform::Getenv("LOCALAPPDATA"));
  auto c = canonicalPath(p);
  if (!root || !c || !winpath::IsUnder(*c, *root) || winpath::EqualFold(*c, *root)) return false;
  auto rel = winpath::Rel(*root, *c);
  if (!rel || std::count(rel->begin(), rel->end(), '\\') > 1) return false;
  // Canonical forms resolve links: a path that passed one no longer reads as the one given.
  return winpath::EqualFold(*c, p);
}

bool discoveredAllowed(const std::string& id, const std::string& p) {
  auto found = rememberedDiscovered(id);
  if (!found) return false;
  std::string want = norm(p);
  bool known = std::any_of(found->hit.begin(), found->hit.end(), [&](const std::string& r) { return norm(r) == want; });
  if (!known || !underLocalAppData(p) || isProtectedPath(p)) return false;
  // Emptied whole like a catalogue root: nothing protected may lie below it.
  if (!platform::place::Ask(p, platform::place::Purpose::kCleanRoot).allowed) return false;
  // Names that differ only in case can both exist: the folder on disk must be the one analysed.
  auto info = fs::Lstat(p);
  return !info || (info->volume == found->volume && info->fileIndex == found->fileIndex);
}

// ---- tasks ----

struct Runs {
  Mutex taskMu;
  std::shared_ptr<Task> lastRun GUARDED_BY(taskMu);
  std::string lastStamp GUARDED_BY(taskMu);  // of the latest id, and how many runs shared it
  int sameStamp GUARDED_BY(taskMu) = 0;
};

Runs& runs() {
  static Runs r;
  return r;
}

// Every run leaves its line, whoever started it: the page, the home check or the scheduled clean.
void logStart(size_t total) { actlog::Add("清理", fmt::format("开始清理 {} 项", total)); }

std::shared_ptr<Task> newTask(size_t total) {
  logStart(total);
  auto t = std::make_shared<Task>();
  Time now = clock::Now();
  std::string stamp = Format(now.Local(), "20060102-150405");
  t->running = true;
  t->total = static_cast<int64_t>(total);
  t->started = now;
  Runs& r = runs();
  MutexLock lk(r.taskMu);
  // Two runs in one second must not share an id, or polls would show the wrong one.
  r.sameStamp = stamp == r.lastStamp ? r.sameStamp + 1 : 0;
  r.lastStamp = stamp;
  t->id = "clean-" + stamp + (r.sameStamp > 0 ? fmt::format("-{}", r.sameStamp) : "");
  r.lastRun = t;  // an older run goes on, unseen
  return t;
}

void setCurrent(Task& t, int64_t index, std::string label, std::string key) {
  MutexLock lk(runs().taskMu);
  t.index = index;
  t.current = std::move(label);
  t.currentKey = std::move(key);
  t.subIndex = 0;
  t.subTotal = 0;
  t.subPath.clear();
  t.stepBytes = 0;
}

RunProgress liveProgress(const std::shared_ptr<Task>& t) {
  return [t](std::string_view, int64_t files, int64_t entries, int64_t freed, std::string_view step) {
    MutexLock lk(runs().taskMu);
    t->subIndex = files;
    t->subTotal = entries;
    t->subPath = step;
    t->freedBytes += freed - t->stepBytes;
    t->stepBytes = freed;
    t->freedMB = toMB(t->freedBytes);
  };
}

void collectResult(Task& t, RunResult r) {
  MutexLock lk(runs().taskMu);
  // The live byte count of the target gives way to its rounded result.
  t.freedBytes += static_cast<int64_t>(r.freedMB * static_cast<double>(kMiB)) - t.stepBytes;
  t.stepBytes = 0;
  t.failed += r.failed;
  t.results.push_back(std::move(r));
  t.freedMB = toMB(t.freedBytes);
  t.subIndex = 0;
  t.subTotal = 0;
  t.subPath.clear();
}

void finish(Task& t) {
  invalidate();
  MutexLock lk(runs().taskMu);
  t.running = false;
  t.done = true;
  t.current.clear();
  t.currentKey.clear();
  t.finished = clock::Now();
}

// The body runs guarded, and the record always ends: a task left running would poll forever.
void startTask(const std::shared_ptr<Task>& t, std::function<void()> body) {
  task::Go("cleaner-run", [t, body = std::move(body)] {
    task::Guard("cleaner-run", body);
    finish(*t);
  });
}

std::set<std::string, std::less<>> keySet(const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> set;
  for (const std::string& k : keys) set.emplace(text::TrimSpace(k));
  return set;
}

}  // namespace

void rmState::add(const rmState& o) {
  files += o.files;
  bytes += o.bytes;
  refused += o.refused;
  protect += o.protect;
  inUse += o.inUse;
  denied += o.denied;
  other += o.other;
  beyond += o.beyond;
}

std::string resultMessage(const rmState& st) {
  if (st.failed() == 0) return doneMessage();
  std::vector<std::string> parts;
  if (st.refused > 0) parts.emplace_back(kRefusedRoot);
  if (st.protect > 0) parts.push_back(fmt::format("受保护的 {} 项已保留", st.protect));
  if (st.inUse > 0) parts.emplace_back(kPartial);
  if (st.denied > 0) parts.emplace_back("部分文件拒绝访问，已跳过");
  if (st.other > 0) parts.emplace_back("部分文件删除失败，已跳过");
  if (st.beyond > 0) parts.emplace_back(kBeyond);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

ScopedRemoveHook::ScopedRemoveHook(std::function<void(const std::string&)> fn)
    : previous_(std::exchange(removeHook(), std::move(fn))) {}
ScopedRemoveHook::~ScopedRemoveHook() { removeHook() = std::move(previous_); }

rmState removePath(std::string_view p, const RemoveProgress& progress) {
  // Judged and removed by one spelling: where the path really lies, links resolved.
  auto root = canonicalPath(p);
  if (!root) {
    rmState st;
    st.refused = 1;
    return st;
  }
  return removeJudged(platform::place::Ask(*root, platform::place::Purpose::kClean, {systemCaches()}), progress);
}

rmState removeJudged(const platform::place::Answer& judged, const RemoveProgress& progress) {
  rmState st;
  if (!judged.allowed) {
    st.refused = 1;
    return st;
  }
  if (!judged.exists) return st;
  const std::string* root = &judged.real;
  const fs::Info* info = &judged.info;
  auto countFailure = [&](const std::string&, const Error& e) {
    ++(e.Is(Errc::kInUse) ? st.inUse : e.Is(Errc::kAccessDenied) ? st.denied : st.other);
  };
  if (!info->IsDir()) {
    if (progress) progress(0, 1, 0, winpath::Base(*root));
    // A socket, FIFO or device is some program's live endpoint, never junk: passed over.
    if (fs::HeldOpen(*root) || info->type == fs::Type::kOther) return st;
    if (auto r = platform::place::Unlink(judged); !r) {
      countFailure(*root, r.error());
      return st;
    }
    st.files = 1;
    st.bytes = info->size;
    if (progress) progress(1, 1, info->size, "");
    return st;
  }
  auto list = fs::List(*root);
  if (!list) {
    countFailure(*root, list.error());
    return st;
  }
  const auto entries = static_cast<int64_t>(list->size());
  std::vector<std::string> keep = protectedBelow(*root);
  keep.insert(keep.end(), judged.keep.begin(), judged.keep.end());
  fs::RemoveOptions opt;
  opt.keepRoot = true;
  // A socket, FIFO or device is some program's live endpoint, never junk: passed over unreported.
  opt.skipped = [&](const std::string&, const fs::Info& e, std::string_view) {
    if (e.type != fs::Type::kOther) ++st.beyond;
  };
  opt.filter = [&](const std::string& path, const fs::Info& info) {
    if (removeHook()) removeHook()(path);
    // A protected folder can sit below a target (a profile folder moved into a cache, say): it stays.
    // What lies below a kept folder is never asked, so the folder itself is the only match; the
    // length test first keeps a deep chain from costing its square.
    if (std::any_of(keep.begin(), keep.end(),
                    [&](const std::string& k) { return path.size() == k.size() && winpath::EqualFold(path, k); })) {
      ++st.protect;
      return false;
    }
    // This program's own open log is not junk the user could act on: passed over, not a failure.
    // Only files are held so, and asking costs a walk of the path: a folder chain would cost its square.
    return info.IsDir() || !fs::HeldOpen(path);
  };
  // Byte counts come from the listing, so progress costs no extra file-system call.
  opt.removed = [&](const std::string& path, const fs::Info& e) {
    ++st.files;
    st.bytes += e.size;
    if (progress) progress(st.files, entries, e.size, std::string_view(path).substr(root->size() + 1));
  };
  opt.failed = countFailure;
  // Failures inside are counted as they happen; only a root swapped since the answer is left.
  if (auto r = platform::place::RemoveAll(judged, opt); !r && r.error().Is(Errc::kInvalid)) ++st.other;
  if (progress) progress(st.files, entries, 0, "");
  return st;
}

veltrane::Result<rmState> EmptyTempFolder(std::string_view temp) {
  auto judged = judgeRoot("usertemp", temp);
  if (!judged.allowed) return Fail(judged.reason, Errc::kAccessDenied);
  return removeJudged(judged, nullptr);
}

RunResult runOne(const Item& item, const RunProgress& progress) {
  if (item.kind == "recyclebin") return emptyBins(item, progress);
  return cleanPaths(item.key, item.label, expand(item.paths), progress);
}

RunResult runDiscovered(const CleanTarget& t, const RunProgress& progress) {
  std::string label = t.id;
  std::vector<std::string> paths;
  for (const std::string& h : t.hitPaths) {
    std::string p = winpath::Clean(h);
    if (paths.empty()) label = winpath::Base(p);
    paths.push_back(p);
  }
  for (const std::string& p : paths) {
    if (!discoveredAllowed(t.id, p)) return RunResult{t.id, label, 0, 1, std::string(kRefused)};
  }
  // Taken literally, never as patterns; what no longer exists is passed over.
  std::erase_if(paths, [](const std::string& p) { return !fs::Lstat(p); });
  return cleanPaths(t.id, label, paths, progress);
}

size_t maxRunKeys() { return buildItems().size(); }
size_t maxRunTargets() { return buildItems().size() + maxDiscovered; }

std::string StartRun(const std::vector<std::string>& keys) {
  auto t = newTask(keys.size());
  startTask(t, [t, keys] {
    auto want = keySet(keys);
    int64_t index = 0;
    for (const Item& item : buildItems()) {
      if (!want.contains(item.key)) continue;
      setCurrent(*t, ++index, item.label, item.key);
      collectResult(*t, runOne(item, liveProgress(t)));
    }
  });
  return t->id;
}

std::string StartRunTargets(const std::vector<CleanTarget>& targets) {
  auto t = newTask(targets.size());
  startTask(t, [t, targets] {
    std::map<std::string, Item, std::less<>> byKey;
    for (Item& item : buildItems()) byKey.emplace(item.key, std::move(item));
    int64_t index = 0;
    for (const CleanTarget& target : targets) {
      ++index;
      auto it = target.key.empty() ? byKey.end() : byKey.find(target.key);
      if (it != byKey.end()) {
        // A catalogue entry is cleaned by its current paths; what the page sent is not trusted.
        setCurrent(*t, index, it->second.label, it->second.key);
        collectResult(*t, runOne(it->second, liveProgress(t)));
        continue;
      }
      std::string label = target.hitPaths.empty() ? target.id : winpath::Base(winpath::Clean(target.hitPaths[0]));
      setCurrent(*t, index, label, target.id);
      collectResult(*t, runDiscovered(target, liveProgress(t)));
    }
  });
  return t->id;
}

std::optional<Task> Progress(std::string_view id) {
  MutexLock lk(runs().taskMu);
  auto last = runs().lastRun;
  if (!last || (!id.empty() && id != last->id)) return std::nullopt;
  Task copy = *last;
  copy.freedMB = toMB(copy.freedBytes);
  return copy;
}

std::vector<RunResult> Run(const std::vector<std::string>& keys) {
  logStart(keys.size());
  auto want = keySet(keys);
  std::vector<RunResult> out;
  for (const Item& item : buildItems()) {
    if (want.contains(item.key)) out.push_back(runOne(item, nullptr));
  }
  invalidate();
  return out;
}

std::pair<int32_t, bool> emptyRecycleBinDriveTimeout(const std::string& root, std::chrono::nanoseconds limit) {
  // One slot: the late answer of an abandoned call lands here and nobody waits for it.
  struct Slot {
    Mutex mu;
    std::condition_variable_any cv;
    std::optional<int32_t> code GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  task::Go("cleaner-empty-bin", [slot, root] {
    int32_t code = platform::shell::EmptyRecycleBin(root, sherbNoConfirmation | sherbNoProgressUI | sherbNoSound);
    MutexLock lk(slot->mu);
    slot->code = code;
    slot->cv.notify_all();
  });
  MutexLock lk(slot->mu);
  if (!clock::WaitFor(slot->cv, lk.Native(), limit, {}, [&]() REQUIRES(slot->mu) { return slot->code.has_value(); }))
    return {0, true};
  return {*slot->code, false};
}

int cleanOrphanRecycleMeta(const std::vector<std::string>& roots) {
  int deleted = 0;
  for (const std::string& root : roots) {
    auto users = fs::List(root);
    if (!users) continue;
    for (const fs::Info& u : *users) {
      if (!u.IsDir()) continue;
      std::string dir = winpath::Join(root, u.name);
      auto entries = fs::List(dir);
      if (!entries) continue;
      std::set<std::string, std::less<>> names;
      for (const fs::Info& e : *entries) names.insert(e.name);
      for (const fs::Info& e : *entries) {
        if (!e.name.starts_with("$I") || names.contains("$R" + e.name.substr(2))) continue;
        if (fs::Remove(winpath::Join(dir, e.name))) ++deleted;
      }
    }
  }
  return deleted;
}

}  // namespace veltrane::cleaner

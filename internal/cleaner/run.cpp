#include "internal/cleaner/run.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/cleaner/discover.h"
#include "internal/cleaner/guard.h"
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

std::string doneMessage() { return "完成 " + Format(clock::Now().Local(), "15:04:05"); }

void rmEntry(const std::string& path, const std::string& rel, const fs::Info& info,
             const std::function<void(std::string_view)>& onFile, rmState& st) {
  // A protected folder can sit below a target (a profile folder moved into a cache, say): it stays.
  if (isProtectedPath(path)) {
    ++st.failed;
    return;
  }
  if (info.IsDir()) {
    auto list = fs::List(path);
    if (!list) {
      ++st.failed;
      return;
    }
    for (const fs::Info& e : *list) rmEntry(winpath::Join(path, e.name), rel + "\\" + e.name, e, onFile, st);
    (void)fs::Remove(path);  // what could not be emptied keeps its folder; already counted
    return;
  }
  // This program's own open log is not junk the user could act on: passed over, not a failure.
  if (fs::HeldOpen(path)) return;
  // Files, links and junctions alike: a link goes as itself, its target is never entered.
  if (!fs::Remove(path)) {
    ++st.failed;
    return;
  }
  ++st.files;
  st.bytes += info.size;
  if (onFile) onFile(rel);
}

RunResult cleanPaths(std::string key, std::string label, const std::vector<std::string>& paths,
                     const RunProgress& progress) {
  RunResult r{std::move(key), std::move(label)};
  if (paths.empty()) {
    r.message = kNothing;
    return r;
  }
  int64_t freed = 0;
  for (const std::string& p : paths) {
    // The catalogue's roots come from the environment; a misset variable must not reach the profile.
    if (!safeRoot(p)) {
      ++r.failed;
      continue;
    }
    r.failed += removePath(p, [&](int64_t files, int64_t entries, int64_t bytes, std::string_view rel) {
      freed += bytes;
      if (progress) progress(p, files, entries, freed, rel);
    });
  }
  r.freedMB = toMB(freed);
  r.message = r.failed == 0 ? doneMessage() : std::string(kPartial);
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
  int timedOut = 0;
  for (const std::string& root : roots) {
    std::string drive = root.substr(0, 3);
    if (progress) progress("", 0, static_cast<int64_t>(roots.size()), 0, "正在清空 " + drive + " 回收站…");
    if (emptyRecycleBinDriveTimeout(drive, driveEmptyTimeout).second) ++timedOut;
  }
  if (progress) progress("", 0, 1, 0, "正在清理残留记录…");
  (void)cleanOrphanRecycleMeta(roots);
  int64_t after = measureRoots(recycleRoots());
  r.freedMB = toMB(std::max<int64_t>(0, before - after));
  if (timedOut > 0) {
    r.failed = 1;
    r.message = "部分盘清空超时，已跳过";
  } else {
    r.message = before >= kMiB ? "回收站已清空" : "回收站本来就是空的";
  }
  return r;
}

// Element-wise: a discovered path is taken only as a child or grandchild of the local application
// data folder, reached without passing a link.
bool underLocalAppData(const std::string& p) {
  std::string root = platform::Getenv("LOCALAPPDATA");
  if (root.empty() || !winpath::IsAbs(root)) return false;
  auto rel = winpath::Rel(root, p);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("..\\")) return false;
  std::vector<std::string> elems;
  for (size_t start = 0;;) {
    size_t sep = rel->find('\\', start);
    elems.push_back(rel->substr(start, sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (elems.size() > 2) return false;
  std::string cur = winpath::Clean(root);
  for (const std::string& e : elems) {
    cur = winpath::Join(cur, e);
    auto info = fs::Lstat(cur);
    if (info && info->IsLink()) return false;
  }
  return true;
}

bool discoveredAllowed(const std::string& id, const std::string& p) {
  auto recorded = rememberedDiscovered(id);
  if (!recorded) return false;
  std::string want = norm(p);
  bool known = std::any_of(recorded->begin(), recorded->end(), [&](const std::string& r) { return norm(r) == want; });
  return known && underLocalAppData(p) && !isProtectedPath(p) && safeRoot(p);
}

// ---- tasks ----

struct Runs {
  std::mutex taskMu;
  std::shared_ptr<Task> lastRun;
};

Runs& runs() {
  static Runs r;
  return r;
}

std::shared_ptr<Task> newTask(size_t total) {
  auto t = std::make_shared<Task>();
  Time now = clock::Now();
  t->id = "clean-" + Format(now.Local(), "20060102-150405");
  t->running = true;
  t->total = static_cast<int64_t>(total);
  t->started = now;
  std::lock_guard lk(runs().taskMu);
  runs().lastRun = t;  // an older run goes on, unseen
  return t;
}

void setCurrent(Task& t, int64_t index, std::string label, std::string key) {
  std::lock_guard lk(runs().taskMu);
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
    std::lock_guard lk(runs().taskMu);
    t->subIndex = files;
    t->subTotal = entries;
    t->subPath = step;
    t->freedBytes += freed - t->stepBytes;
    t->stepBytes = freed;
    t->freedMB = toMB(t->freedBytes);
  };
}

void collectResult(Task& t, RunResult r) {
  std::lock_guard lk(runs().taskMu);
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
  std::lock_guard lk(runs().taskMu);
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

void rmTree(const std::string& path, const std::string& rel, const std::function<void(std::string_view)>& onFile,
            rmState& st) {
  auto info = fs::Lstat(path);
  if (!info) {
    ++st.failed;
    return;
  }
  rmEntry(path, rel, *info, onFile, st);
}

int64_t removePath(std::string_view p, const RemoveProgress& progress) {
  if (!safePath(p)) return 1;
  auto info = fs::Lstat(p);
  if (!info) return 0;
  std::string path(p);
  if (info->IsDir()) {
    auto list = fs::List(path);
    if (!list) return 1;
    const auto entries = static_cast<int64_t>(list->size());
    rmState st;
    int64_t reported = 0;
    // Byte counts come from the listing, so progress costs no extra file-system call.
    auto onFile = [&](std::string_view rel) {
      if (progress) progress(st.files, entries, st.bytes - reported, rel);
      reported = st.bytes;
    };
    for (const fs::Info& e : *list) rmEntry(winpath::Join(path, e.name), e.name, e, onFile, st);
    if (progress) progress(st.files, entries, st.bytes - reported, "");
    return st.failed;
  }
  if (progress) progress(0, 1, 0, winpath::Base(path));
  if (isProtectedPath(path) || !fs::Remove(path)) return 1;
  if (progress) progress(1, 1, info->size, "");
  return 0;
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
  std::lock_guard lk(runs().taskMu);
  const auto& last = runs().lastRun;
  if (!last || (!id.empty() && id != last->id)) return std::nullopt;
  Task copy = *last;
  copy.freedMB = toMB(copy.freedBytes);
  return copy;
}

std::vector<RunResult> Run(const std::vector<std::string>& keys) {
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
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<int32_t> code;
  };
  auto slot = std::make_shared<Slot>();
  task::Go("cleaner-empty-bin", [slot, root] {
    int32_t code = platform::shell::EmptyRecycleBin(root, sherbNoConfirmation | sherbNoProgressUI | sherbNoSound);
    std::lock_guard lk(slot->mu);
    slot->code = code;
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  if (!clock::WaitFor(slot->cv, lk, limit, {}, [&] { return slot->code.has_value(); })) return {0, true};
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

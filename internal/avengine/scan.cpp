/*
 * Runs virus scans in the background and keeps a record of each for callers to poll. StartScan
 * settles the mode and roots, files a Task in a shared table and launches runTask, which waits for
 * the virus database, walks the roots and hands files to a pool of inspecting threads. Findings
 * show up in the record as they come in and are replaced at the end by a sorted list, with cloud
 * verdicts where there are any. The table is guarded by one mutex, and callers get copies from it.
 * A record ends with done set, whether the scan succeeded or failed.
 */
#include "internal/avengine/scan.h"

#include <algorithm>
#include <utility>
#include <atomic>
#include <exception>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/inspect_pool.h"
#include "internal/avengine/load.h"
#include "internal/avengine/rules.h"
#include "internal/ti/ti.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/machine.h"
#include "platform/place.h"

namespace veltrane::av::engine {

VELTRANE_JSON(Task, id, root, mode, stage, current, scanned, threats, done, error, started, ended)

namespace fs = platform::fs;

namespace {
// walkHook runs for each entry the walk visits, before the limit is tested; enrichHook runs after
// the history entry is written and before the cloud lookup.
Seam<detail::WalkFn> walkHook;
Seam<detail::EnrichFn> enrichHook;
}  // namespace

detail::ScopedWalkHook::ScopedWalkHook(WalkFn fn) : Scoped(walkHook, std::move(fn)) {}
detail::ScopedEnrichHook::ScopedEnrichHook(EnrichFn fn) : Scoped(enrichHook, std::move(fn)) {}

namespace {

constexpr std::string_view kStagePreparing = "准备中";
constexpr std::string_view kStageScanning = "扫描中";
constexpr std::string_view kStageWaitingDB = "等待病毒库加载";
constexpr std::string_view kStageDone = "已完成";
constexpr std::string_view kStageFailed = "扫描失败";

// State shared by all scans. The two settings are atomic because they are read without taskMu.
struct scanTable {
  Mutex taskMu;
  std::condition_variable doneCv;
  // A record stays until ResetScans. Adding to a std::map leaves iterators valid, which WaitTask
  // depends on while it sleeps.
  std::map<std::string, Task, std::less<>> tasks GUARDED_BY(taskMu);
  uint64_t seq GUARDED_BY(taskMu) = 0;
  std::atomic<int64_t> limit{maxFiles};
  std::atomic<int> threads{0};
};

scanTable& table() {
  static scanTable t;
  return t;
}

// The way a running scan changes its record. The change runs with taskMu held, so it must not call
// update or snapshot itself. An unknown id is ignored.
void update(const std::string& id, const std::function<void(Task&)>& change) {
  scanTable& t = table();
  bool done = false;
  {
    MutexLock lk(t.taskMu);
    auto it = t.tasks.find(id);
    if (it == t.tasks.end()) return;
    change(it->second);
    done = it->second.done;
  }
  // Notifies after the lock is released, so a woken waiter need not block on it at once. All are
  // woken because waiters for different tasks share one condition variable.
  if (done) t.doneCv.notify_all();
}

std::optional<Task> snapshot(std::string_view id) {
  MutexLock lk(table().taskMu);
  auto it = table().tasks.find(id);
  if (it == table().tasks.end()) return std::nullopt;
  return it->second;
}

std::string lowerClean(std::string_view p) { return text::ToLower(winpath::Clean(p)); }

// The engine's data directory, which no scan reads: the quarantine lies in it. Known by its text as
// configured, by the text fs would open (a drive-less setting gains its drive) and by its identity
// (a second mapping of the same folder).
struct skipDir {
  std::vector<std::string> texts;
  std::optional<fs::Info> id;

  static skipDir Of(const std::string& dir) {
    skipDir s;
    s.texts.push_back(lowerClean(dir));
    // The second text is kept only when it differs from the configured one.
    if (auto c = fs::Canonical(dir); c && lowerClean(*c) != s.texts[0]) s.texts.push_back(lowerClean(*c));
    // Without an existing folder there is no identity, and the comparison rests on the texts
    // alone.
    if (auto st = fs::Stat(dir); st && st->IsDir()) s.id = *st;
    return s;
  }
  bool textMatch(std::string_view path) const {
    std::string p = lowerClean(path);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      // The character after the prefix must be a separator: c:\data covers c:\data\q but not
      // c:\database. A text that already ends in a backslash, such as c:\, needs no further one.
      return p == t || (p.size() > t.size() && p.starts_with(t) && (t.ends_with('\\') || p[t.size()] == '\\'));
    });
  }
  bool folder(std::string_view path, const fs::Info& info) const {
    return textMatch(path) || (id && info.IsDir() && info.SameFile(*id));
  }
  // A root is judged by where it really lies as well.
  bool root(std::string_view path, const fs::Info& info) const {
    if (folder(path, info)) return true;
    // Catches a root given under another name whose real place is inside the data directory.
    auto c = fs::Canonical(path);
    return c && textMatch(*c);
  }
};

// One running scan. The walking thread alone counts and updates progress, in walk order; the pool
// threads add findings under mu, each with its place in the walk so the end order is fixed.
struct scanRun {
  std::string id;
  bool quick = false;
  skipDir skip;
  int64_t limit = maxFiles;
  // Counts files across all roots. Only the walking thread touches it, so it needs no lock.
  int64_t scanned = 0;
  Mutex mu;
  std::vector<std::pair<int64_t, Finding>> found GUARDED_BY(mu);

  void inspectFile(InspectBatch& batch, const std::string& path, int64_t size) {
    // Copied before the job is queued, since the walk goes on raising scanned while the job waits.
    int64_t order = scanned;
    // The job holds a pointer to this run, so the run must outlive the batch; runTask sees to that
    // by its scopes.
    batch.Run([this, path, size, order] {
      try {
        auto f = inspect(path, size, InspectFor::kScan);
        if (!f) return;
        // The quarantine asks the same judge for the same purpose.
        namespace place = platform::place;
        if (auto q = place::Ask(path, place::Purpose::kQuarantine); !q.allowed) f->quarantineRefusal = q.reason;
        {
          MutexLock lk(mu);
          found.emplace_back(order, *f);
        }
        // Runs after mu is released, so the two mutexes are never held together. The record's list
        // grows in the order jobs finish, and runTask puts the sorted one in its place. The
        // finding is copied into found first because it is moved away here.
        update(id, [&](Task& t) { t.threats.push_back(std::move(*f)); });
      } catch (...) {
        // One file's fault costs only its finding.
      }
    });
  }

  fs::WalkAction visit(InspectBatch& batch, const std::string& path, const fs::Info& info) {
    if (auto hook = walkHook.Get()) hook(path);
    // Tested for every entry, folders too: once the limit is reached, the next entry ends the
    // walk.
    if (scanned >= limit) return fs::WalkAction::kStop;
    // A skipped folder is pruned with everything below it, whether it is the data directory or on
    // the allow list.
    if (info.IsDir()) return skip.folder(path, info) || Allowed(path) ? fs::WalkAction::kSkip : fs::WalkAction::kContinue;
    // Passes over links, other special entries and empty files without counting them.
    if (!info.IsFile() || info.size <= 0) return fs::WalkAction::kContinue;
    // Stands before the count, so files a quick scan leaves out use up none of the limit and do
    // not show in the total.
    if (quick && (info.size > quickMax || !riskyFile(path))) return fs::WalkAction::kContinue;
    ++scanned;
    update(id, [&](Task& t) {
      t.stage = kStageScanning;
      t.scanned = static_cast<int>(scanned);
      t.current = path;
    });
    inspectFile(batch, path, info.size);
    return fs::WalkAction::kContinue;
  }

  void walkRoot(InspectBatch& batch, const std::string& root) {
    // The count runs on from root to root, so a limit used up in one root also ends those after
    // it.
    if (text::TrimSpace(root).empty() || scanned >= limit) return;
    auto st = fs::Lstat(root);
    // A root that cannot be read is passed over without failing the scan; the other roots still
    // get their turn.
    if (!st || skip.root(root, *st)) return;
    if (st->IsFile()) {
      // Chosen by the user: no size, extension or limit test.
      ++scanned;
      inspectFile(batch, root, st->size);
      return;
    }
    if (!st->IsDir()) return;  // links are not followed, the root included
    // A fault inside the walk ends it first, so the walk closes its folders, and then fails the scan.
    std::exception_ptr fault;
    (void)fs::Walk(root, [&](const std::string& p, const fs::Info& i) {
      try {
        return visit(batch, p, i);
      } catch (...) {
        fault = std::current_exception();
        return fs::WalkAction::kStop;
      }
    });
    if (fault) std::rethrow_exception(fault);
  }

  // Highest score first; equal scores in walk order, so the pool's timing never shows.
  std::vector<Finding> sorted() {
    MutexLock lk(mu);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      // For scores 90, 95 and 90 at places 3, 12 and 7 the order becomes 12, 3, 7. The place
      // decides ties because std::sort does not keep the order of equal elements.
      return a.second.score != b.second.score ? a.second.score > b.second.score : a.first < b.first;
    });
    std::vector<Finding> out;
    out.reserve(found.size());
    for (auto& [_, f] : found) out.push_back(std::move(f));
    found.clear();
    return out;
  }
};

// Adds cloud verdicts to the findings and publishes them. It returns early when there is nothing
// to ask or the lookup fails, and the findings then stay as the local engine made them.
void enrichThreats(std::vector<Finding>& findings, const std::string& id) {
  if (findings.empty() || !ti::Enabled()) return;
  std::vector<ti::Item> items;
  std::vector<std::string> sums;
  for (const Finding& f : findings) {
    // Reported are only malware findings that carry both digests; suspicious ones are not sent.
    if (f.level != "malware" || text::TrimSpace(f.sha256).empty() || text::TrimSpace(f.md5).empty()) continue;
    items.push_back({.sha256 = f.sha256, .md5 = f.md5, .file_name = winpath::Base(f.path), .file_size = f.size});
    sums.push_back(f.sha256);
  }
  if (items.empty()) return;
  (void)ti::Report(items);  // keeps its own result
  auto [verdicts, st] = ti::Verdicts(sums);
  if (!st) {
    actlog::Add("情报", "云端判定回填失败：" + st.error().text());
    return;
  }
  if (verdicts.empty()) return;
  // Goes through all findings and not just the reported ones, so each copy of a file with the same
  // SHA-256 gets the verdict.
  for (Finding& f : findings) {
    auto it = verdicts.find(f.sha256);
    if (it == verdicts.end()) continue;
    f.cloudVerdict = it->second.verdict;
    // Clamped before narrowing to int: 5000000000 becomes 2147483647 instead of wrapping to an
    // unrelated number.
    f.cloudRisk = static_cast<int>(std::clamp<int64_t>(it->second.risk, INT32_MIN, INT32_MAX));
    f.cloudName = it->second.name;
    f.cloudQueued = it->second.queued;
  }
  // Assigns a copy, since runTask still needs its own list for the last update.
  update(id, [&](Task& t) { t.threats = findings; });
}

std::string resultText(int scanned, int malware, int suspicious) {
  if (malware + suspicious == 0) return fmt::format("扫描 {} 个文件，没有发现威胁", scanned);
  return fmt::format("扫描 {} 个文件，发现 {} 个威胁、{} 个可疑", scanned, malware, suspicious);
}

// The body of one background scan. Both failure paths also set done and ended, as a record without
// done would keep WaitTask waiting forever.
void runTask(const Task& task, const std::vector<std::string>& roots) {
  try {
    if (Loading()) {
      update(task.id, [](Task& t) { t.stage = kStageWaitingDB; });
      WaitLoaded();  // every file would otherwise be judged against an empty store
    }
    scanRun run;
    run.id = task.id;
    run.quick = task.mode == "quick";
    run.skip = skipDir::Of(DataDir());
    // Read once, so a change of the limit affects later scans and not this one.
    run.limit = table().limit.load();
    std::vector<Finding> findings;
    {
      // The block ends the batch before its results are used, and the batch, declared after run,
      // is gone before the run its jobs point to.
      InspectBatch batch(detail::InspectThreads());
      for (const std::string& r : roots) run.walkRoot(batch, r);
      // Needed before sorted(): a job still running would add its finding too late to be in the
      // list or the counts.
      batch.Wait();
    }
    findings = run.sorted();
    int malware = static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                                 [](const Finding& f) { return f.level == "malware"; }));
    int scanned = static_cast<int>(run.scanned);
    // Whatever is not malware counts as suspicious: 5 findings with 2 malware leave 3.
    int suspicious = static_cast<int>(findings.size()) - malware;
    std::string result = resultText(scanned, malware, suspicious);
    Time now = clock::Now();
    // The last-scan line and the history are written before the cloud lookup, so their time and
    // duration leave it out, while the record's ended comes after it.
    setLastScan(now, result);
    // If the clock was set back during the scan this is negative, and the history then gets 0.
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(task.started)).count();
    appendScanHistory({.time = now,
                       .mode = task.mode,
                       .root = task.root,
                       .scanned = scanned,
                       .malware = malware,
                       .suspicious = suspicious,
                       .result = result,
                       .seconds = std::max<int64_t>(secs, 0)});
    if (auto hook = enrichHook.Get()) hook(task.id);
    enrichThreats(findings, task.id);
    // The final list and done change in one update, so a reader who sees done also sees the sorted
    // findings.
    update(task.id, [&](Task& t) {
      t.stage = kStageDone;
      t.scanned = scanned;
      t.current.clear();
      t.threats = std::move(findings);
      t.done = true;
      t.ended = clock::Now();
      t.error.clear();
    });
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Leaves threats alone, so findings already published stay visible beside the error.
    update(task.id, [&](Task& t) {
      t.stage = kStageFailed;
      t.error = what;
      t.done = true;
      t.ended = clock::Now();
    });
  } catch (...) {
    update(task.id, [&](Task& t) {
      t.stage = kStageFailed;
      t.error = "未知错误";
      t.done = true;
      t.ended = clock::Now();
    });
  }
}

}  // namespace

// The folders of a quick scan that exist on this machine. Candidates built from an unset variable
// are left out, and the result can be empty, which StartScan reports as a failure.
std::vector<std::string> quickRoots() {
  std::vector<std::string> cands;
  if (std::string home = platform::Getenv("USERPROFILE"); !home.empty()) {
    cands.push_back(winpath::Join(home, "Downloads"));
    cands.push_back(winpath::Join(home, "Desktop"));
    cands.push_back(winpath::Join(home, "Documents"));
    cands.push_back(winpath::Join(home, "AppData", "Local", "Temp"));
    cands.push_back(winpath::Join(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Startup"));
  }
  if (std::string pd = platform::Getenv("PROGRAMDATA"); !pd.empty())
    cands.push_back(winpath::Join(pd, "Microsoft", "Windows", "Start Menu", "Programs", "Startup"));
  cands.push_back(R"(C:\Windows\Temp)");
  std::vector<std::string> out;
  for (std::string& c : cands) {
    auto st = fs::Lstat(c);  // a link is no folder to a scan
    if (st && st->IsDir()) out.push_back(std::move(c));
  }
  return out;
}

// Returns as soon as the task is launched; progress is then read by id. Failures returned here
// leave no record behind.
Result<Task> StartScan(std::string_view modeText, std::string_view path) {
  std::string mode = text::ToLower(text::TrimSpace(modeText));
  std::vector<std::string> roots;
  if (mode == "path" || mode == "custom") {
    mode = "path";
    if (text::TrimSpace(path).empty()) return Fail("请先选择要扫描的目录");
    if (!fs::Lstat(path)) return Fail("路径不存在：" + std::string(path));
    roots.emplace_back(path);
  } else {
    // Any mode other than "path" or "custom", an empty one included, becomes a quick scan, and
    // path is then ignored.
    mode = "quick";
    roots = quickRoots();
    if (roots.empty()) return Fail("没找到可扫描的位置");
  }
  Task t;
  {
    MutexLock lk(table().taskMu);
    // Numbered under the lock, so two scans started together get different ids: av1, av2 and so
    // on.
    t.id = "av" + std::to_string(++table().seq);
    t.root = text::Join(roots, " | ");
    t.mode = mode;
    t.stage = kStagePreparing;
    t.started = clock::Now();
    // The record must be in the table before the task starts, because update drops changes for an
    // id it does not find.
    table().tasks[t.id] = t;
  }
  // The kind settled on above, in words: the daily scan leaves the same line as the page's.
  actlog::Add("扫描", mode == "path" ? "目录扫描：" + std::string(path) : "快速扫描");
  task::Go("av-scan", [t, roots] { runTask(t, roots); });
  // The record as created: a copy read back here could already show the running walk.
  return t;
}

std::optional<Task> GetTask(std::string_view id) { return snapshot(id); }

std::optional<Task> GetTaskWindow(std::string_view id, size_t from, size_t limit, size_t* total) {
  MutexLock lk(table().taskMu);
  auto it = table().tasks.find(id);
  if (it == table().tasks.end()) return std::nullopt;
  Task& t = it->second;
  // The record without its findings, then the window of them: the rest is never copied.
  std::vector<Finding> all = std::exchange(t.threats, {});
  Task out = t;
  t.threats = std::move(all);
  const size_t n = t.threats.size();
  const size_t a = std::min(n, from);
  // Limits the length and not the end, so a huge limit cannot overflow the sum. With 10 findings,
  // from 8 and limit 5 the window is 8 to 10; from 20 gives an empty one.
  const size_t b = a + std::min(n - a, limit);
  out.threats.assign(t.threats.begin() + static_cast<std::ptrdiff_t>(a), t.threats.begin() + static_cast<std::ptrdiff_t>(b));
  if (total) *total = n;
  return out;
}

bool DailyAutoScan() {
  if (!LoadAutoScan()) return false;
  auto last = LoadHistory(1);
  // 72000 seconds are 20 hours. The stored time is taken at the end of a scan, so with calls 24
  // hours apart, a scan that took 3 hours leaves 21 and the next one still starts. The mode of the
  // stored scan is not looked at.
  if (!last.empty() && clock::Now().Sub(last[0].time) < std::chrono::seconds(72000)) return false;
  return StartScan("quick", "").has_value();
}

namespace detail {

// Zero or less brings back the default limit.
void SetMaxFiles(int64_t n) { table().limit = n > 0 ? n : maxFiles; }

void SetInspectThreads(int n) { table().threads = std::max(n, 0); }

// A set number wins; 0, the initial value, means one thread per usable processor.
int InspectThreads() {
  int n = table().threads.load();
  if (n > 0) return n;
  return platform::sys::UsableProcessors();
}

// Blocks until the scan has ended, well or not, and returns the final record. The iterator is kept
// across the wait, so ResetScans must not run meanwhile.
std::optional<Task> WaitTask(std::string_view id) {
  scanTable& t = table();
  MutexLock lk(t.taskMu);
  auto it = t.tasks.find(id);
  if (it == t.tasks.end()) return std::nullopt;
  // The wait gives up taskMu while asleep, which lets the scan update its record. The condition is
  // checked again on each wake, as another task's end wakes this waiter too.
  t.doneCv.wait(lk.Native(), [&]() REQUIRES(t.taskMu) { return it->second.done; });
  return it->second;
}

// To be called with no scan running: ids start again at av1, so a walk still going would write
// into a newer record with the same id.
void ResetScans() {
  MutexLock lk(table().taskMu);
  table().tasks.clear();
  table().seq = 0;
}

}  // namespace detail

}  // namespace veltrane::av::engine

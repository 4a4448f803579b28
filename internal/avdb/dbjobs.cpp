/*
 * Builds, stores and reviews the virus-name hash database in background jobs, which report to
 * callers through one status record. An update or import parses its files into tables, merges
 * them, applies cached and new model verdicts, then saves the result and installs it as the live
 * store. A review series instead starts from the live store and repeats review, save and install
 * in passes. The start functions claim the record under its lock before launching, so a second
 * start is refused until the running or reviewing flag clears. Slow work runs outside that lock,
 * and progress goes to the record in short updates.
 */
#include "internal/avdb/dbjobs.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/load.h"
#include "internal/avreview/chat.h"
#include "internal/avreview/llm.h"
#include "platform/fs.h"

namespace veltrane::av::db {

namespace {

// The record of the current or last job; its lock is held only to read or change it.
Mutex dbMu;
// Two flags claim the record: running for an update or import, reviewing for a review series.
// Either one refuses a new start of both kinds.
DBStatus dbState GUARDED_BY(dbMu);

constexpr std::string_view kBusyJob = "正在更新，等这次跑完";
constexpr std::string_view kBusyReview = "已有任务在跑，等它跑完";
constexpr std::string_view kFromCache = "本地缓存";
// Order matters: in a merge, an entry of a later file replaces one with the same key from an
// earlier file, and the last version that is not empty is the one stored.
constexpr const char* kCvdFiles[] = {"main.cvd", "daily.cvd"};
// Names per pass when the caller gives no positive limit.
constexpr int64_t kAutoPassNames = 1000;
constexpr size_t kDroppedBuf = 512 << 10;

struct droppedLine {
  std::string channel;
  std::string name;
  int64_t ts = 0;
};
VELTRANE_JSON_DECLARE(droppedLine);
VELTRANE_JSON(droppedLine, channel, name, ts)

// Jobs still running, so a test can wait for them.
struct jobCount {
  // Separate from dbMu, so counting jobs never waits for the status record.
  Mutex mu;
  std::condition_variable cv;
  int active GUARDED_BY(mu) = 0;
};
jobCount& jobs() {
  static jobCount j;
  return j;
}

// Runs body on a task of its own; what escapes it goes to onEscape with its text.
void launch(const char* name, std::function<void()> body, std::function<void(const std::string&)> onEscape) {
  {
    // Counted before the task is created, so a wait that begins right after a start already sees
    // the job.
    MutexLock lk(jobs().mu);
    jobs().active++;
  }
  task::Go(name, [name, body = std::move(body), onEscape = std::move(onEscape)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::Printf("panic in {}: {}", name, e.what());
      onEscape(e.what());
    } catch (...) {
      log::Printf("panic in {}: unknown", name);
      onEscape("未知错误");
    }
    MutexLock lk(jobs().mu);
    jobs().active--;
    jobs().cv.notify_all();
  });
}

// Callers may pass values out of range: the fourth imported file asks for 3 * 40 = 120 and is
// shown as 100.
int64_t clampPct(int64_t p) { return std::clamp<int64_t>(p, 0, 100); }

// The end of a job, under dbMu: a stop asked of this job must not reach the next review.
void endJobLocked() REQUIRES(dbMu) {
  dbState.running = false;
  review::SetReviewStop(false);
}

// Unlike setDBStage this also replaces the source, so the record names the mirror being tried at
// the moment.
void setDBProgress(int64_t pct, std::string_view stage, std::string_view source) {
  MutexLock lk(dbMu);
  dbState.stage = std::string(stage);
  dbState.percent = clampPct(pct);
  dbState.source = std::string(source);
}

// The internal channel says no login token is stored (a channel that cannot tell is taken as logged in).
bool loggedOut() {
  review::ChatReadyFunc ready = review::chatReadyHook();
  return ready && !ready();
}

// The review may run now: the same test the start of review passes makes, as one answer.
bool reviewReady(const review::LLMConfig& cfg) {
  if (!cfg.enabled) return false;
  if (cfg.channel == review::kInternal) return review::chatHook() && !loggedOut();
  return !cfg.key.empty() && !cfg.model.empty();
}

// What one file yields: its own table plus the names and keys it withdraws, which may concern
// entries of another file and so are applied at the merge.
struct parsedFile {
  std::shared_ptr<const engine::HashTable> table;
  int64_t count = 0;
  std::string version;
  cvdWithdrawn withdrawn;
};

// One downloaded or cached file, checked, then into a table of its own, so a file that fails
// leaves nothing behind.
Result<parsedFile> parseFile(std::string_view path, std::string_view shown) {
  // The check comes before the parse, so a file that fails it adds nothing to a table.
  if (Status ok = VerifyCVD(path); !ok) return Failf("{} {}", shown, ok.error().text());
  engine::HashTableBuilder b;
  cvdParse r = parseCVD(path, b);
  if (!r.status) return Failf("解析 {} 失败：{}", shown, r.status.error().text());
  return parsedFile{b.Build(), r.count, std::move(r.version), std::move(r.withdrawn)};
}

void addWithdrawn(cvdWithdrawn& to, cvdWithdrawn&& from) {
  to.names.insert(to.names.end(), std::make_move_iterator(from.names.begin()), std::make_move_iterator(from.names.end()));
  to.keys.insert(to.keys.end(), std::make_move_iterator(from.keys.begin()), std::make_move_iterator(from.keys.end()));
}

// Puts an entry of a finished table back into a builder. The key is split at its first colon, so
// "ab:cd" goes in as "ab" and "cd"; a key without a colon goes in whole.
void addEntry(engine::HashTableBuilder& b, std::string_view key, const engine::hashSigView& sig) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    b.AddKey(key, engine::hashSig{sig.Size, std::string(sig.Name), sig.Max});
  } else {
    b.Add(key.substr(0, colon), key.substr(colon + 1), sig.Size, sig.Name, sig.Max);
  }
}

// Gets each file from the first source that delivers a copy passing the check, else from the
// cached copy. Both files must be had before anything is stored, so a failure leaves the installed
// store as it was.
void runDBUpdate() {
  std::vector<BootstrapSource> sources = enabledSources(LoadBootstrapSources());
  std::string dir = engine::cvdDir();
  std::vector<std::shared_ptr<const engine::HashTable>> tables;
  cvdWithdrawn withdrawn;
  int64_t parsed = 0;
  std::string version, source;
  bool fromCache = false;
  std::vector<std::string> refusals;  // why a fresh copy was not taken, shown beside a cached one
  for (int i = 0; i < 2; ++i) {
    const std::string file = kCvdFiles[i];
    const std::string dst = winpath::Join(dir, file);
    // Each file owns half of the bar: for the second one base is 50, and a download at 80 percent
    // shows 50 + 80 / 2 = 90.
    const int64_t base = i * 50;
    std::optional<parsedFile> got;
    std::optional<Error> lastErr;
    std::string refused;  // the last downloaded copy that failed its check, and why
    for (const BootstrapSource& src : sources) {
      // A list saved before https was required is not trusted either.
      if (Status ok = CheckSourceBase(src.base); !ok) {
        lastErr = ok.error();
        continue;
      }
      const std::string stage = "下载 " + file + "（" + src.name + "）";
      setDBProgress(base, stage, src.name);
      parsedFile fresh;
      PctFn onPct = [&](int p) { setDBProgress(base + p / 2, stage, src.name); };
      // The part is parsed before it may replace the cached copy: a bad file never costs the old one.
      DownloadCheck check = [&](const std::string& part) -> Status {
        setDBStage(base + 50, "解析 " + file);
        auto pf = parseFile(part, file);
        if (!pf) {
          // Set when the check fails and not for a plain download failure, so the note shown later
          // speaks of copies that arrived but were refused.
          refused = pf.error().text();
          return Fail(pf.error());
        }
        fresh = std::move(*pf);
        return Ok();
      };
      auto dl = downloadFile(src.base + file, dst, onPct, check);
      if (!dl) {
        lastErr = dl.error();
        continue;
      }
      // Taken over after the download as a whole has succeeded; a parse that passed is not enough,
      // since a later step of the download can still fail.
      got = std::move(fresh);
      source = src.name;
      break;
    }
    // A copy refused from one source is forgotten when another source delivers a good one.
    if (!got && !refused.empty()) refusals.push_back(refused);
    if (!got) {
      if (auto st = platform::fs::Stat(dst); st && st->IsFile() && st->size > 0) {
        setDBStage(base + 50, "解析本地缓存 " + file);
        if (auto pf = parseFile(dst, file)) {
          got = std::move(*pf);
          fromCache = true;
          // A mirror already named by the earlier file stays as the source; the cache flag still
          // tells that part of the data is local.
          if (source.empty()) source = std::string(kFromCache);
        } else {
          lastErr = pf.error();
        }
      }
    }
    // One missing file ends the job even if the other was read, so a half database never replaces
    // a full one.
    if (!got) {
      std::string msg = "下载 " + file + " 失败";
      if (lastErr) msg += "：" + lastErr->text();
      msg += "；本地也没有可用缓存，稍后再点更新（已下载部分会保留，下次自动续传）";
      setDBError(msg);
      return;
    }
    parsed += got->count;
    if (!got->version.empty()) version = got->version;
    addWithdrawn(withdrawn, std::move(got->withdrawn));
    tables.push_back(std::move(got->table));
  }
  {
    // This error belongs to a job that goes on: the store step leaves it in place on success, so
    // the user sees both a finished update and why the cached copy was used.
    MutexLock lk(dbMu);
    dbState.source = source;
    dbState.cache = fromCache;
    if (!refusals.empty()) dbState.error = "新下载的病毒库未被采用，沿用本地缓存：" + text::Join(refusals, "；");
  }
  storeHashDB(mergeTables(tables, withdrawn), parsed, version);
}

// All files go into one builder local to this function, so a file that fails to parse ends the
// import with nothing stored.
void runDBImport(const std::vector<std::string>& paths) {
  engine::HashTableBuilder b;
  cvdWithdrawn withdrawn;
  int64_t parsed = 0;
  std::string version;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string name = winpath::Base(paths[i]);
    setDBStage(static_cast<int64_t>(i) * 40, "解析 " + name);
    cvdParse r = parseCVD(paths[i], b);
    if (!r.status) {
      setDBError("解析 " + name + " 失败：" + r.status.error().text());
      return;
    }
    parsed += r.count;
    if (!r.version.empty()) version = r.version;
    addWithdrawn(withdrawn, std::move(r.withdrawn));
  }
  storeHashDB(mergeTables({b.Build()}, withdrawn), parsed, version);
}

// ---- review passes ----

struct passTotals {
  int64_t reviewed = 0;
  int64_t dropped = 0;
};

// Reads the live table and the cache afresh for each pass, so names answered or dropped by the
// last pass are no longer listed.
std::vector<std::string> pendingOfLiveStore(const review::LLMConfig& cfg) {
  auto names = engine::uniqueNames(*engine::BootstrapTable());
  return review::pendingNames(names, review::loadLLMCache(), cfg.reviewMustKeep);
}

// Also clears the error, so a message that must stay visible has to be set after the note.
void setNote(const std::string& note) {
  MutexLock lk(dbMu);
  dbState.error.clear();
  dbState.llm = note;
}

void finishPasses() {
  MutexLock lk(dbMu);
  dbState.stage = "完成";
  dbState.percent = 100;
}

// The passes; returns when they end one way or another (the caller clears the review state).
void runPasses(review::LLMConfig cfg, int64_t perPass, bool automatic, const std::string& version) {
  // Totals cover the whole series, while the failure count starts again at zero after a pass
  // without an error.
  passTotals tot;
  int consecFails = 0;
  for (int pass = 1;; ++pass) {
    if (review::ReviewStopRequested()) {
      setNote(fmt::format("已手动停止：累计复核 {} 条，滤掉 {} 条", tot.reviewed, tot.dropped));
      return finishPasses();
    }
    std::vector<std::string> pending = pendingOfLiveStore(cfg);
    if (pending.empty()) {
      setNote(fmt::format("全部复核完成：累计复核 {} 条，共滤掉 {} 条", tot.reviewed, tot.dropped));
      MutexLock lk(dbMu);
      dbState.pending = 0;  // also when the passes dropped every name and the refill had nothing to count
      dbState.stage = "完成";
      dbState.percent = 100;
      return;
    }
    // With 2500 names pending and 1000 per pass, the passes take 1000, 1000 and 500, provided each
    // name gets a verdict.
    size_t taken = std::min(pending.size(), static_cast<size_t>(perPass));
    std::vector<std::string> names(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
    review::LLMConfig passCfg = cfg;
    passCfg.maxNames = static_cast<int64_t>(taken);
    setDBStage(0, fmt::format("第 {} 轮：复核 {} 条（还剩 {} 条待复核）", pass, taken, pending.size()));
    // Copied into the progress hook, so the total shown during a pass is the one from before it.
    const int64_t before = tot.reviewed;
    review::SetReviewProgress([pass, before](int done, int total) {
      if (total <= 0) return;
      // Batches fill the bar up to 92, the rest being left for applying and saving: 3 of 4 batches
      // gives 3 * 92 / 4 = 69. Multiplying first keeps the integer division from rounding to 0.
      setDBStage(int64_t{done} * 92 / total, fmt::format("第 {} 轮 · {}/{} 批 · 累计已复核 {} 条", pass, done, total, before));
    });
    review::reviewResult r = review::llmReview(names, passCfg);
    review::SetReviewProgress(nullptr);
    // Saved before the error is looked at, so the verdicts of a pass that broke off midway are
    // kept.
    if (!r.verdicts.empty()) (void)review::appendLLMCache(r.verdicts, names, cfg.channel);

    consecFails = r.error ? consecFails + 1 : 0;
    // Reads the current result and failure count when called. A run with a limit is not retried,
    // nor is one that was asked to stop.
    auto retryAllowed = [&] {
      return r.error && automatic && consecFails < review::maxReviewConsecFail && !review::ReviewStopRequested();
    };
    // With no verdicts there is nothing to apply, so the pass is retried or the series ends. A
    // failure that follows a stop request is not reported as an error.
    if (r.error && r.verdicts.empty()) {
      if (retryAllowed() && review::pauseBeforeRetry(pass, consecFails, *r.error, setNote)) continue;
      if (!review::ReviewStopRequested()) setDBError("复核失败：" + r.error->text());
      return;
    }
    // Nothing to store: the database stays as it is.
    if (r.verdicts.empty()) {
      // The note has to come first, because setting it clears the error that the next call writes.
      setNote("本轮模型没有返回任何结论，已停下");
      setDBError("复核没有进展：模型未返回结论");
      return;
    }

    std::shared_ptr<const engine::HashTable> live = engine::BootstrapTable();
    review::appliedVerdicts applied = review::applyVerdicts(*live, r.verdicts);
    logDropped(review::collectDrops(r.verdicts), cfg.channel);
    // Saved before it is installed: if the write fails, the live table stays the one that matches
    // the disk.
    if (Status s = engine::saveHashDB(*applied.table, version); !s) {
      setDBError("写库失败：" + s.error().text());
      return;
    }
    int64_t distinct = static_cast<int64_t>(applied.table->NameCount());
    engine::InstallHashDB(applied.table);
    // Counts the table just installed, so it follows the install. It takes dbMu itself, so it must
    // also come before the block below, whose note uses the new counts.
    RefillCoverage();
    tot.reviewed += static_cast<int64_t>(r.verdicts.size());
    tot.dropped += applied.dropped;
    int64_t pendingLeft = 0;
    {
      MutexLock lk(dbMu);
      dbState.stage = "复核中";
      dbState.percent = 100;
      dbState.reviewed = tot.reviewed;
      dbState.dropLlm = tot.dropped;
      dbState.llm = fmt::format("已跑 {} 轮、复核 {} 条，滤掉 {} 条；库里 {} 个病毒名，已覆盖 {} 条，待复核 {} 条（强恶意名自动保留，不送审）",
                                pass, tot.reviewed, tot.dropped, distinct, dbState.cached, dbState.pending);
      if (r.error) dbState.error = "复核中途失败（部分结果已保存）：" + r.error->text();
      pendingLeft = dbState.pending;
    }
    // With names left, an automatic run goes on to the next pass, after a pause if this one
    // failed. A limited run ends here after its single pass.
    if (pendingLeft > 0) {
      if (r.error) {
        if (retryAllowed() && review::pauseBeforeRetry(pass, consecFails, *r.error, setNote)) continue;
      } else if (automatic) {
        continue;
      }
    } else {
      MutexLock lk(dbMu);
      dbState.llm = fmt::format("全部复核完成：累计复核 {} 条，共滤掉 {} 条", tot.reviewed, tot.dropped);
      dbState.pending = 0;
    }
    return finishPasses();
  }
}

}  // namespace

// ---- stage and counters ----

void setDBStage(int64_t pct, std::string_view stage) {
  MutexLock lk(dbMu);
  dbState.stage = std::string(stage);
  dbState.percent = clampPct(pct);
}

// Ends an update or import as failed. The reviewing flag is left alone: a review series clears it
// on its own way out. Takes dbMu, so it must not be called with the lock held.
void setDBError(std::string_view msg) {
  MutexLock lk(dbMu);
  endJobLocked();
  dbState.stage = "失败";
  dbState.error = std::string(msg);
}

// Both counts are read under one hold, so they come from the same state.
std::pair<int64_t, int64_t> CoverCounts() {
  MutexLock lk(dbMu);
  return {dbState.cached, dbState.pending};
}

void RefillCoverage() {
  // Counted over the table's own names: a copy of millions of names would double the store.
  std::shared_ptr<const engine::HashTable> t = engine::BootstrapTable();
  auto distinct = static_cast<int64_t>(t->NameCount());
  // An empty table leaves the old counts in the record.
  if (distinct == 0) return;
  review::LLMConfig cfg = review::LoadLLM();
  int64_t pending = review::pendingCount(*t, review::loadLLMCache(), cfg.reviewMustKeep);
  MutexLock lk(dbMu);
  // Covered means not pending: 5000 names with 1200 pending gives 3800. The count is made before
  // the lock is taken, so readers of the record do not wait for it.
  dbState.cached = distinct - pending;
  dbState.pending = pending;
}

// ---- starts ----

namespace {

// The check and the claim under one hold of dbMu, so two starts cannot both pass.
Status startJob(const char* name, std::string_view stage, std::function<void()> body) {
  {
    MutexLock lk(dbMu);
    if (dbState.running || dbState.reviewing) return Fail(std::string(kBusyJob));
    // A fresh record drops the last job's error, notes and counters. A review start clears just
    // the error, since it works on the store those figures describe.
    dbState = DBStatus{};
    dbState.running = true;
    dbState.stage = std::string(stage);
    review::SetReviewStop(false);
  }
  // An escaped exception must also clear the running flag, or later starts would be refused;
  // setDBError does both.
  launch(name, std::move(body), [](const std::string& e) { setDBError(e); });
  return Ok();
}

}  // namespace

Status StartDBUpdate() {
  if (Status s = engine::RefuseWhileLoading(); !s) return s;
  return startJob("av-db-update", "连接官方病毒库", runDBUpdate);
}

Status StartDBImport(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail("没给 cvd 路径");
  if (Status s = engine::RefuseWhileLoading(); !s) return s;
  // The paths are copied into the task, which can outlive the caller's vector.
  return startJob("av-db-import", "导入本地病毒库", [paths] { runDBImport(paths); });
}

// A limit of zero or less runs passes until nothing is pending; a positive one runs a single pass
// of at most that many names.
Status StartReviewPending(int64_t limit) {
  if (Status s = engine::RefuseWhileLoading(); !s) return s;
  review::LLMConfig cfg = review::LoadLLM();
  if (!cfg.enabled) return Fail("大模型复核未启用");
  if (cfg.channel == review::kInternal) {
    if (!review::chatHook()) return Fail("内部通道未接入");
    if (loggedOut()) return Fail("内部复核通道未登录，先登录Lisvo账号");
  } else if (cfg.key.empty() || cfg.model.empty()) {
    return Fail("大模型复核没配 key 或 model");
  }
  {
    MutexLock lk(dbMu);
    if (dbState.running || dbState.reviewing) return Fail(std::string(kBusyReview));
    // Claimed before the names are scanned, since the scan runs without the lock and another start
    // could slip in.
    dbState.reviewing = true;
    dbState.error.clear();
    review::SetReviewStop(false);
  }
  std::vector<std::string> names = engine::uniqueNames(*engine::BootstrapTable());
  if (review::pendingNames(names, review::loadLLMCache(), cfg.reviewMustKeep).empty()) {
    MutexLock lk(dbMu);
    // No task was launched, so the claim is given back by hand here.
    dbState.reviewing = false;
    dbState.cached = static_cast<int64_t>(names.size());
    dbState.pending = 0;
    dbState.llm = "库里所有病毒名都复核过了";
    review::SetReviewStop(false);
    return Ok();
  }
  int64_t perPass = limit <= 0 ? kAutoPassNames : limit;
  bool automatic = limit <= 0;
  // Passes remove names but do not change the database version, so the one read here is saved
  // again with each pass.
  std::string version = engine::DBVersion();
  auto body = [cfg, perPass, automatic, version] {
    // Every way out: no hook left behind, the series ends, and its stop request with it.
    struct done {
      ~done() {
        review::SetReviewProgress(nullptr);
        MutexLock lk(dbMu);
        dbState.reviewing = false;
        review::SetReviewStop(false);
      }
    } guard;
    runPasses(cfg, perPass, automatic, version);
  };
  // The reviewing flag needs no care here: the guard in the body has cleared it while the
  // exception was passing through.
  launch("av-db-review", body, [](const std::string& e) {
    MutexLock lk(dbMu);
    dbState.error = e;
  });
  return Ok();
}

// Only raises the request and returns; the job itself ends later, when it next looks at the flag.
DBStatus RequestReviewStop() {
  {
    MutexLock lk(dbMu);
    if (dbState.running || dbState.reviewing) review::SetReviewStop(true);
  }
  DBStatus st = DBStatusSnapshot();
  actlog::Add("复核", fmt::format("已手动停止：累计复核 {} 条，滤掉 {} 条", st.reviewed, st.dropLlm));
  return st;
}

// ---- store step ----

void storeHashDB(std::shared_ptr<const engine::HashTable> merged, int64_t parsed, std::string_view version) {
  // Last step of an update or import. The size is taken before verdicts remove entries, so this
  // text shows the effect of merging alone.
  std::string preFilter = fmt::format("解析 {} 条，去重后 {} 条", parsed, merged->Size());
  review::LLMConfig cfg = review::LoadLLM();
  std::string note;
  int64_t reviewed = 0, dropLlm = 0;
  // A review that cannot run is no failure: the merged table is stored unfiltered and the note
  // says why.
  if (!reviewReady(cfg)) {
    if (cfg.channel == review::kInternal && loggedOut()) {
      note = "内部复核通道未登录，仅本地预筛";
    } else if (cfg.channel == review::kInternal) {
      note = "内部复核通道未接入，仅本地预筛";
    } else {
      note = "未配置大模型通道，仅本地预筛";
    }
  } else {
    std::vector<std::string> names = engine::uniqueNames(*merged);
    review::verdictTable cache = review::loadLLMCache();
    review::verdictTable cached;
    int64_t hits = 0;
    for (const std::string& n : names) {
      if (auto v = review::cacheLookup(cache, n)) {
        cached.insert_or_assign(std::string(review::stripLabel(n)), *v);
        // Counts names, not verdicts: two names that are equal once stripped share one cached
        // verdict but count as two hits.
        hits++;
      }
    }
    review::appliedVerdicts byCache = review::applyVerdicts(*merged, cached);
    // Cached drops go first, so names already rejected are not sent to the model again.
    merged = byCache.table;
    std::vector<std::string> pending = review::pendingNames(engine::uniqueNames(*merged), cache, cfg.reviewMustKeep);
    // The review cuts at maxNames itself (200 when unset): take exactly what it will send.
    size_t maxNames = cfg.maxNames <= 0 ? review::kDefaultMaxNames : static_cast<size_t>(cfg.maxNames);
    size_t taken = std::min(maxNames, pending.size());
    std::vector<std::string> sent(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
    int64_t newVerdicts = 0, newDrops = 0;
    if (taken > 0) {
      setDBStage(90, fmt::format("大模型复核 {} 个病毒名（剩余待复核 {}）", taken, pending.size() - taken));
      review::reviewResult r = review::llmReview(sent, cfg);
      // Returns before the save, so the store from before this job stays live.
      if (r.error) {
        setDBError("大模型复核失败：" + r.error->text());
        return;
      }
      (void)review::appendLLMCache(r.verdicts, sent, cfg.channel);
      review::appliedVerdicts byModel = review::applyVerdicts(*merged, r.verdicts);
      merged = byModel.table;
      newVerdicts = static_cast<int64_t>(r.verdicts.size());
      newDrops = byModel.dropped;
    }
    // With no maximum set and 650 names pending, 200 are sent and 450 are left.
    auto left = static_cast<int64_t>(pending.size() - taken);
    note = fmt::format("本轮复核 {} 条（滤掉 {}），套用缓存 {} 条（滤掉 {}），库里共 {} 个病毒名，剩余待复核 {} 条", taken,
                       newDrops, hits, byCache.dropped, names.size(), left);
    {
      // Provisional figures for the time of the save; RefillCoverage counts again from the
      // installed table unless it is empty.
      MutexLock lk(dbMu);
      dbState.cached = hits + newVerdicts;
      dbState.pending = left;
    }
    reviewed = static_cast<int64_t>(taken);
    dropLlm = newDrops + byCache.dropped;
  }

  setDBStage(96, "写入本地特征库");
  if (Status s = engine::saveHashDB(*merged, version); !s) {
    setDBError("写库失败：" + s.error().text());
    return;
  }
  engine::InstallHashDB(merged);
  engine::maybeStartShadow();
  RefillCoverage();

  // The end of the job and its results are written under one hold, so a reader never sees a
  // finished job with unfinished figures.
  MutexLock lk(dbMu);
  endJobLocked();
  dbState.stage = "完成";
  dbState.percent = 100;
  dbState.preFilter = preFilter;
  dbState.llm = note;
  dbState.reviewed = reviewed;
  dbState.dropLlm = dropLlm;
  dbState.version = std::string(version);
  dbState.entries = static_cast<int64_t>(merged->Size());
}

// ---- merging and the dropped-name log ----

std::shared_ptr<const engine::HashTable> mergeTables(
    const std::vector<std::shared_ptr<const engine::HashTable>>& tables, const cvdWithdrawn& withdrawn) {
  // Both sets hold views into the withdrawn lists, which the caller keeps alive for the length of
  // the call.
  std::unordered_set<std::string_view> keys(withdrawn.keys.begin(), withdrawn.keys.end());
  std::unordered_set<std::string_view> names(withdrawn.names.begin(), withdrawn.names.end());
  // Nothing to replace or remove, so the table is shared instead of rebuilt.
  if (tables.size() == 1 && keys.empty() && names.empty()) return tables.front();
  engine::HashTableBuilder b;
  for (size_t i = 0; i < tables.size(); ++i) {
    tables[i]->ForEach([&](std::string_view key, const engine::hashSigView& sig) {
      // A later file's entry replaces this one; what is withdrawn is judged on the entry that stays.
      for (size_t j = i + 1; j < tables.size(); ++j) {
        // If both files hold a key and the later entry's name is withdrawn, the key vanishes
        // altogether: the earlier entry is skipped here, the later one by the test below.
        if (tables[j]->FindKey(key)) return;
      }
      if (keys.contains(key) || names.contains(sig.Name)) return;
      addEntry(b, key, sig);
    });
  }
  return b.Build();
}

std::string llmDroppedFile() { return winpath::Join(engine::DataDir(), "llm_dropped.jsonl"); }

// Best effort: a log that cannot be opened or written does not hold up the review. Lines are
// gathered in a buffer to keep the number of writes low.
void logDropped(const std::vector<std::string>& dropped, std::string_view channel) {
  if (dropped.empty()) return;
  auto f = platform::fs::OpenWrite(llmDroppedFile(), /*append=*/true, 0600);
  if (!f) return;
  // Taken once, so names dropped by the same pass share a timestamp.
  int64_t ts = clock::Now().Unix();
  std::string buf;
  buf.reserve(kDroppedBuf);
  bool ok = true;
  for (const std::string& n : dropped) {
    auto line = json::Encode(droppedLine{std::string(channel), n, ts});
    if (!line) continue;
    // The 1 is for the newline. Writing out before the append keeps the buffer within its reserved
    // size, unless a single line is longer than that.
    if (buf.size() + line->size() + 1 > kDroppedBuf) {
      // After one failed write ok stays false and no more is written.
      ok = ok && f->Write(buf.data(), buf.size()).has_value();
      buf.clear();
    }
    buf += *line;
    buf += '\n';
  }
  if (ok && !buf.empty()) (void)f->Write(buf.data(), buf.size());
  (void)f->Close();
}

// Returns a copy, so the caller can read it without the lock.
DBStatus JobRecord() {
  MutexLock lk(dbMu);
  return dbState;
}

void detail::SetJobRecord(DBStatus st) {
  MutexLock lk(dbMu);
  dbState = std::move(st);
}

void WaitDBJobsForTest() {
  MutexLock lk(jobs().mu);
  // The wait gives up the lock while it sleeps, so ending jobs can lower the count; the test is
  // repeated at each wake-up because one job ending does not mean that none are left.
  jobs().cv.wait(lk.Native(), []() REQUIRES(jobs().mu) { return jobs().active == 0; });
}

}  // namespace veltrane::av::db

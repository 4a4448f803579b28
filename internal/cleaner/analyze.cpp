/*
 * Turns the cleanup catalogue and newly discovered folders into judged entries, reporting progress
 * as JSON events. An analysis scans the catalogue on worker threads, adds discovered candidates,
 * asks the chat service in batches or applies local rules, and clamps the verdicts last.
 * SubscribeAnalyze sits on top and shares one run among callers: a mutex-guarded state holds the
 * last result and a signal for the run in progress. A caller gets live events, or a shorter
 * sequence rebuilt from the stored entries.
 */
#include "internal/cleaner/analyze.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/cleaner/analyze_internal.h"
#include "internal/cleaner/discover.h"
#include "internal/cleaner/hooks.h"
#include "internal/cleaner/scan.h"
#include "platform/fs.h"

namespace veltrane::cleaner {

// def goes out as "default", a word C++ reserves; key is left out when empty.
VELTRANE_JSON(CleanEntry, id, (key, ",omitempty"), label, group, groupLabel, path, hitPaths, sizeMB, kind, category,
              verdict, reason, mode, source, (def, "default"))

namespace {

constexpr size_t analyzeWorkers = 4;

// What the chat service is told about one candidate. The id is what ties its answer back to the
// candidate.
struct AiInput {
  std::string id;
  std::string name;
  std::string path;
  double sizeMB = 0;
  std::string mtime;
};
VELTRANE_JSON(AiInput, id, name, path, sizeMB, mtime)

}  // namespace

// The four verdict words must stay the keys of fixedReasons. The model is asked for id and verdict
// alone; label, category and reason are filled in locally.
const std::string judgeSystemPrompt =
    "你是 Windows 系统垃圾清理专家。我会给你一批文件或目录的元数据（名称、路径、大小MB、最后修改时间）。\n"
    "请只判断每一项的清理等级 verdict：\n"
    "- safe：可再生的缓存或临时文件，可安全清理；\n"
    "- caution：能清理但有代价或需确认；\n"
    "- keep：不建议清理；\n"
    "- protect：个人或系统关键数据，禁止清理。\n"
    "只依据我给出的信息判断，不要臆测路径之外的内容。严格只输出 JSON 数组，每项只含 id、verdict 两个字段，例如 "
    "[{\"id\":\"cand-1\",\"verdict\":\"safe\"}]，不要输出 markdown 代码块或任何多余文字。";

namespace {

// Serves as the reason texts and also as the list of valid verdict words: normVerdict accepts a
// word found here, and Analyze looks up the reason without checking for a miss.
const std::map<std::string, std::string, std::less<>> fixedReasons = {
    {"keep", "可能包含配置或有用数据，建议保留。"},
    {"safe", "可再生的缓存或临时文件，关闭相关程序后可安全清理。"},
    {"caution", "清理可能需要重新加载或影响使用习惯，请确认后再清理。"},
    {"protect", "位于受保护的个人或系统目录，本地护栏禁止清理。"},
};

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

json::Value phaseEvent(std::string_view stage, std::string_view message) {
  return json::Object({{"type", "phase"}, {"stage", std::string(stage)}, {"message", std::string(message)}});
}

json::Value modeEvent(const std::string& mode) { return json::Object({{"type", "mode"}, {"mode", mode}}); }

json::Value enumEvent(const std::string& id, const std::string& name, const std::string& path, double sizeMB,
                      const std::string& source, const std::string& kind) {
  return json::Object({{"type", "enum"},
                       {"id", id},
                       {"name", name},
                       {"path", path},
                       {"sizeMB", sizeMB},
                       {"source", source},
                       {"kind", kind}});
}

json::Value aiEvent(const Verdict& v, const std::string& mode) {
  return json::Object({{"type", "ai"},
                       {"id", v.id},
                       {"label", v.label},
                       {"category", v.category},
                       {"verdict", v.verdict},
                       {"reason", v.reason},
                       {"mode", mode}});
}

json::Value doneEvent(const std::string& mode, const std::optional<std::vector<CleanEntry>>& entries) {
  return json::Object({{"type", "done"}, {"mode", mode}, {"entries", json::ToValue(entries)}});
}

// An empty list counts as "local". Ten entries judged by the model and eleven by the rules give
// "mixed".
std::string overallMode(const std::vector<CleanEntry>& entries) {
  bool ai = false, local = false;
  for (const CleanEntry& e : entries) (e.mode == "ai" ? ai : local) = true;
  if (ai && local) return "mixed";
  if (ai) return "ai";
  return "local";
}

Candidate candidateOf(const Item& item, size_t row) { return candidateFromItem(row, item); }

// The analysis cache. streamWait exists while an analysis runs.
struct AnalyzeSignal {
  // Read and written under streamMu. Each run has its own signal, so a waiter that wakes late
  // still sees its own run as closed even if another has started.
  bool closed = false;
};

struct StreamState {
  Mutex streamMu;
  std::condition_variable cv;
  // Empty optional means nothing is cached, which differs from a cached analysis that found no
  // entries.
  std::optional<std::vector<CleanEntry>> cachedEntries GUARDED_BY(streamMu);
  std::string cachedMode GUARDED_BY(streamMu);
  Time cachedStreamAt GUARDED_BY(streamMu);
  std::shared_ptr<AnalyzeSignal> streamWait GUARDED_BY(streamMu);
  int waiters GUARDED_BY(streamMu) = 0;
};

StreamState& streamState() {
  static StreamState s;
  return s;
}

}  // namespace

// row counts from zero and the id from one, so row 11 becomes "cand-12". Only the first hit
// supplies path and mtime; with no hits, or when Lstat fails, those keep their defaults.
Candidate candidateFromItem(size_t row, const Item& item) {
  Candidate c;
  c.id = "cand-" + std::to_string(row + 1);
  c.name = item.label;
  if (!item.hit.empty()) {
    c.path = item.hit.front();
    if (auto info = platform::fs::Lstat(c.path)) c.mtime = Time::FromSys(info->mtime).Local();
  }
  c.sizeMB = item.sizeMB;
  c.kind = item.kind;
  c.source = "whitelist";
  c.hit = item.hit;
  c.item = item;
  return c;
}

// Workers take rows from a shared counter and queue what they measure, while the calling thread
// reports it. Events therefore follow completion order, and byRow restores catalogue order for the
// returned list. Items that are not listed are dropped but keep their row number, so ids can have
// gaps.
std::pair<std::vector<Candidate>, std::set<std::string>> scanWhitelistStream(const AnalyzeEmit& emit) {
  std::vector<Item> items = buildItems();
  struct Result {
    size_t row;
    Item item;
    bool listed;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result> results;
  // With no items this is 0: no worker starts and the loop below ends at once.
  size_t running = std::min(items.size(), analyzeWorkers);
  std::atomic<size_t> next{0};
  std::vector<std::optional<Candidate>> byRow(items.size());
  {
    std::vector<std::jthread> workers;
    // Workers that end lower running at once: the count to start is taken before any starts.
    const size_t spawn = running;
    for (size_t w = 0; w < spawn; ++w) {
      workers.push_back(task::Spawn("cleaner-analyze-scan", [&](std::stop_token) {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
          // The budget starts afresh for each item, so one slow item does not eat into the time of
          // the next.
          auto [measured, ok] = scanOne(items[i], clock::Now().Add(scanBudget));
          std::lock_guard lk(mu);
          results.push_back({i, std::move(measured), ok});
          cv.notify_one();
        }
        // Lowered only after the worker's last result is queued, so an empty queue with running at
        // 0 means nothing more will come.
        std::lock_guard lk(mu);
        --running;
        cv.notify_one();
      }));
    }
    // Results are reported as they complete; only this task emits.
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !results.empty() || running == 0; });
      // Woken with an empty queue means every worker is done. Results still queued when the last
      // one ends are handled first.
      if (results.empty()) break;
      Result r = std::move(results.front());
      results.pop_front();
      // The lock is let go while emitting, so a slow receiver does not hold up workers that want
      // to queue results.
      lk.unlock();
      if (r.listed) {
        Candidate c = candidateOf(r.item, r.row);
        if (emit) emit(enumEvent(c.id, c.name, c.path, c.sizeMB, c.source, c.kind));
        byRow[r.row] = std::move(c);
      }
      lk.lock();
    }
  }
  std::vector<Candidate> cands;
  std::set<std::string> covered;
  for (auto& c : byRow) {
    if (!c) continue;
    for (const std::string& h : c->hit) covered.insert(norm(h));
    cands.push_back(std::move(*c));
  }
  return {std::move(cands), std::move(covered)};
}

// Accepts an array wrapped in code fences or prose: fences at the ends are stripped, then the text
// from the first '[' to the last ']' is kept. Without such a pair the text is parsed as it stands,
// so plain prose or a reply cut off in mid-array comes back as an error. "[]" is a valid reply
// with no verdicts.
Result<std::vector<Verdict>> parseVerdicts(const std::string& reply) {
  std::string s(text::TrimSpace(reply));
  if (s.size() >= 7 && s.starts_with("```json")) s.erase(0, 7);
  if (s.starts_with("```")) s.erase(0, 3);
  if (s.ends_with("```")) s.erase(s.size() - 3);
  size_t open = s.find('[');
  if (open != std::string::npos) {
    size_t close = s.rfind(']');
    if (close != std::string::npos && close > open) s = s.substr(open, close - open + 1);
  }
  s = std::string(text::TrimSpace(s));
  std::vector<Verdict> out;
  auto v = json::Parse(s);
  if (!v) return Fail(v.error());
  if (auto st = json::FromValue(*v, out); !st) return Fail(st.error());
  return out;
}

// Takes one of the four words in any case, then looks for Chinese key words in a fixed order. The
// order decides mixed phrases: "安全但禁止" is protect, and "不建议" must be tested before "建议", which it
// contains. A word that matches nothing becomes keep.
std::string normVerdict(const std::string& word) {
  std::string w = text::ToLower(text::TrimSpace(word));
  if (fixedReasons.contains(w)) return w;
  auto has = [&](std::string_view k) { return word.find(k) != std::string::npos; };
  if (has("禁止") || has("保护")) return "protect";
  if (has("不建议") || has("保留")) return "keep";
  if (has("安全")) return "safe";
  if (has("建议") || has("谨慎") || has("确认")) return "caution";
  return "keep";
}

// The first match wins, so a name holding both "log" and "cache" is a log.
std::string guessCategory(const Candidate& c) {
  std::string n = text::ToLower(c.name);
  if (n.find("log") != std::string::npos) return "log";
  if (n.find("temp") != std::string::npos || n.find("tmp") != std::string::npos) return "temp";
  if (n.find("cache") != std::string::npos) return "cache";
  return "unknown";
}

// A candidate without a catalogue item was discovered and is at best caution. A catalogue item
// follows its own level and brings its own note as the reason.
Verdict localVerdict(const Candidate& c) {
  if (!c.item) return {c.id, c.name, "unknown", "caution", "本地规则识别的可疑缓存目录，请确认后再清理"};
  return {c.id, c.item->label, guessCategory(c), c.item->level == "caution" ? "caution" : "safe", c.item->note};
}

// v must already be clamped: def, the preselection, is taken straight from its verdict. A
// candidate without a catalogue item gets an empty key and the general app group.
CleanEntry buildEntry(const Candidate& c, const Verdict& v, const std::string& mode) {
  CleanEntry e;
  e.id = c.id;
  e.key = c.item ? c.item->key : "";
  e.label = blank(v.label) ? c.name : v.label;
  e.group = c.item ? c.item->group : "app";
  e.groupLabel = c.item ? c.item->groupLabel : "应用缓存";
  e.path = c.path;
  e.hitPaths = c.hit;
  e.sizeMB = c.sizeMB;
  e.kind = c.kind;
  e.category = v.category;
  e.verdict = v.verdict;
  e.reason = v.reason;
  e.mode = mode;
  e.source = c.source;
  e.def = v.verdict == "safe";
  return e;
}

Result<std::vector<Verdict>> judgeBatch(const std::vector<Candidate>& batch, int timeoutSec) {
  std::vector<AiInput> in;
  // The layout string is a sample date, so the time goes out as year, month and day only.
  for (const Candidate& c : batch) in.push_back({c.id, c.name, c.path, c.sizeMB, Format(c.mtime, "2006-01-02")});
  auto user = json::Encode(in);
  if (!user) return Fail(user.error());
  // Fetched anew on each call, so a service that went away after the run chose its mode fails the
  // batch, which then falls back to local rules.
  ChatFunc chat = ChatHook();
  if (!chat) return Fail("AI 服务不可用");
  auto reply = chat(judgeSystemPrompt, *user, "", timeoutSec);
  if (!reply) return Fail(reply.error());
  return parseVerdicts(*reply);
}

// The deadline is shared by all batches of a run. With 43.4 s left the first request may take 30
// s; if it uses them all, 13.4 s remain, the pause takes 0.8 s, and the second gets 12.6 s,
// rounded to 13.
Result<std::vector<Verdict>> judgeBatchRetry(const std::vector<Candidate>& batch, Time deadline) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= maxJudgeAttempts; ++attempt) {
    auto rest = deadline.Sub(clock::Now());
    // Too little time for a useful request. An earlier failure is the better explanation, so the
    // budget message appears only when nothing was tried.
    if (rest < minRemainingBudget) return Fail(last ? *last : Error("AI 研判总预算用尽"));
    auto capped = std::min<std::chrono::nanoseconds>(rest, perRequestTimeout);
    int limit = static_cast<int>(std::llround(std::chrono::duration<double>(capped).count()));
    auto got = judgeBatch(batch, limit);
    if (got) return got;
    last = got.error();
    log::Printf("[clean-ai] batch size={} attempt={}/{} failed: {}", batch.size(), attempt, maxJudgeAttempts,
                last->text());
    // No pause after the last attempt, nor one that the remaining time cannot hold.
    if (attempt == maxJudgeAttempts) break;
    if (deadline.Sub(clock::Now()) < judgeRetryBackoff) break;
    clock::Sleep(judgeRetryBackoff);
  }
  // last is set here, since both breaks come after a failed attempt.
  return Fail(*last);
}

std::vector<CleanEntry> Analyze(const AnalyzeEmit& callback) {
  std::mutex emitMu;
  // Events from all steps, discovery's callback included, pass through this lock, so callback sees
  // one at a time.
  auto emit = [&](const json::Value& ev) {
    if (!callback) return;
    std::lock_guard lk(emitMu);
    callback(ev);
  };
  ChatReadyFunc ready = ChatReadyHook();
  // Decided once per run. Later failures do not change this mode event; they show in the mode of
  // single verdicts and of the done event.
  bool aiMode = ChatHook() && ready && ready();
  emit(modeEvent(aiMode ? "ai" : "local"));

  emit(phaseEvent("enum", "正在枚举缓存目录…"));
  auto [cands, covered] = scanWhitelistStream(emit);

  emit(phaseEvent("discover", "正在发现未知缓存…"));
  auto found = discoverCandidatesStream(covered, clock::Now().Add(scanBudget), [&](const Candidate& c) {
    emit(enumEvent(c.id, c.name, c.path, c.sizeMB, c.source, c.kind));
  });
  // Must come before the loop below, which moves the candidates out of found.
  rememberDiscovered(found);
  for (Candidate& c : found) cands.push_back(std::move(c));

  emit(phaseEvent("ai", aiMode ? "AI 正在研判…" : "本地规则研判中…"));
  // verdicts and modes run parallel to cands, so index i means the same candidate in all three.
  std::vector<Verdict> verdicts(cands.size());
  std::vector<std::string> modes(cands.size());
  auto judgeLocally = [&](size_t i) {
    verdicts[i] = localVerdict(cands[i]);
    modes[i] = "local";
    emit(aiEvent(verdicts[i], "local"));
  };
  if (aiMode) {
    Time deadline = clock::Now().Add(aiTotalBudget);
    // With batches of 10, 21 candidates are sent as 0 to 9, 10 to 19 and 20 alone.
    for (size_t start = 0; start < cands.size(); start += aiBatchSize) {
      size_t end = std::min(cands.size(), start + aiBatchSize);
      std::vector<Candidate> batch(cands.begin() + static_cast<std::ptrdiff_t>(start),
                                   cands.begin() + static_cast<std::ptrdiff_t>(end));
      auto got = judgeBatchRetry(batch, deadline);
      // A failed batch costs only its own candidates their model verdict; the loop goes on, and
      // the next batch tries again if the budget allows.
      if (!got) {
        emit(json::Object({{"type", "error"}, {"recoverable", true}, {"message", "AI 研判响应较慢，这一批已按本地规则判断"}}));
        for (size_t i = start; i < end; ++i) judgeLocally(i);
        continue;
      }
      std::map<std::string, std::string, std::less<>> byId;
      // The reply may be out of order, incomplete or hold ids that were not asked about. The last
      // verdict for a repeated id wins, and unknown ids are not looked up.
      for (const Verdict& v : *got) byId[v.id] = v.verdict;
      for (size_t i = start; i < end; ++i) {
        const Candidate& c = cands[i];
        auto it = byId.find(c.id);
        // A skipped or blank answer sends just this candidate to the local rules, without an error
        // event.
        if (it == byId.end() || blank(it->second)) {
          judgeLocally(i);
          continue;
        }
        Verdict v;
        v.id = c.id;
        v.verdict = normVerdict(it->second);
        v.label = c.item && !blank(c.item->label) ? c.item->label : c.name;
        v.category = guessCategory(c);
        v.reason = fixedReasons.find(v.verdict)->second;
        verdicts[i] = std::move(v);
        modes[i] = "ai";
        emit(aiEvent(verdicts[i], "ai"));
      }
    }
  } else {
    for (size_t i = 0; i < cands.size(); ++i) judgeLocally(i);
  }

  emit(phaseEvent("guard", "正在做安全护栏校验…"));
  std::vector<CleanEntry> entries;
  for (size_t i = 0; i < cands.size(); ++i) {
    // Clamping comes after the ai events, so an entry can be stricter than the verdict streamed
    // for it. The entry is what counts.
    entries.push_back(buildEntry(cands[i], clampVerdict(cands[i], verdicts[i]), modes[i]));
  }
  emit(doneEvent(overallMode(entries), entries));
  return entries;
}

// Rebuilds a sequence from finished entries, without phase events. The ai events carry clamped
// verdicts here, as the entries hold no others. With no entries at all, just the mode and done
// events go out.
void replay(const AnalyzeEmit& emit, const std::string& mode, const std::optional<std::vector<CleanEntry>>& entries) {
  emit(modeEvent(mode));
  if (entries) {
    for (const CleanEntry& e : *entries) {
      emit(enumEvent(e.id, e.label, e.path, e.sizeMB, e.source, e.kind));
      emit(aiEvent({e.id, e.label, e.category, e.verdict, e.reason}, e.mode));
    }
  }
  emit(doneEvent(mode, entries));
}

void SubscribeAnalyze(const AnalyzeEmit& emit) {
  StreamState& s = streamState();
  MutexLock lk(s.streamMu);
  // The age counts from the end of the run that filled the cache.
  if (s.cachedEntries && clock::Now().Sub(s.cachedStreamAt) < streamCacheTTL) {
    // Copied under the lock and replayed after it is released, so a slow receiver does not block
    // other subscribers.
    auto entries = s.cachedEntries;
    std::string mode = s.cachedMode;
    lk.Unlock();
    replay(emit, mode, entries);
    return;
  }
  // The local shared_ptr keeps the signal alive after the finishing run has reset streamWait.
  if (auto wait = s.streamWait) {
    ++s.waiters;
    s.cv.wait(lk.Native(), [&] { return wait->closed; });
    --s.waiters;
    // The cache may have been dropped between the end of the run and this wake-up; the replay then
    // carries an empty mode and no entries.
    auto entries = s.cachedEntries;
    std::string mode = entries ? s.cachedMode : "";
    lk.Unlock();
    replay(emit, mode, entries);
    return;
  }
  auto wait = std::make_shared<AnalyzeSignal>();
  // Set before the lock is released, so a subscriber arriving from now on waits instead of
  // starting a second run.
  s.streamWait = wait;
  lk.Unlock();
  std::optional<std::string> doneMode;
  std::vector<CleanEntry> entries;
  // Waiters must be released whatever happens to this run.
  task::Guard("cleaner-analyze", [&] {
    entries = Analyze([&](const json::Value& ev) {
      if (ev.value("type", "") == "done") doneMode = ev.value("mode", "");
      if (emit) emit(ev);
    });
  });
  // A run that broke off before its done event has no mode of its own, so it is worked out from
  // the entries.
  std::string mode = doneMode.value_or(overallMode(entries));
  lk.Lock();
  // Result and time are stored before the signal closes, all under one lock, so a woken waiter
  // finds them complete.
  s.cachedEntries = std::move(entries);
  s.cachedMode = mode;
  s.cachedStreamAt = clock::Now();
  wait->closed = true;
  s.streamWait.reset();
  s.cv.notify_all();
}

// The time stamp can stay, as it is read only when entries are present.
void invalidateStream() {
  StreamState& s = streamState();
  MutexLock lk(s.streamMu);
  s.cachedEntries.reset();
  s.cachedMode.clear();
}

int streamWaitersForTest() {
  MutexLock lk(streamState().streamMu);
  return streamState().waiters;
}

}  // namespace veltrane::cleaner

// Language-model review of signature names: the settings (llm.json), the two chat channels, the
// chunked review with retries and halving, the verdict cache (llm_cache.jsonl), the selection and
// application of verdicts to a signature table, and the live review feed the status panel shows.
//
// Lock order: a review's own lock before feedMu, its done-chunk lock and whatever the progress
// function takes (the database job lock); nothing takes a review's lock while holding one of those.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/avengine/hashsig.h"

namespace veltrane::av::review {

// ---- verdicts and the cache ----

struct llmVerdict {
  bool keep = false;
  std::string label;  // trimmed, may be empty
  friend bool operator==(const llmVerdict&, const llmVerdict&) = default;
};

// Name as the model returned it → verdict.
using verdictTable = std::unordered_map<std::string, llmVerdict>;

struct llmCacheLine {
  std::string name;
  bool keep = false;
  std::string label;
  std::string channel;
  int64_t ts = 0;
};
VELTRANE_JSON_DECLARE(llmCacheLine);

std::string llmCachePath();

// Names that are plainly malicious: never dropped, whatever the model says.
bool mustKeep(std::string_view name);
// "label (name)" → "name"; anything else unchanged.
std::string_view stripLabel(std::string_view name);
// The verdict of the name, else of its stripped form.
std::optional<llmVerdict> cacheLookup(const verdictTable& cache, std::string_view name);
// The distinct stripped names still to review, in first-seen order.
// How many names pendingNames would list for the table's names, without copying one.
int64_t pendingCount(const engine::HashTable& sigs, const verdictTable& cache, bool reviewMustKeep);
std::vector<std::string> pendingNames(const std::vector<std::string>& names, const verdictTable& cache,
                                      bool reviewMustKeep);

struct appliedVerdicts {
  std::shared_ptr<const engine::HashTable> table;
  int64_t dropped = 0;
};
// A new table: kept names with a label relabelled, dropped names left out (unless mustKeep).
appliedVerdicts applyVerdicts(const engine::HashTable& sigs, const verdictTable& verdicts);
// Names answered drop that mustKeep does not protect, sorted by bytes.
std::vector<std::string> collectDrops(const verdictTable& verdicts);

// One cache line, trimmed; nullopt for a blank, undecodable or nameless line.
std::optional<std::pair<std::string, llmVerdict>> decodeLLMCacheLine(std::string_view line);
// Later lines win; a line over 1 MiB ends the reading; a missing file gives an empty table.
verdictTable loadLLMCache();
// One line per listed name that has a verdict, in list order, all with the same time stamp.
Status appendLLMCache(const verdictTable& verdicts, const std::vector<std::string>& names, std::string_view channel);

// ---- the review feed ----

struct ReviewItem {
  std::string name;
  bool keep = false;
  std::string label;
  Time at;
};
VELTRANE_JSON_DECLARE(ReviewItem);

// The model channel served by the in-process chat hook rather than an HTTP endpoint.
inline constexpr std::string_view kInternal = "internal";
// The review's cut of names to send when the caller sets none (maxNames ≤ 0).
inline constexpr int64_t kDefaultMaxNames = 200;
inline constexpr size_t reviewFeedMax = 40;

void beginBatch(const std::vector<std::string>& chunk);
void endBatch(const std::vector<std::string>& chunk);
void pushReviewResult(const std::vector<std::string>& chunk, const verdictTable& verdicts);
struct reviewFeedSnapshot {
  std::vector<std::string> current;  // in no fixed order
  std::vector<ReviewItem> recent;    // newest first
};
reviewFeedSnapshot ReviewFeed();

// ---- settings ----

struct LLMConfig {
  bool enabled = true;
  std::string channel = "internal";
  std::string endpoint;  // DefaultLLMEndpoint() until llm.json says otherwise
  std::string key;
  std::string model;
  int64_t batch = 15;
  int64_t maxNames = 200;
  bool reviewMustKeep = false;
};
VELTRANE_JSON_DECLARE(LLMConfig);

// The origin of the default chat-completions provider ("https://host", no trailing "/").
void SetLLMProviderOrigin(std::string origin);
std::string DefaultLLMEndpoint();

std::string llmFile();
// llm.json over the defaults, read anew on every call; never written.
LLMConfig LoadLLM();

// ---- the review ----

// True asks every running review to start no more chunks; false lets the next one run whole.
void SetReviewStop(bool stop);
bool ReviewStopRequested();
// (done chunks, total chunks), called by a review's chunk tasks until set again (empty: none).
using ReviewProgressFunc = std::function<void(int done, int total)>;
void SetReviewProgress(ReviewProgressFunc fn);

inline constexpr std::chrono::seconds reviewRetryGap{3};
inline constexpr int reviewRetryWait = 20;
inline constexpr int maxReviewConsecFail = 3;

// The verdicts obtained, also alongside an error.
struct reviewResult {
  verdictTable verdicts;
  std::optional<Error> error;
};

reviewResult llmReview(const std::vector<std::string>& names, const LLMConfig& cfg);
reviewResult reviewChunk(const std::vector<std::string>& chunk, const LLMConfig& cfg);
Result<verdictTable> llmReviewBatch(const std::vector<std::string>& chunk, const LLMConfig& cfg);
Result<std::string> chatOnce(const std::string& system, const std::string& user, const LLMConfig& cfg);
Result<verdictTable> parseLLMJSON(std::string_view content);

bool terminalLLMError(const Error& e);
bool networkLLMError(const Error& e);
std::string netReason(std::string_view errText);
std::string briefHTTP(std::string_view errText);
Error reviewPartialError(const Error& first, int failed, int total, int answered);

// Called by the review-round job after a failed round; setNote, under the job lock, clears the
// job's error and sets its review note. True when the job may go on.
bool pauseBeforeRetry(int round, int consecFails, const Error& cause,
                      const std::function<void(const std::string& note)>& setNote);

struct llmTestItem {
  bool keep = false;
  std::string label;
  std::string note;  // omitted when empty
};
VELTRANE_JSON_DECLARE(llmTestItem);

Result<std::map<std::string, llmTestItem>> TestLLM(const std::vector<std::string>& names);

// Tests: an empty feed.
void resetReviewFeedForTest();

}  // namespace veltrane::av::review

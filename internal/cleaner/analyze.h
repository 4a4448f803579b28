// The junk analysis: measure the catalogue, discover unknown caches, have every candidate judged
// (by the chat service when logged in, else by local rules), clamp the verdicts with the guardrail
// and hand the page the reviewed entries. Every step goes out as a small event as it happens.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltrane::cleaner {

inline constexpr size_t aiBatchSize = 10;
inline constexpr std::chrono::seconds aiTotalBudget{120};
inline constexpr std::chrono::seconds perRequestTimeout{30};
inline constexpr int maxJudgeAttempts = 2;
inline constexpr std::chrono::seconds minRemainingBudget{3};
inline constexpr std::chrono::milliseconds judgeRetryBackoff{800};
inline constexpr std::chrono::seconds streamCacheTTL{60};

// One reviewed entry for the page; also what the page sends back to clean.
struct CleanEntry {
  std::string id;
  std::string key;  // omitted when empty (a discovered folder)
  std::string label;
  std::string group;
  std::string groupLabel;
  std::string path;
  std::vector<std::string> hitPaths;
  double sizeMB = 0;
  std::string kind;
  std::string category;
  std::string verdict;  // clamped
  std::string reason;
  std::string mode;     // "ai" or "local"
  std::string source;   // "whitelist" or "discovered"
  bool def = false;     // "default": true exactly for "safe"
};
VELTRANE_JSON_DECLARE(CleanEntry);

// One event: a JSON object whose "type" names its kind (mode, phase, enum, ai, error, done).
using AnalyzeEmit = std::function<void(const json::Value& event)>;

// Runs one analysis, delivering every event to emit (may be empty), and returns the final entries.
std::vector<CleanEntry> Analyze(const AnalyzeEmit& emit);

// One complete event sequence: the cached analysis replayed (when under 60 s old), a replay after
// the running analysis ends, or a fresh analysis streamed live. Returns when it is complete. A
// subscriber that stops listening does not stop the analysis; its result is cached all the same.
void SubscribeAnalyze(const AnalyzeEmit& emit);

// Drops the cached analysis (part of invalidate, after every clean run).
void invalidateStream();

}  // namespace veltrane::cleaner

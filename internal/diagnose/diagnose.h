// Plain-language explanations: one process from a built-in rule base (or the maker's model when
// the user is signed in), and a short report on a check-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/account/account.h"

namespace veltrane::diagnose {

struct ExplainResult {
  std::string name;
  std::string summary;
  std::string advice;
  std::string risk;    // "safe", "caution" or "unknown"; the model's text as given
  std::string source;  // "rule" or "ai"
};
VELTRANE_JSON_DECLARE(ExplainResult);

// Never fails: a process the rules do not know and the model cannot explain gets a generic text.
ExplainResult Explain(std::string_view name, std::string_view path, double memMB);

// (report, source "ai" or "rule"). Never fails.
std::pair<std::string, std::string> AnalyzeHealth(std::string_view body);

// Internal, exposed for tests.
Result<ExplainResult> askAI(std::string_view name, std::string_view path, double memMB);
Result<std::string> askHealthAI(std::string_view body);
Result<std::string> callModel(const std::vector<account::Message>& messages, std::chrono::milliseconds limit);
// The rule report of a check-up body, or the parse error.
Result<std::string> ruleReport(std::string_view body);
// A model reply without its Markdown fence.
std::string cleanReply(std::string_view reply);
// The model's limits, shortened by tests for the life of the object.
class ScopedLimits {
 public:
  ScopedLimits(std::chrono::milliseconds explain, std::chrono::milliseconds health);
  ~ScopedLimits();
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

  void Set(std::chrono::milliseconds explain, std::chrono::milliseconds health);

 private:
  int64_t explainBefore_, healthBefore_;
};

}  // namespace veltrane::diagnose

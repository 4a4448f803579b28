// The analysis's steps, open to tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/cleaner/analyze.h"
#include "internal/cleaner/guardrail.h"

namespace veltrane::cleaner {

extern const std::string judgeSystemPrompt;

Candidate candidateFromItem(size_t row, const Item& item);
// The listed catalogue items as candidates in catalogue order, and the covered set (norm() forms).
std::pair<std::vector<Candidate>, std::set<std::string>> scanWhitelistStream(const AnalyzeEmit& emit);

Result<std::vector<Verdict>> parseVerdicts(const std::string& reply);
std::string normVerdict(const std::string& word);
Verdict localVerdict(const Candidate& c);
std::string guessCategory(const Candidate& c);
CleanEntry buildEntry(const Candidate& c, const Verdict& v, const std::string& mode);

Result<std::vector<Verdict>> judgeBatch(const std::vector<Candidate>& batch, int timeoutSec);
Result<std::vector<Verdict>> judgeBatchRetry(const std::vector<Candidate>& batch, Time deadline);

void replay(const AnalyzeEmit& emit, const std::string& mode, const std::optional<std::vector<CleanEntry>>& entries);

// Subscribers now waiting for a running analysis.
int streamWaitersForTest();

}  // namespace veltrane::cleaner

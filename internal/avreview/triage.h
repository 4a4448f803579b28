// A language model's second opinion on one finding: the file described by its metadata (name,
// folder class, size, hashes, the engine's hit and, for PE images, a structure summary with a few
// printable strings), one chat call, the verdict turned into advice, and a cache file so the same
// file is answered from disk next time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::av::review {

// The finding as the page holds it.
struct TriageInput {
  std::string path;
  std::string ruleId;
  std::string name;
  std::string level;
  int score = 0;
  std::string reason;
  std::string sha256;
  std::string md5;
  int64_t size = 0;
};
VELTRANE_JSON_DECLARE(TriageInput);

struct TriageResult {
  Time at;
  std::string verdict;     // "malware", "suspicious", "clean" or "unknown"
  std::string confidence;  // "high", "medium" or "low"
  std::string family;
  std::string reason;
  std::string advise;  // "allow", "quarantine" or "review"
  std::string channel;
  std::string model;
  bool cached = false;
  std::string preview;  // the user text sent; empty for cached answers
};
VELTRANE_JSON_DECLARE(TriageResult);

inline constexpr size_t kTriageStrings = 16;

Result<TriageResult> Triage(const TriageInput& in);

std::string triageKey(const TriageInput& in);
std::string triageCachePath();
// Later lines win; blank, undecodable and keyless lines are skipped; a missing file is empty.
std::map<std::string, TriageResult> loadTriageCache();
Status appendTriageCache(const std::string& key, const TriageResult& r);
// "allow" for clean, "quarantine" for malware, "review" for anything else.
std::string triageAdvise(std::string_view verdict);
Result<std::string> encodeTriageLine(const std::string& key, const TriageResult& r);
// One cache line; nullopt for a line that gives no entry.
std::optional<std::pair<std::string, TriageResult>> decodeTriageLine(std::string_view line);
// (system text, user text).
std::pair<std::string, std::string> buildTriagePrompt(const TriageInput& in);
Result<TriageResult> parseTriage(std::string_view reply);
std::string dirCategory(std::string_view path);
std::vector<std::string> extractStrings(std::string_view path, size_t limit);
// The printable runs of a buffer, as extractStrings takes them from a file's first MiB.
std::vector<std::string> printableStrings(std::string_view bytes, size_t limit);

}  // namespace veltrane::av::review

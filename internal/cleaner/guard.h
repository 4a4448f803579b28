// The guardrail of the reviewed clean: protected folders that no verdict can open up, and the clamp
// applied to every verdict before it reaches the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/cleaner/catalogue.h"

namespace veltrane::cleaner {

// Something to review: a listed catalogue item ("cand-<row>") or a discovered folder ("disc-<n>").
struct Candidate {
  std::string id;
  std::string name;
  std::string path;
  double sizeMB = 0;
  Time mtime;
  std::string kind;
  std::string source;  // "whitelist" or "discovered"
  std::vector<std::string> hit;
  std::optional<Item> item;  // the measured catalogue item; none for a discovered folder
};

// The review result of one candidate, in the keys the model's reply is read with.
struct Verdict {
  std::string id;
  std::string label;
  std::string category;  // "log", "temp", "cache", "unknown"
  std::string verdict;   // "safe", "caution", "keep", "protect"
  std::string reason;
};
VELTRANE_JSON_DECLARE(Verdict);

// p cleaned and lower-cased: the form every guard comparison uses.
std::string norm(std::string_view p);

// The 67 protected prefixes, built from the environment on first use and kept for the process.
const std::vector<std::string>& protectedPrefixes();

// p is a protected folder or lies below one (any case, any separators). An ancestor is not.
bool isProtectedPath(std::string_view p);

// Discovered folders in protected places become "protect"; caution items are never "safe".
Verdict clampVerdict(const Candidate& c, Verdict v);

// Tests: the next protectedPrefixes() builds the list again from the current machine.
void resetProtectedForTest();

}  // namespace veltrane::cleaner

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
  // A discovered folder's identity on disk when it was found: a later request is held to that
  // folder, not to another that shares its name but for case.
  uint64_t volume = 0;
  uint64_t fileIndex = 0;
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

// p cleaned and lower-cased: the form every guardrail comparison uses.
std::string norm(std::string_view p);

// The form every guardrail test compares (platform::fs::Canonical), for an absolute path with a
// drive or UNC root only; none for a relative path or one that cannot be canonicalised.
std::optional<std::string> canonicalPath(std::string_view p);

// The places a clean never enters (the judge's list), read from the machine on first use and kept.
const std::vector<std::string>& protectedPrefixes();
// Their canonical forms (the absolute ones), the list the guardrail compares with.
const std::vector<std::string>& protectedCanonical();

// p is a protected folder or lies below one, in any spelling fs would accept and wherever links lead.
// An ancestor is not. A path that cannot be canonicalised counts as protected.
bool isProtectedPath(std::string_view p);

// The canonical protected folders strictly below a canonical removal root: a removal keeps them.
std::vector<std::string> protectedBelow(std::string_view canonRoot);

// Discovered folders in protected places become "protect"; caution items are never "safe".
Verdict clampVerdict(const Candidate& c, Verdict v);

// Tests: the next protectedPrefixes() builds the list again from the current machine.
void resetProtectedForTest();

}  // namespace veltrane::cleaner

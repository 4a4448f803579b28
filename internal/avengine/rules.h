// Detection rules: the built-in text rules, the extra rows of rules.json, and the matcher that
// adds up their scores. Also the word lists that decide which files count as risky and which
// PowerShell scripts are modules.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace veltrane::av::engine {

// Scores from here give a level; below kSuspiciousScore there is no finding.
inline constexpr int kMalwareScore = 80;
inline constexpr int kSuspiciousScore = 40;

// "malware", "suspicious", or "" below the suspicious threshold.
std::string levelOf(int score);

struct Rule {
  std::string id;
  std::string name;
  std::string type;  // "sha256": value is a whole-file SHA-256; anything else: a text pattern
  std::string value;
  int score = 0;
  std::string level;
};
VELTRANE_JSON_DECLARE(Rule);

// The EICAR test text, kept in four parts so that no file of ours carries it whole.
extern const std::array<std::string_view, 4> eicarParts;
std::string eicarText();

// The 18 built-in rules in their order, the eicar row's value filled from eicarParts.
const std::vector<Rule>& builtinRules();

// The valid rows of a rules.json body, in file order: id and value not empty, score above 0, an
// empty type taken as "text". Read as an editor saved it (a BOM, UTF-16). Of a body that does not
// decode whole, the rows that do still count; broken, when given, gets how many stretches did not.
std::vector<Rule> parseExtraRules(std::string_view body, int* broken = nullptr);

// Rebuilds the active list from the built-in table and rules.json in the loaded data directory,
// and sets the rules' time to now. Called once by the start.
void loadRules();
// A copy of the active list.
std::vector<Rule> Rules();
// When the rules were last loaded; zero before the start.
Time SigTime();
// What of rules.json could not be read; empty when all of it could.
std::string RulesDamage();

struct ruleMatch {
  int score = 0;
  std::vector<std::string> reasons;
  std::string best;    // name of the first rule that hit
  std::string bestID;
  std::string level;   // that rule's own level
};

// text must be lower-cased already; sum is the file's SHA-256 and hasHash whether it covers the
// whole file (sha256 rules are tried only then). Process lines and in-memory samples pass "" and false.
ruleMatch matchRules(std::string_view text, std::string_view sum, bool hasHash);

// The extension from the last "." after the last separator, lower-cased; "" without one.
std::string extOf(std::string_view path);
bool riskyFile(std::string_view path);
// A .ps1/.psm1/.psd1 inside a PowerShell module folder.
bool isPSModuleScript(std::string_view path);
// The (lower-cased) text runs code dynamically but fetches and decodes nothing.
bool iexOnlySignal(std::string_view text);
// Under %WINDIR%; false when the variable is empty.
bool inSystemDir(std::string_view path);

}  // namespace veltrane::av::engine

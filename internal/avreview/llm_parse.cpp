// The two texts from outside that the review reads: the model's answer and the lines of the verdict
// cache. Kept apart from the review so the fuzz target builds them alone.
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/avreview/llm.h"

namespace veltrane::av::review {

// The field order here is the order in the written line, which the cache test compares byte for
// byte.
VELTRANE_JSON(llmCacheLine, name, keep, label, channel, ts)

namespace {

struct llmItem {
  std::string name;
  bool keep = false;
  std::string label;
};
struct llmItems {
  std::vector<llmItem> items;
};
// The shape some models fall back to despite the prompt.
struct auditItem {
  std::string signature;
  std::string verdict;
  std::string classification;
};
struct auditReply {
  std::vector<auditItem> audit_result;
};
VELTRANE_JSON(llmItem, name, keep, label)
VELTRANE_JSON(llmItems, items)
VELTRANE_JSON(auditItem, signature, verdict, classification)
VELTRANE_JSON(auditReply, audit_result)

constexpr std::string_view kFence = "```";
// Limits how much of a bad answer goes into the error text, counted in characters rather than
// bytes.
constexpr size_t kQuoteRunes = 200;

// Fence and prose around the object removed.
std::string_view cleanAnswer(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.size() > 6 && text::HasPrefix(s, "```json")) s.remove_prefix(7);
  if (s.size() > 2 && text::HasPrefix(s, kFence)) s.remove_prefix(3);
  if (s.size() > 2 && text::HasSuffix(s, kFence)) s.remove_suffix(3);
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  // Cuts from the first "{" to the last "}", which drops prose on both sides. Without such a pair
  // the text stays as it is and decoding reports the failure.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    s = s.substr(open, close - open + 1);
  }
  return text::TrimSpace(s);
}

// Steps by whole characters so the cut does not split a multi-byte one. The ellipsis is added only
// when something was left off.
std::string quoteCut(std::string_view s) {
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < kQuoteRunes; runes++) {
    size_t n = 0;
    text::DecodeRune(s, i, n);
    i += n == 0 ? 1 : n;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

}  // namespace

// Tries the agreed shape first and the audit shape second; an empty list counts as no match. In
// both, entries without a name are skipped and the last of duplicate names wins.
Result<verdictTable> parseLLMJSON(std::string_view content) {
  std::string_view s = cleanAnswer(content);
  verdictTable out;
  if (llmItems r; json::Decode(s, r) && !r.items.empty()) {
    for (auto& it : r.items) {
      if (it.name.empty()) continue;
      out[it.name] = llmVerdict{it.keep, std::string(text::TrimSpace(it.label))};
    }
    return out;
  }
  if (auditReply r; json::Decode(s, r) && !r.audit_result.empty()) {
    for (auto& it : r.audit_result) {
      if (it.signature.empty()) continue;
      // Any other verdict word, or none, means keep == false.
      bool keep = text::EqualFold(it.verdict, "approved") || text::EqualFold(it.verdict, "keep");
      std::string cls = text::ToLower(it.classification);
      // Overrides an approval: "approved" with the classification "EICAR test file" still gives
      // false.
      if (cls.find("test") != std::string::npos || cls.find("eicar") != std::string::npos) keep = false;
      out[it.signature] = llmVerdict{keep, ""};
    }
    return out;
  }
  // The opening words must stay equal to kNotAgreed in llm_review.cpp, which uses them to tell the
  // error from the quoted answer.
  return Fail("模型输出不是约定 JSON: " + quoteCut(s));
}

// Gives nullopt for a blank line, a line that does not decode or an empty name, so the loader can
// skip it and go on.
std::optional<std::pair<std::string, llmVerdict>> decodeLLMCacheLine(std::string_view line) {
  line = text::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  llmCacheLine l;
  if (!json::Decode(line, l) || l.name.empty()) return std::nullopt;
  return std::make_pair(std::move(l.name), llmVerdict{l.keep, std::move(l.label)});
}

}  // namespace veltrane::av::review

// The texts that come from outside the engine: the model's reply, the cache lines and the bytes of
// a file; no file or network access here.
#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/avreview/triage.h"

namespace veltrane::av::review {

// These name the JSON members in the order listed. The key of a cache line is not among them,
// because it belongs to triageLine alone.
VELTRANE_JSON(TriageInput, path, ruleId, name, level, score, reason, sha256, md5, size)
VELTRANE_JSON(TriageResult, at, verdict, confidence, family, reason, advise, channel, model, cached, preview)

namespace {

// Longest piece, in bytes, that printableStrings keeps of one run; a longer run is cut into
// pieces.
constexpr size_t kRunMax = 64;
constexpr size_t kErrorShown = 80;

struct triageLine {
  std::string key;
  std::string verdict;
  std::string confidence;
  std::string family;
  std::string reason;
  Time ts;
};
VELTRANE_JSON_DECLARE(triageLine);
VELTRANE_JSON(triageLine, key, verdict, confidence, family, reason, ts)

struct triageReply {
  std::string verdict;
  std::string confidence;
  std::string family;
  std::string reason;
};
VELTRANE_JSON_DECLARE(triageReply);
VELTRANE_JSON(triageReply, verdict, confidence, family, reason)

// The first n runes, with "…" when there were more.
std::string shortened(std::string_view s, size_t n) {
  // i counts bytes and runes counts characters, so the cut never splits a character. A width of 0
  // advances one byte, which keeps the loop moving.
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < n; runes++) {
    size_t w = 0;
    (void)text::DecodeRune(s, i, w);
    i += w == 0 ? 1 : w;
  }
  return i < s.size() ? std::string(s.substr(0, i)) + "…" : std::string(s);
}

}  // namespace

// "suspicious", "unknown" and any unexpected word from a cache line all end at "review"; only the
// two exact words lead to a firm action.
std::string triageAdvise(std::string_view verdict) {
  if (verdict == "clean") return "allow";
  if (verdict == "malware") return "quarantine";
  return "review";
}

Result<std::string> encodeTriageLine(const std::string& key, const TriageResult& r) {
  return json::Encode(triageLine{key, r.verdict, r.confidence, r.family, r.reason, r.at});
}

// A blank line, one that does not decode or one without a key gives nullopt, so a caller can pass
// over it and read on. The advice is not stored in the line but worked out again from the verdict.
std::optional<std::pair<std::string, TriageResult>> decodeTriageLine(std::string_view line) {
  line = text::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  triageLine l;
  if (!json::Decode(line, l) || l.key.empty()) return std::nullopt;
  TriageResult r;
  r.at = l.ts;
  r.verdict = std::move(l.verdict);
  r.confidence = std::move(l.confidence);
  r.family = std::move(l.family);
  r.reason = std::move(l.reason);
  r.advise = triageAdvise(r.verdict);
  r.cached = true;
  return std::pair{std::move(l.key), std::move(r)};
}

std::vector<std::string> printableStrings(std::string_view bytes, size_t limit) {
  std::vector<std::string> out;
  std::vector<std::string> seen;  // lower-cased
  auto flush = [&](std::string_view run) {
    // The length is tested before trimming, so "abcd" is dropped while five bytes with spaces
    // around a shorter word pass.
    if (run.size() <= 4) return;
    std::string s(text::TrimSpace(run));
    // Seven dots, as in "a.b.c.d.e.f.g.h", are one too many.
    if (s.empty() || s.size() > kRunMax || std::count(s.begin(), s.end(), '.') > 6) return;
    std::string lower = text::ToLower(s);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
    seen.push_back(std::move(lower));
    out.push_back(std::move(s));
  };
  size_t start = 0, len = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c <= 126) {
      if (len == 0) start = i;
      // In a run of 100 bytes the 65th triggers the cut: bytes 0 to 63 are flushed, byte 64
      // belongs to neither piece, and the next piece starts at 65 with 35 bytes.
      if (++len == kRunMax + 1) {
        flush(bytes.substr(start, kRunMax));
        len = 0;
      }
      continue;
    }
    flush(bytes.substr(start, len));
    len = 0;
    // The limit is tested only where a run ends, so cuts inside one long run can overshoot it; the
    // resize below trims the excess.
    if (out.size() >= limit) break;
  }
  // A run that reaches the end of the bytes has no closing byte to flush it.
  if (len > 0) flush(bytes.substr(start, len));
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<TriageResult> parseTriage(std::string_view reply) {
  std::string_view s = text::TrimSpace(reply);
  if (s.size() > 6 && text::HasPrefix(s, "```json")) s.remove_prefix(7);
  if (s.size() > 2 && text::HasPrefix(s, "```")) s.remove_prefix(3);
  if (s.size() > 2 && text::HasSuffix(s, "```")) s.remove_suffix(3);
  // The outermost braces drop prose around the object. In "} {" the closing brace comes first, so
  // the text stays whole and fails to decode.
  size_t open = s.find('{'), close = s.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    s = s.substr(open, close - open + 1);
  }
  s = text::TrimSpace(s);
  triageReply r;
  if (!json::Decode(s, r)) return Fail("模型输出不是合法 JSON：" + shortened(s, kErrorShown));
  TriageResult out;
  out.verdict = text::ToLower(text::TrimSpace(r.verdict));
  // "Trojan" becomes "unknown", which triageAdvise turns into "review". The advice, time, channel
  // and model are left for the caller to fill.
  if (out.verdict != "clean" && out.verdict != "malware" && out.verdict != "suspicious") out.verdict = "unknown";
  out.confidence = text::ToLower(text::TrimSpace(r.confidence));
  if (out.confidence != "high" && out.confidence != "medium") out.confidence = "low";
  out.family = std::string(text::TrimSpace(r.family));
  out.reason = std::string(text::TrimSpace(r.reason));
  return out;
}

}  // namespace veltrane::av::review

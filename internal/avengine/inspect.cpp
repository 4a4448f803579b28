#include "internal/avengine/inspect.h"

#include <algorithm>

#include "base/digest.h"
#include "base/json_record.h"
#include "base/text.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/pe.h"
#include "internal/avengine/rules.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

VELTRANE_JSON(Finding, path, ruleId, name, level, score, sha256, md5, size, reason, cloudVerdict, cloudRisk,
              cloudName, cloudQueued, (quarantineRefusal, ",omitempty"))

namespace {

constexpr std::string_view kPEHeuristicID = "pe-heuristic";
constexpr std::string_view kPEHeuristicName = "PE 静态特征异常";
// A packaged runtime looks like a packer to the PE heuristics; its rule hits still count.
constexpr std::string_view kRuntimeMarkers[] = {"go build id", "pyinstaller", "electron"};
// Unless a strong feature backs it, the PE evidence alone stays suspicious.
constexpr int kWeakPECap = 55;
constexpr int kPENamesAt = 30;

struct fileHashes {
  std::string sha256, md5;
  bool whole = false;
};

// Up to kHeadBytes from the start into head (replaced). The read starts at the size the caller
// knows and grows when the file turns out longer.
Status readHead(platform::fs::File& f, int64_t size, std::string& head) {
  head.clear();
  size_t want = static_cast<size_t>(std::clamp<int64_t>(size + 1, 4096, kHeadBytes));
  for (;;) {
    size_t have = head.size();
    head.resize(want);
    auto n = f.Read(head.data() + have, want - have);
    if (!n) return Fail(n.error());
    head.resize(have + *n);
    if (head.size() < want || want == static_cast<size_t>(kHeadBytes)) return Ok();
    want = std::min<size_t>(want * 4, kHeadBytes);
  }
}

// One pass: the head already read feeds both digests, then the rest of the file does. Read errors
// end the pass; the digests cover what was read.
fileHashes hashFile(platform::fs::File& f, const std::string& head, int64_t size) {
  fileHashes h;
  if (size > kWholeHashLimit) {
    h.sha256 = SHA256Hex(head);
    return h;
  }
  Digest sha = Digest::SHA256(), md5 = Digest::MD5();
  sha.Update(head);
  md5.Update(head);
  if (static_cast<int64_t>(head.size()) == kHeadBytes) {
    thread_local std::string buf;
    buf.resize(256 << 10);
    for (;;) {
      auto n = f.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      sha.Update(chunk);
      md5.Update(chunk);
    }
  }
  h.sha256 = sha.HexFinal();
  h.md5 = md5.HexFinal();
  h.whole = true;
  return h;
}

Finding hashFinding(std::string_view path, int64_t size, const fileHashes& h, const hashLookupResult& hit) {
  Finding f{.path = std::string(path), .ruleId = "sigdb-hash", .name = hit.Name, .sha256 = h.sha256, .md5 = h.md5,
            .size = size};
  if (hit.Source != "own") {
    f.level = "malware";
    f.score = 100;
    f.reason = "本地引导特征库（哈希）命中";
    return f;
  }
  std::string conf = normalizeConfidence(hit.Confidence);
  if (hit.BootHit) conf = "high";
  f.reason = fmt::format("自有特征库（哈希，{}）命中", conf);
  if (hit.BootHit) f.reason += "，且引导库同步确认";
  f.score = conf == "low" ? 40 : conf == "medium" ? 55 : 100;
  f.level = levelOf(f.score);
  return f;
}

bool hasRuntimeMarker(std::string_view text) {
  return std::any_of(std::begin(kRuntimeMarkers), std::end(kRuntimeMarkers),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::optional<Finding> judge(std::string_view path, int64_t size, InspectFor who) {
  if (Allowed(path)) return std::nullopt;
  auto file = platform::fs::OpenRegularNoFollow(path);
  if (!file) return std::nullopt;
  // Kept per thread: a scan inspects file after file, and buffers of this size would otherwise
  // each be mapped, faulted in and unmapped again, which serialises the pool on the address space.
  thread_local std::string head, text;
  if (!readHead(*file, size, head) || head.empty()) return std::nullopt;

  fileHashes h = hashFile(*file, head, size);
  file->Close();
  if (auto hit = lookupHashDetail(h.md5, h.sha256, size, who == InspectFor::kScan)) {
    return hashFinding(path, size, h, *hit);
  }

  text::ToLowerValidUTF8(head, text);
  ruleMatch m = matchRules(text, h.sha256, h.whole);
  if (head.starts_with("MZ")) {
    peResult pe = analyzePE(path);
    if (pe.ok && !inSystemDir(path) && !hasRuntimeMarker(text)) {
      peScore ps = score(pe.info);
      if (ps.points >= 1) {
        m.score += ps.points;
        m.reasons.insert(m.reasons.end(), ps.reasons.begin(), ps.reasons.end());
      }
      if (m.best.empty() && ps.points >= kPENamesAt) {
        m.bestID = kPEHeuristicID;
        m.best = kPEHeuristicName;
      }
      bool peOnly = m.bestID == kPEHeuristicID;
      if (peOnly && !Strong(pe.info) && m.score > kWeakPECap) m.score = kWeakPECap;
      if (peOnly && pe.info.Embedded && m.score < kMalwareScore) return std::nullopt;
    }
  }
  if (m.best.empty()) return std::nullopt;
  std::string level = levelOf(m.score);
  if (level.empty()) return std::nullopt;
  if (level == "suspicious" && isPSModuleScript(path) && iexOnlySignal(text)) return std::nullopt;
  return Finding{.path = std::string(path),
                 .ruleId = m.bestID,
                 .name = m.best,
                 .level = level,
                 .score = m.score,
                 .sha256 = h.sha256,
                 .md5 = h.md5,
                 .size = size,
                 .reason = text::Join(m.reasons, "；")};
}

}  // namespace

std::optional<Finding> inspect(std::string_view path, int64_t size, InspectFor who) {
  try {
    return judge(path, size, who);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace veltrane::av::engine

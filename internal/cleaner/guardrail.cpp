#include "internal/cleaner/guardrail.h"

#include <algorithm>
#include <mutex>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/place.h"

namespace veltrane::cleaner {

VELTRANE_JSON(Verdict, id, label, category, verdict, reason)

namespace {

struct Protected {
  std::vector<std::string> text;   // as built from the environment
  std::vector<std::string> canon;  // the canonical forms of the absolute ones
};

Mutex protectedMu;
std::optional<Protected> protectedList GUARDED_BY(protectedMu);

// The places a clean never enters, as the machine's judge names them (platform/place): one list
// for the review's clamp and the removal alike.
std::vector<std::string> buildProtected() {
  return platform::place::Zones::Read().Inside(platform::place::Purpose::kClean);
}

const Protected& protectedLocked() REQUIRES(protectedMu) {
  if (!protectedList) {
    Protected p;
    p.text = buildProtected();
    for (const std::string& e : p.text) {
      if (auto c = canonicalPath(e)) p.canon.push_back(std::move(*c));
    }
    protectedList = std::move(p);
  }
  return *protectedList;
}

}  // namespace

std::string norm(std::string_view p) { return text::ToLower(winpath::Clean(p)); }

std::optional<std::string> canonicalPath(std::string_view p) {
  // A relative path (an unset variable, say) would land in the working folder.
  if (!winpath::IsAbs(p) || winpath::VolumeName(p).empty()) return std::nullopt;
  auto c = platform::fs::Canonical(p);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// A mutex rather than std::once_flag so that tests can rebuild the list for a new machine; the
// list is never changed once built, so the reference handed out stays valid in production.
const std::vector<std::string>& protectedPrefixes() {
  MutexLock lk(protectedMu);
  return protectedLocked().text;
}

void resetProtectedForTest() {
  MutexLock lk(protectedMu);
  protectedList.reset();
}

const std::vector<std::string>& protectedCanonical() {
  MutexLock lk(protectedMu);
  return protectedLocked().canon;
}

bool isProtectedPath(std::string_view p) {
  auto c = canonicalPath(p);
  if (!c) return true;
  const auto& list = protectedCanonical();
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return winpath::IsUnder(*c, e); });
}

std::vector<std::string> protectedBelow(std::string_view canonRoot) {
  std::vector<std::string> out;
  for (const std::string& e : protectedCanonical()) {
    if (winpath::IsUnder(e, canonRoot) && !winpath::EqualFold(e, canonRoot)) out.push_back(e);
  }
  return out;
}

Verdict clampVerdict(const Candidate& c, Verdict v) {
  if (c.source == "discovered" && isProtectedPath(c.path)) {
    v.verdict = "protect";
    if (v.reason.empty()) v.reason = "位于受保护的个人或系统目录，本地护栏禁止清理";
    return v;
  }
  if (c.item && c.item->level == "caution" && v.verdict == "safe") v.verdict = "caution";
  return v;
}

}  // namespace veltrane::cleaner

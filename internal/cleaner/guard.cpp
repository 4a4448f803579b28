/*
 * Decides which paths a clean must leave alone and tightens review verdicts to match. clampVerdict
 * asks isProtectedPath about discovered folders only; that compares the normalised path with each
 * entry of one process-wide list. The list is built under a mutex by the first caller and reused
 * until the test reset drops it.
 */
#include "internal/cleaner/guard.h"

#include <mutex>

#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/machine.h"

namespace veltrane::cleaner {

VELTRANE_JSON(Verdict, id, label, category, verdict, reason)

namespace {

std::mutex protectedMu;
std::optional<std::vector<std::string>> protectedList;

std::vector<std::string> buildProtected() {
  std::vector<std::string> out;
  std::string profile = platform::Getenv("USERPROFILE");
  for (const char* d : {"Documents", "Desktop", "Downloads", "Pictures", "Videos", "Music", "Favorites", "Contacts",
                        "Links", "Saved Games", "Searches", "OneDrive"}) {
    out.push_back(winpath::Join(profile, d));
  }
  out.push_back(platform::Getenv("WINDIR"));
  out.push_back(platform::Getenv("ProgramFiles"));
  out.push_back(platform::Getenv("ProgramFiles(x86)"));
  std::string local = platform::Getenv("LOCALAPPDATA");
  for (const char* d : {R"(Microsoft\Windows)", "Packages", R"(Microsoft\Edge\User Data)", R"(Google\Chrome\User Data)"}) {
    out.push_back(winpath::Join(local, d));
  }
  // Two chat folders on each of the 24 drive letters C to Z give 48 entries, whether or not the
  // drive exists.
  for (char l = 'C'; l <= 'Z'; ++l) {
    std::string root = std::string(1, l) + ":\\";
    out.push_back(winpath::Join(root, "Tencent Files"));
    out.push_back(winpath::Join(root, "WeChat Files"));
  }
  return out;
}

}  // namespace

std::string norm(std::string_view p) { return text::ToLower(winpath::Clean(p)); }

// A mutex rather than std::once_flag so that tests can rebuild the list for a new machine; the
// list is never changed once built, so the reference handed out stays valid in production.
const std::vector<std::string>& protectedPrefixes() {
  std::lock_guard lk(protectedMu);
  if (!protectedList) protectedList = buildProtected();
  return *protectedList;
}

void resetProtectedForTest() {
  std::lock_guard lk(protectedMu);
  protectedList.reset();
}

bool isProtectedPath(std::string_view p) {
  std::string n = norm(p);
  for (const std::string& e : protectedPrefixes()) {
    // The list keeps its original spelling, so both sides are normalised here before comparing.
    std::string ne = norm(e);
    if (n == ne) return true;
    // The separator check keeps siblings out: c:\windows has 10 characters, so c:\windows\temp
    // matches with a backslash at index 10, while c:\windowsold does not.
    if (n.size() > ne.size() && n.compare(0, ne.size(), ne) == 0 && n[ne.size()] == '\\') return true;
  }
  return false;
}

Verdict clampVerdict(const Candidate& c, Verdict v) {
  if (c.source == "discovered" && isProtectedPath(c.path)) {
    v.verdict = "protect";
    if (v.reason.empty()) v.reason = "位于受保护的个人或系统目录，本地护栏禁止清理";
    return v;
  }
  // This only ever tightens: "keep" and "protect" pass through unchanged.
  if (c.item && c.item->level == "caution" && v.verdict == "safe") v.verdict = "caution";
  return v;
}

}  // namespace veltrane::cleaner

/*
 * Checks the guardrail through its public functions on the fixture's simulated machine. The tests
 * first look at the protected list and its caching, then at which paths fall under it, and finally
 * at how clampVerdict combines that answer with a candidate's source and catalogue level. The list
 * is built on first use, so a test that changes the environment must do so before asking for it.
 */
#include "internal/cleaner/guardrail.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/winpath.h"

#include "internal/cleaner/cleaner_fixture_test.h"

namespace veltrane::cleaner {
namespace {

using GuardrailTest = CleanerTest;

TEST_F(GuardrailTest, TheListIsTheJudgesPlacesACleanNeverEnters) {
  const auto& list = protectedPrefixes();
  for (const char* want : {R"(C:\Users\u\Documents)", R"(C:\Users\u\OneDrive)", R"(C:\Windows)", R"(C:\Program Files (x86))",
                           R"(C:\Users\u\AppData\Local\Microsoft\Windows)", R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)",
                           R"(C:\Tencent Files)", R"(C:\WeChat Files)", R"(C:\ProgramData)"}) {
    EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want;
  }
  // Built once: a later change of the environment is not seen.
  size_t n = list.size();
  // Moving the profile would change the entries of a list built anew; the cached one must keep its
  // size.
  m.SetEnv("USERPROFILE", R"(D:\elsewhere)");
  EXPECT_EQ(protectedPrefixes().size(), n);
}

TEST_F(GuardrailTest, IsProtectedPath) {
  // The true cases vary case, slashes, trailing separators and dot-dot steps, which canonicalising
  // has to level out. DocumentsOld shares its first characters with Documents but is another
  // folder, so a bare prefix comparison would fail here.
  struct {
    const char* path;
    bool prot;
  } cases[] = {
      {"c:/users/u//documents/x", true},
      {R"(C:\Users\u\Documents)", true},
      {R"(C:\USERS\U\DOCUMENTS\)", true},
      {R"(C:\Users\u\Documents\..\Documents\a)", true},
      {R"(C:\Users\u\DocumentsOld)", false},
      {R"(C:\Users\u)", false},  // the profile itself, an ancestor, is not
      {R"(C:\Users\u\AppData\Local\Packages\App\LocalCache)", true},
      {R"(C:\Users\u\AppData\Local\Microsoft\Windows\INetCache)", true},
      {R"(C:\Users\u\AppData\Local\Microsoft\Edge\User Data\Default\Cache)", true},
      {R"(C:\Users\u\AppData\Local\SomeCache)", false},
      {R"(D:\WeChat Files\wxid\FileStorage)", true},
      {R"(C:\Windows\Temp)", true},
      {R"(C:\Program Files (x86)\X\logs)", true},
  };
  for (auto c : cases) EXPECT_EQ(isProtectedPath(c.path), c.prot) << c.path;
}

TEST_F(GuardrailTest, AnEmptyVariableProtectsNoAbsolutePath) {
  // With no profile, joining "Documents" to it could yield a relative or root-level entry; neither
  // may end up protecting C:\Documents.
  m.SetEnv("USERPROFILE", "");
  for (const std::string& p : protectedPrefixes()) EXPECT_TRUE(winpath::IsAbs(p)) << p;
  EXPECT_FALSE(isProtectedPath(R"(C:\Documents)"));
}

TEST_F(GuardrailTest, ClampVerdict) {
  Item caution;
  caution.level = "caution";
  Item safe;
  safe.level = "safe";
  Candidate inDocs{.id = "disc-1", .path = R"(C:\Users\u\Documents\cache)", .source = "discovered"};
  Candidate plain{.id = "disc-2", .path = R"(C:\Users\u\AppData\Local\SomeCache)", .source = "discovered"};
  // A catalogue item is never clamped to protect for its paths.
  Candidate catSafe{.id = "cand-1", .path = R"(C:\Windows\Temp)", .source = "whitelist", .item = safe};
  Candidate catCaution{.id = "cand-9", .path = R"(C:\Windows\Logs)", .source = "whitelist", .item = caution};
  const std::string guardReason = "位于受保护的个人或系统目录，本地护栏禁止清理";
  // A protected folder overrides even "keep", but the fixed reason fills in only when the model
  // gave none. For catalogue items only the pair of level "caution" and verdict "safe" changes.
  struct {
    const Candidate* c;
    std::string verdict, reason;
    std::string wantVerdict, wantReason;
  } cases[] = {
      {&inDocs, "safe", "", "protect", guardReason},
      {&inDocs, "keep", "model", "protect", "model"},
      {&plain, "safe", "r", "safe", "r"},
      {&catSafe, "safe", "r", "safe", "r"},
      {&catSafe, "keep", "r", "keep", "r"},
      {&catCaution, "safe", "r", "caution", "r"},
      {&catCaution, "protect", "r", "protect", "r"},
  };
  for (auto& c : cases) {
    Verdict v = clampVerdict(*c.c, Verdict{c.c->id, "l", "cache", c.verdict, c.reason});
    EXPECT_EQ(v.verdict, c.wantVerdict) << c.c->id << " " << c.verdict;
    EXPECT_EQ(v.reason, c.wantReason) << c.c->id << " " << c.verdict;
    EXPECT_EQ(v.id, c.c->id);
    EXPECT_EQ(v.label, "l");
  }
}

}  // namespace
}  // namespace veltrane::cleaner

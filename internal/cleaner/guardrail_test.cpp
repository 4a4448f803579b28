#include "internal/cleaner/guardrail.h"

#include <gtest/gtest.h>

#include "internal/cleaner/cleaner_fixture_test.h"

namespace veltrane::cleaner {
namespace {

using GuardrailTest = CleanerTest;

TEST_F(GuardrailTest, ProtectedListInOrder) {
  const auto& list = protectedPrefixes();
  ASSERT_EQ(list.size(), 67u);
  EXPECT_EQ(list[0], R"(C:\Users\u\Documents)");
  EXPECT_EQ(list[11], R"(C:\Users\u\OneDrive)");
  EXPECT_EQ(list[12], R"(C:\Windows)");
  EXPECT_EQ(list[14], R"(C:\Program Files (x86))");
  EXPECT_EQ(list[15], R"(C:\Users\u\AppData\Local\Microsoft\Windows)");
  EXPECT_EQ(list[18], R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)");
  EXPECT_EQ(list[19], R"(C:\Tencent Files)");
  EXPECT_EQ(list[20], R"(C:\WeChat Files)");
  EXPECT_EQ(list[66], R"(Z:\WeChat Files)");
  // Built once: a later change of the environment is not seen.
  m.SetEnv("USERPROFILE", R"(D:\elsewhere)");
  EXPECT_EQ(protectedPrefixes()[0], R"(C:\Users\u\Documents)");
}

TEST_F(GuardrailTest, IsProtectedPath) {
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
  m.SetEnv("USERPROFILE", "");
  EXPECT_EQ(protectedPrefixes()[0], "Documents");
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

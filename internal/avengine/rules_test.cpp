/*
 * Checks the rule list, the matcher and the path helpers. Tests on the Rules fixture write a
 * rules.json to C:\eng, reload and look at the active list or at a match result. The remaining
 * tests need no loaded rules and call the helpers directly, with a fake machine where an
 * environment variable matters.
 */
#include "internal/avengine/rules.h"

#include <gmock/gmock.h>

#include "internal/avengine/test_engine.h"

namespace veltrane::av::engine {
namespace {

using ::testing::ElementsAre;

class Rules : public EngineTest {
 protected:
  // Reloads the rules with this rules.json.
  void extra(std::string_view body) {
    // The file has to be written before the reload, because the list is rebuilt by loadRules and
    // not by reading it.
    m_.Write(R"(C:\eng\rules.json)", body);
    loadRules();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The qualified name is needed: inside this class, plain Rules means the fixture and not the
    // function.
    for (const Rule& r : av::engine::Rules()) out.push_back(r.id);
    return out;
  }
};

TEST_F(Rules, BuiltinTableWithTheTestTextJoinedFromItsParts) {
  std::vector<Rule> r = av::engine::Rules();
  ASSERT_EQ(r.size(), 18u);
  EXPECT_EQ(r.front().id, "eicar");
  EXPECT_EQ(r.back().id, "fw-off");
  // Split differently from the code, so a wrong part there shows.
  std::string want = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST" + "-FILE!$H+H*";
  EXPECT_EQ(r.front().value, want);
  EXPECT_EQ(eicarText().size(), 68u);
  // Holds because the fixture's clock has not moved since the rules were loaded.
  EXPECT_EQ(SigTime(), clk_.Now());
}

TEST_F(Rules, ExtraRowsAreCheckedOneByOne) {
  extra(R"([
    {"id": "zero", "value": "x", "score": 0},
    {"id": "", "value": "x", "score": 5},
    {"id": "novalue", "value": "", "score": 5},
    {"ID": "mine", "Value": "Evil-Thing", "SCORE": 50, "name": "我的规则", "other": 1},
    {"id": "mine", "value": "evil-thing", "score": 50, "name": "我的规则"},
    {"id": "hash", "type": "sha256", "value": "ABCDEF", "score": 90, "name": "哈希规则", "level": "malware"}
  ])");
  // 18 built-in rows plus 3 of the 6 here: the zero score, the empty id and the empty value are
  // dropped.
  EXPECT_EQ(ids().size(), 21u);
  std::vector<Rule> r = av::engine::Rules();
  // Extra rows follow the built-in ones, so index 18 is the first of them; its keys in mixed case
  // were still recognised.
  EXPECT_EQ(r[18].id, "mine");
  EXPECT_EQ(r[18].type, "text");
  EXPECT_EQ(r[20].type, "sha256");

  // A rule listed twice counts twice; text patterns match in any case.
  ruleMatch m = matchRules("run evil-thing now", "", false);
  // 50 from each of the two "mine" rows; the pattern written as Evil-Thing is lower-cased for the
  // comparison.
  EXPECT_EQ(m.score, 100);
  EXPECT_THAT(m.reasons, ElementsAre("我的规则", "我的规则"));
  EXPECT_EQ(m.bestID, "mine");
  // sha256 rules only for a whole-file digest, in any letter case.
  EXPECT_EQ(matchRules("", "abcdef", true).score, 90);
  // The same digest scores nothing once hasHash is false.
  EXPECT_EQ(matchRules("", "abcdef", false).score, 0);
}

TEST_F(Rules, ABadFileLeavesTheBuiltinsOnly) {
  // A score of the wrong type, a cut array, an object instead of an array and an empty body: none
  // gives a usable row, so the count stays at 18.
  for (std::string_view body : {R"([{"id": "a", "value": "x", "score": "high"}])", "[{", R"({"id": "a"})", ""}) {
    extra(body);
    EXPECT_EQ(ids().size(), 18u) << body;
  }
  ASSERT_TRUE(platform::fs::Remove(R"(C:\eng\rules.json)"));
  loadRules();
  EXPECT_EQ(ids().size(), 18u);
}

TEST_F(Rules, FirstHitNamesTheResultAndANamelessRuleOnlyAddsPoints) {
  extra(R"([{"id": "quiet", "value": "vssadmin", "score": 7}])");
  // The wmic command comes first in the text but second in the table, which shows that the order
  // of rules decides best and reasons, not the position in the text.
  ruleMatch m = matchRules("wmic shadowcopy delete; vssadmin delete shadows", "", false);
  // 197 in all; the 7 points of the nameless rule count although it adds no reason.
  EXPECT_EQ(m.score, 95 + 95 + 7);
  EXPECT_EQ(m.best, "删除卷影副本");
  EXPECT_EQ(m.bestID, "shadow-del");
  EXPECT_EQ(m.level, "malware");
  EXPECT_THAT(m.reasons, ElementsAre("删除卷影副本", "WMIC 删卷影"));
  EXPECT_EQ(matchRules("nothing here", "", false).score, 0);
}

TEST(RiskyFile, TheExtensionStartsAfterTheLastSeparator) {
  struct {
    const char* path;
    bool risky;
  } cases[] = {
      {R"(C:\a\setup.EXE)", true},  {R"(C:\a\x.psm1)", true},    {"C:/a/b.Lnk", true},
      {R"(C:\a.exe\readme)", false}, {"C:/a.exe/readme", false}, {R"(C:\a\b.txt)", false},
      {R"(C:\a\exe)", false},        {R"(C:\a\b.exe.txt)", false}, {"", false},
  };
  // In b.exe.txt only the last extension counts, and a.exe as a folder name does not, with either
  // kind of slash.
  for (const auto& c : cases) EXPECT_EQ(riskyFile(c.path), c.risky) << c.path;
}

TEST(PowerShellModules, ModuleFolderAndIexOnly) {
  EXPECT_TRUE(isPSModuleScript(R"(C:\Program Files\WindowsPowerShell\Modules\M\m.psm1)"));
  EXPECT_TRUE(isPSModuleScript(R"(c:/users/u/documents/powershell/modules/m/m.PSD1)"));
  // The right folder is not enough without a script extension, and the next line shows the
  // reverse.
  EXPECT_FALSE(isPSModuleScript(R"(C:\Program Files\WindowsPowerShell\Modules\M\m.dll)"));
  EXPECT_FALSE(isPSModuleScript(R"(C:\Users\u\m.psm1)"));

  EXPECT_TRUE(iexOnlySignal("iex($x)"));
  EXPECT_TRUE(iexOnlySignal("invoke-expression $x"));
  EXPECT_FALSE(iexOnlySignal("write-host hi"));
  // Contains "iex(" but also a fetch marker, so the dynamic execution is no longer the only
  // signal.
  EXPECT_FALSE(iexOnlySignal("iex((new-object net.webclient).x)"));
  EXPECT_FALSE(iexOnlySignal("invoke-expression; start-bitstransfer"));
}

TEST(SystemDir, FollowsWindirAndNeedsIt) {
  testing::FakeMachine m;
  m.SetEnv("WINDIR", R"(C:\Windows)");
  EXPECT_TRUE(inSystemDir(R"(c:\WINDOWS\System32\x.exe)"));
  // Counts as inside only because the path is cleaned first, which reduces it to C:\Windows\b.exe.
  EXPECT_TRUE(inSystemDir(R"(C:\Windows\.\a\..\b.exe)"));
  EXPECT_FALSE(inSystemDir(R"(C:\WindowsApps\x.exe)"));
  EXPECT_FALSE(inSystemDir(R"(C:\Windows)"));
  m.UnsetEnv("WINDIR");
  EXPECT_FALSE(inSystemDir(R"(C:\Windows\System32\x.exe)"));
}

}  // namespace
}  // namespace veltrane::av::engine

/*
 * Runs inspect on files written to a fake machine and compares the finding's level, score, name,
 * rule and reason. The cases follow the order of the judgement: allow list, hash stores, rules, PE
 * heuristics, and then files that cannot or must not be opened. Digests are compared with what the
 * host's sha256sum and md5sum print, so the expected values do not come from the code under test.
 */
#include "internal/avengine/inspect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>

#include "base/digest.h"
#include "base/json.h"
#include "base/pe_test_image.h"
#include "base/text.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/own.h"
#include "internal/avengine/pe.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/test_engine.h"

namespace veltrane::av::engine {
namespace {

using ::testing::HasSubstr;
using pe::testimage::Build;
using pe::testimage::Layout;
using pe::testimage::Lib;

// Assembled here, never stored whole in a file of ours.
std::string eicar() {
  // 68 bytes long; the sizes passed to inspect and the padding in the 8 MiB test count on it.
  return std::string("X5O!P%@AP[4\\PZX54(") + "P^)7CC)7}$EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// The first word a host tool prints for the file: sha256sum, md5sum.
std::string hostTool(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // The tools print the digest, a space and the file name. If the command cannot be started the
  // result is empty, which matches no digest.
  return out.substr(0, out.find(' '));
}

// What check expects. An empty name, ruleId or reason is not compared, while level and score are
// compared for each expected finding; {} stands for no finding at all.
struct want {
  std::string level;  // empty: no finding
  int score = 0;
  std::string name, ruleId, reason;
};

class Inspect : public EngineTest {
 protected:
  std::optional<Finding> at(std::string_view path, std::string_view data) {
    m_.Write(path, data);
    // The size handed over is the exact length written, as inspect does not measure the file
    // again.
    return inspect(path, static_cast<int64_t>(data.size()));
  }
  void check(std::string_view path, std::string_view data, const want& w) {
    SCOPED_TRACE(std::string(path) + ": " + std::string(data.substr(0, 60)));
    auto f = at(path, data);
    if (w.level.empty()) {
      // The message is evaluated only when the expectation fails, that is when f holds a finding,
      // so reading through f is valid here.
      EXPECT_FALSE(f.has_value()) << f->ruleId << " " << f->score << " " << f->reason;
      return;
    }
    // Leaves check only, not the calling test, so a table of cases goes on with its next entry.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level, w.level);
    EXPECT_EQ(f->score, w.score);
    if (!w.name.empty()) {
      EXPECT_EQ(f->name, w.name);
    }
    if (!w.ruleId.empty()) {
      EXPECT_EQ(f->ruleId, w.ruleId);
    }
    if (!w.reason.empty()) {
      EXPECT_EQ(f->reason, w.reason);
    }
  }
};

TEST_F(Inspect, TestFileIsMalwareWithTheWholeRecord) {
  std::string data = eicar() + "\r\n";
  auto f = at(R"(C:\Users\u\Downloads\eicar.com)", data);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ruleId, "eicar");
  EXPECT_EQ(f->name, "EICAR 测试文件");
  // The level follows from the score of 100; the two bytes after the 68 of the test string do not
  // hinder the rule.
  EXPECT_EQ(f->level, "malware");
  EXPECT_EQ(f->score, 100);
  EXPECT_EQ(f->reason, "EICAR 测试文件");
  std::string host = m_.Host(R"(C:\Users\u\Downloads\eicar.com)");
  EXPECT_EQ(f->sha256, hostTool("sha256sum '" + host + "'"));
  EXPECT_EQ(f->md5, hostTool("md5sum '" + host + "'"));
  // Pins the field order of the record. The cloud fields are written even when empty, while
  // quarantineRefusal is left out because it is empty and marked omitempty.
  EXPECT_EQ(json::Encode(*f).value(),
            R"({"path":"C:\\Users\\u\\Downloads\\eicar.com","ruleId":"eicar","name":"EICAR 测试文件",)"
            R"("level":"malware","score":100,"sha256":")" + f->sha256 + R"(","md5":")" + f->md5 +
                R"(","size":70,"reason":"EICAR 测试文件","cloudVerdict":"","cloudRisk":0,"cloudName":"",)"
                R"("cloudQueued":false})");
}

TEST_F(Inspect, ScriptRulesAddUpAndModuleScriptsAreSpared) {
  const std::string module = R"(C:\Program Files\WindowsPowerShell\Modules\Tool\tool.psm1)";
  const std::string elsewhere = R"(C:\Users\u\tool.psm1)";
  // Text with no signal but the two spellings of the call. Outside a module folder it scores 55
  // and is reported; as a module script it is dropped. The exemption holds only for the level
  // "suspicious": with a download added the score is 90, the level "malware", and the module
  // script is reported too.
  const std::string iexBoth = "$s = 'x'; iex($s); Invoke-Expression $s";
  struct {
    std::string path, text;
    want w;
  } cases[] = {
      {R"(C:\t\a.bat)", "vssadmin delete shadows /all\r\nwmic shadowcopy delete\r\n",
       {"malware", 190, "删除卷影副本", "shadow-del", "删除卷影副本；WMIC 删卷影"}},
      {R"(C:\t\b.ps1)", "$c.DownloadString('http://x')", {}},
      {R"(C:\t\c.ps1)", "Invoke-Expression $c.DownloadString('http://x')",
       {"suspicious", 65, "Invoke-Expression 动态执行", "ps-iex", "Invoke-Expression 动态执行；从网络拉脚本"}},
      {module, iexBoth, {}},
      {elsewhere, iexBoth, {"suspicious", 55, "Invoke-Expression 动态执行"}},
      {module, iexBoth + "; $w.DownloadString('http://x')", {"malware", 90, "Invoke-Expression 动态执行"}},
      {R"(C:\t\empty.ps1)", "", {}},
      {R"(C:\t\plain.txt)", "hello", {}},
  };
  for (const auto& c : cases) check(c.path, c.text, c.w);
}

TEST_F(Inspect, HashHitsByStoreAndConfidence) {
  const std::string data = "x";  // one byte is judged too
  m_.Write(R"(C:\t\one)", data);
  const std::string sha = SHA256Hex("x"), md5 = "9dd4e461268c8034f5c8564e155c67a6";
  // An empty conf means no own entry, boot adds the same file's MD5 to the other store. An unknown
  // confidence such as "odd" counts as high. A low one gives 40 alone, but 100 once the boot store
  // confirms it. With the boot store alone the finding carries that store's name and reason.
  struct {
    std::string conf;
    bool boot;
    want w;
  } cases[] = {
      {"low", false, {"suspicious", 40, "Own.Sig", "sigdb-hash", "自有特征库（哈希，low）命中"}},
      {"medium", false, {"suspicious", 55, "", "", "自有特征库（哈希，medium）命中"}},
      {"odd", false, {"malware", 100, "", "", "自有特征库（哈希，high）命中"}},
      {"low", true, {"malware", 100, "Own.Sig", "", "自有特征库（哈希，high）命中，且引导库同步确认"}},
      {"", true, {"malware", 100, "Boot.Sig", "sigdb-hash", "本地引导特征库（哈希）命中"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf + (c.boot ? " boot" : ""));
    // Both store files go before the engine starts again, so that no signature of the previous
    // case reaches this one.
    for (const char* f : {R"(C:\eng\own_hashes.tsv)", R"(C:\eng\hashes.tsv)"}) (void)platform::fs::Remove(f);
    resetEngine();
    startEngine();
    if (!c.conf.empty()) {
      // Size 1 is the length of the file; lookupOwn passes over an entry whose nonzero size
      // differs from the file's.
      ASSERT_TRUE(AddOwnSignature("", sha, 1, "Own.Sig", {"manual", c.conf}));
    }
    if (c.boot) {
      // Written after the engine was started, hence the explicit load.
      m_.Write(R"(C:\eng\hashes.tsv)", "m\t" + md5 + "\t1\tBoot.Sig\t\n");
      loadHashDB();
    }
    check(R"(C:\t\one)", data, c.w);
  }
}

TEST_F(Inspect, AllowedFilesGiveNothingWhateverTheyHold) {
  std::string data = eicar();
  m_.Write(R"(D:\Work\a\b.com)", data);
  m_.Write(R"(D:\Workshop\x.com)", data);
  // Size 0 matches a file of any length. Both files hold these bytes, so only the allow list can
  // make their results differ.
  ASSERT_TRUE(AddOwnSignature("", SHA256Hex(data), 0, "Own.Sig"));
  ASSERT_TRUE(AllowAdd(R"(D:\Work)", ""));
  // The allowed folder covers what lies below it, in any letter case. D:\Workshop merely begins
  // with the same letters and stays subject to judgement.
  EXPECT_FALSE(inspect(R"(d:\work\a\b.com)", 68).has_value());
  auto f = inspect(R"(D:\Workshop\x.com)", 68);
  ASSERT_TRUE(f.has_value());
  // The test string would also hit the "eicar" rule, but the hash stores are asked before the
  // rules.
  EXPECT_EQ(f->ruleId, "sigdb-hash");
}

TEST_F(Inspect, WholeFileDigestsUpToEightMebibytes) {
  const int64_t limit = kWholeHashLimit;
  // 68 bytes plus 8388540 of padding make exactly 8388608. The test string comes first so that it
  // lies in the head, the only part the rules see.
  std::string atLimit = eicar() + std::string(size_t(limit) - 68, 'A');
  m_.Write(R"(C:\t\big)", atLimit);
  std::string host = m_.Host(R"(C:\t\big)");
  std::string sha = hostTool("sha256sum '" + host + "'");
  std::string md5 = hostTool("md5sum '" + host + "'");
  // Stops here if the host tool gave nothing; otherwise the rule below would be built from an
  // empty digest.
  ASSERT_EQ(sha.size(), 64u);
  // The rule holds the digest in upper case, so its hit shows that letter case does not matter.
  std::string upper = text::ToUpper(sha);
  m_.Write(R"(C:\eng\rules.json)", R"([{"id": "h", "name": "整文件哈希", "type": "sha256", "value": ")" + upper +
                                       R"(", "score": 5}])");
  loadRules();

  auto f = inspect(R"(C:\t\big)", limit);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->sha256, sha);
  EXPECT_EQ(f->md5, md5);
  // 100 for the test string plus 5 for the hash rule: the sum is not cut off at 100.
  EXPECT_EQ(f->score, 105);
  EXPECT_EQ(f->reason, "EICAR 测试文件；整文件哈希");

  // One byte more: the head's digest, no MD5, and the sha256 rule cannot hit.
  m_.Write(R"(C:\t\bigger)", atLimit + "A");
  host = m_.Host(R"(C:\t\bigger)");
  f = inspect(R"(C:\t\bigger)", limit + 1);
  ASSERT_TRUE(f.has_value());
  // 1048576 is kHeadBytes, the part that is hashed above the limit.
  EXPECT_EQ(f->sha256, hostTool("head -c 1048576 '" + host + "' | sha256sum"));
  EXPECT_EQ(f->md5, "");
  EXPECT_EQ(f->score, 100);
}

// PE images whose heuristic points are fixed by their features.
constexpr uint32_t kCodeFlags = 0x60000020, kRWX = 0xE0000020;

// Builds an image from the given sections. The tail goes into a last section of its own, which
// carries text for the rules and runtime markers without adding points: h.exe with a tail scores
// 45 just as b.exe does without one.
std::string image(std::vector<pe::testimage::Sec> secs, std::vector<Lib> libs = {}, uint32_t cert = 0,
                  std::string tail = "") {
  Layout l;
  l.sections = std::move(secs);
  l.imports = std::move(libs);
  l.certificateSize = cert;
  if (!tail.empty()) l.sections.push_back({".rdata", tail, 0x40000040});
  return Build(l);
}

TEST_F(Inspect, PEHeuristicsAloneAndWithRules) {
  const Lib one{"kernel32.dll", {"ExitProcess"}};
  const Lib winexec{"kernel32.dll", {"WinExec"}};
  const Lib triad{"kernel32.dll", {"WriteProcessMemory", "VirtualAllocEx", "CreateRemoteThread"}};
  // The writable code section gives 20 + 15 = 35, enough for the heuristic's name but for no
  // level; a single import adds 10 and reaches 45. c.exe has 70 points but no strong feature, so
  // it is cut to 55, while d.exe keeps its 85. A signed image with PE evidence alone is dropped
  // below kMalwareScore, strong or not: 50 and 75 vanish, 100 stays. The rule hit in i.exe and
  // j.exe is worth 95; i.exe adds its 20 PE points, j.exe adds none because of its runtime marker.
  struct {
    const char* what;
    std::string path, img;
    int points;  // what score() gives the image, checked first
    want w;
  } cases[] = {
      {"writable exec only", R"(C:\t\a.exe)", image({{".text", "x", kRWX}}, {}), 35, {}},
      {"reaches suspicious", R"(C:\t\b.exe)", image({{".text", "x", kRWX}}, {one}), 45,
       {"suspicious", 45, "PE 静态特征异常", "pe-heuristic", "存在可写可执行节(+20)；入口点位于可写节(+15)；无签名且导入表极少(+10)"}},
      {"weak evidence capped", R"(C:\t\c.exe)", image({{".text", "x", kRWX}, {".adata", "x", kCodeFlags}}, {winexec}), 70,
       {"suspicious", 55, "PE 静态特征异常", "pe-heuristic"}},
      {"packer is strong", R"(C:\t\d.exe)", image({{"UPX0", "x", kRWX}, {".adata", "x", kCodeFlags}}, {one}), 85,
       {"malware", 85, "PE 静态特征异常", "pe-heuristic"}},
      {"signed, weak", R"(C:\t\e.exe)", image({{".text", "x", kRWX}, {".adata", "x", kCodeFlags}}, {}, 64), 50, {}},
      {"signed, strong below 80", R"(C:\t\f.exe)", image({{"UPX0", "x", kRWX}, {".adata", "x", kCodeFlags}}, {}, 64), 75,
       {}},
      {"signed, strong", R"(C:\t\k.exe)", image({{"UPX0", "x", kRWX}, {".adata", "x", kCodeFlags}}, {triad}, 64), 100,
       {"malware", 100, "PE 静态特征异常", "pe-heuristic"}},
      {"in the Windows folder", R"(C:\Windows\g.exe)", image({{".text", "x", kRWX}}, {one}), 45, {}},
      {"packaged runtime", R"(C:\t\h.exe)", image({{".text", "x", kRWX}}, {one}, 0, "PyInstaller bootloader"), 45,
       {}},
      {"rule plus points", R"(C:\t\i.exe)", image({{".text", "x", kCodeFlags}, {".data", "x", kRWX}}, {}, 0,
                                                  "vssadmin delete shadows"),
       20, {"malware", 115, "删除卷影副本", "shadow-del", "删除卷影副本；存在可写可执行节(+20)"}},
      {"runtime keeps rule hits", R"(C:\t\j.exe)", image({{".text", "x", kRWX}}, {one}, 0,
                                                         "electron: vssadmin delete shadows"),
       45, {"malware", 95, "删除卷影副本", "shadow-del", "删除卷影副本"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_.Write(c.path, c.img);
    peResult pe = analyzePE(c.path);
    ASSERT_TRUE(pe.ok);
    // Checks the raw points apart from the verdict, so a failure tells whether the scoring or the
    // judgement built on it has changed.
    ASSERT_EQ(score(pe.info).points, c.points);
    check(c.path, c.img, c.w);
  }
}

// The same image in the same place gives nothing while WINDIR is set, as its PE points are then
// not counted. Without the variable the full 45 stand.
TEST_F(Inspect, WithoutWindirNothingCountsAsSystem) {
  m_.UnsetEnv("WINDIR");
  std::string img = image({{".text", "x", kRWX}}, {Lib{"kernel32.dll", {"ExitProcess"}}});
  check(R"(C:\Windows\g.exe)", img, {"suspicious", 45, "", "pe-heuristic"});
}

TEST_F(Inspect, UnreadableOrMissingGivesNothing) {
  // This text is a malware hit when it can be read, so an empty result comes from the failed open.
  m_.Write(R"(C:\t\locked.bat)", "vssadmin delete shadows");
  platform::fs::FaultScope faults(R"(C:\t\locked.bat)", platform::fs::Fault::kAccessDenied);
  EXPECT_FALSE(inspect(R"(C:\t\locked.bat)", 23).has_value());
  EXPECT_FALSE(inspect(R"(C:\t\missing.bat)", 23).has_value());
  // A directory is no regular file and is refused on opening.
  EXPECT_FALSE(inspect(R"(C:\t)", 0).has_value());
}

TEST_F(Inspect, OnlyRegularFilesAreOpenedAndNeverThroughALink) {
  // What a scan listed as a file may be a FIFO or a link by the time it is inspected: neither
  // blocks nor reads a device without end.
  m_.Write(R"(C:\t\real.bat)", "vssadmin delete shadows");
  ASSERT_EQ(::mkfifo(m_.Host(R"(C:\t\fifo.bat)").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", m_.Host(R"(C:\t\zero.bat)").c_str()), 0);
  ASSERT_EQ(::symlink(m_.Host(R"(C:\t\real.bat)").c_str(), m_.Host(R"(C:\t\link.bat)").c_str()), 0);
  // The size is only the caller's claim; the refusal has to come from opening the path.
  for (std::string_view p : {R"(C:\t\fifo.bat)", R"(C:\t\zero.bat)", R"(C:\t\link.bat)"})
    EXPECT_FALSE(inspect(p, 1 << 20).has_value()) << p;
  // The counterpart: the target of link.bat is a hit when opened directly, so it was the link that
  // was refused, not the content.
  EXPECT_TRUE(inspect(R"(C:\t\real.bat)", 23).has_value());
}

}  // namespace
}  // namespace veltrane::av::engine

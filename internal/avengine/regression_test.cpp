/*
 * Runs the regression self-test in an engine on a fake machine, checking what a start writes, how
 * manifests are parsed, how rows are judged and what lands in result.json. The fixture has already
 * started the engine when a test body begins, so samples, manifest and marker exist; a test then
 * changes those files and calls restart or RunRegression. Run and parse errors are compared by
 * their full text.
 */
#include "internal/avengine/regression.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/test_engine.h"

namespace veltrane::av::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kRegressionManifest = R"(C:\eng\regression\manifest.tsv)";
constexpr std::string_view kMarker = R"(C:\eng\regression\manifest.default)";
constexpr std::string_view kResult = R"(C:\eng\regression\result.json)";
constexpr std::string_view kSamples = R"(C:\eng\regression\samples)";

std::string sample(std::string_view name) { return std::string(kSamples) + "\\" + std::string(name); }

class Regression : public EngineTest {
 protected:
  // What a later start does.
  void restart() {
    // The files on the fake disk survive the reset, so the start that follows meets what the test
    // left there.
    resetEngine();
    startEngine();
  }
  Error runError() {
    auto r = RunRegression();
    EXPECT_FALSE(r);
    return r ? Error() : r.error();
  }
};

// Written out in full and not taken from the code under test, so a change to the old default shows
// up: manifests without a marker are recognised by these exact bytes.
std::string twoRows() {
  return "malware\tstatic-malware-pattern.txt\t静态勒索前置关键词\nclean\tclean-sample.txt\t干净文本\n";
}

TEST_F(Regression, FreshDirectoryGetsSamplesAndAPassingManifest) {
  EXPECT_EQ(read(kRegressionManifest), read(kMarker));
  EXPECT_EQ(read(kRegressionManifest), defaultManifestBody());
  EXPECT_TRUE(read(kRegressionManifest).starts_with(twoRows()));
  // 63 bytes for the first row and 36 for the second; each Chinese character takes 3 in UTF-8.
  EXPECT_EQ(twoRows().size(), 99u);
  for (const char* f : {"static-malware-pattern.txt", "clean-sample.txt", "clean-normal-script.ps1"}) {
    EXPECT_TRUE(platform::fs::Exists(sample(f))) << f;
  }
  EXPECT_EQ(read(sample("clean-sample.txt")), "这是一份干净回归样本，用于检查误报。\n普通文本，不含可执行代码。\n");

  RegressionSummaryInfo s = RegressionSummary();
  // 3 disk rows and 11 built-in ones. Of the 14, one disk and seven built-in rows expect malware,
  // which makes 8; two and four expect clean, which makes 6.
  EXPECT_EQ(s.manifestCount, 14);
  EXPECT_EQ(s.diskCount, 3);
  EXPECT_EQ(s.virtualCount, 11);
  EXPECT_EQ(s.manifestError, "");
  EXPECT_FALSE(s.lastResult);

  auto r = RunRegression();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ranAt, clk_.Now());
  EXPECT_EQ(r->total, 14);
  EXPECT_EQ(r->disk, 3);
  EXPECT_EQ(r->virtual_, 11);
  EXPECT_EQ(r->expectedMalware, 8);
  EXPECT_EQ(r->expectedClean, 6);
  EXPECT_EQ(r->detectedMalware, 8);
  EXPECT_EQ(r->suspiciousHits, 0);
  EXPECT_EQ(r->falseNegatives, 0);
  EXPECT_EQ(r->falsePositives, 0);
  EXPECT_EQ(r->cleanWarnings, 0);
  EXPECT_TRUE(r->pass);
  for (const RegressionItem& it : r->entries) EXPECT_EQ(it.actual, it.expected) << it.path;
  EXPECT_EQ(r->entries[0].path, "static-malware-pattern.txt");
  EXPECT_EQ(r->entries[3].path, "virtual:eicar-test.txt");
  EXPECT_TRUE(r->entries[3].virtual_);
  EXPECT_EQ(r->entries[3].note, "EICAR 标准反病毒测试串（只在内存里拼）");

  EXPECT_EQ(read(kResult), *json::EncodeIndent(*r));
  EXPECT_THAT(read(kResult), HasSubstr("\"virtual\": true"));
  auto last = RegressionSummary().lastResult;
  ASSERT_TRUE(last);
  EXPECT_EQ(*json::Encode(*last), *json::Encode(*r));
}

TEST_F(Regression, TheEicarTextStaysInMemory) {
  ASSERT_TRUE(RunRegression());
  const std::string eicar = eicarText();
  auto samples = virtualSamples();
  ASSERT_EQ(samples.size(), 11u);
  EXPECT_EQ(samples[0].Content, eicar);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(m_.Host(R"(C:\eng)"))) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body.find(eicar), std::string::npos) << e.path();
  }
  // Manifest, marker, result and three samples make six; without this the loop would also pass on
  // an empty folder.
  EXPECT_GE(files, 6u);
}

TEST_F(Regression, BuiltInSamplesMeetTheirRules) {
  // Rule scores alone, fetched with the same arguments as in judgeVirtual. The lowest malware
  // sample has 85; ps-module.txt has 30, which the fresh run still reports as clean. Rows are
  // matched by position, so a new sample needs its row at the same place.
  struct {
    const char* name;
    int score;
  } want[] = {{"eicar-test.txt", 100},   {"ransom-shadow.txt", 175}, {"ransom-wmic.txt", 95},
              {"ransom-backup.txt", 85}, {"defender-off.txt", 85},   {"firewall-off.txt", 85},
              {"ps-delivery.txt", 105},  {"plain-text.txt", 0},      {"build-info.txt", 0},
              {"ps-module.txt", 30},     {"urls.txt", 0}};
  auto samples = virtualSamples();
  ASSERT_EQ(samples.size(), std::size(want));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].Name, want[i].name);
    EXPECT_EQ(matchRules(text::ToLower(samples[i].Content), "", false).score, want[i].score) << want[i].name;
    if (samples[i].Name != "eicar-test.txt") {
      EXPECT_TRUE(samples[i].Content.ends_with("\n"));
    }
  }
}

TEST_F(Regression, ManifestEditsSurviveAndOursAreRefreshed) {
  // An edited manifest is never overwritten.
  const std::string edited = twoRows() + "clean\tvirtual:urls.txt\t\n";
  m_.Write(kRegressionManifest, edited);
  restart();
  EXPECT_EQ(read(kRegressionManifest), edited);
  restart();
  EXPECT_EQ(read(kRegressionManifest), edited);

  // Without the marker, the old two-row default counts as ours; anything else as the user's.
  ASSERT_TRUE(platform::fs::Remove(kMarker));
  // The text is neither the current default nor the two rows, so the start writes nothing, not
  // even a marker.
  restart();
  EXPECT_EQ(read(kRegressionManifest), edited);
  EXPECT_EQ(read(kMarker), "<missing>");
  m_.Write(kRegressionManifest, twoRows());
  restart();
  EXPECT_EQ(read(kRegressionManifest), defaultManifestBody());
  EXPECT_EQ(read(kMarker), defaultManifestBody());

  // A manifest equal to an older default we wrote is brought up to date.
  m_.Write(kRegressionManifest, twoRows());
  // Marker and manifest agree on an older text: unchanged since it was written, hence replaced.
  m_.Write(kMarker, twoRows());
  restart();
  EXPECT_EQ(read(kRegressionManifest), defaultManifestBody());

  // A start cut short after the manifest: the marker is written at the next start.
  m_.Write(kMarker, twoRows());
  restart();
  EXPECT_EQ(read(kMarker), defaultManifestBody());
}

TEST_F(Regression, MissingSamplesComeBackChangedOnesStay) {
  ASSERT_TRUE(platform::fs::Remove(sample("clean-sample.txt")));
  m_.Write(sample("static-malware-pattern.txt"), "mine\n");
  restart();
  EXPECT_EQ(read(sample("clean-sample.txt")), "这是一份干净回归样本，用于检查误报。\n普通文本，不含可执行代码。\n");
  EXPECT_EQ(read(sample("static-malware-pattern.txt")), "mine\n");
}

TEST_F(Regression, TheScriptRowOnlyWithItsFile) {
  ASSERT_TRUE(platform::fs::Remove(sample("clean-normal-script.ps1")));
  // With the file gone and its path denied, the sample cannot be written back. The default must
  // then leave out its row, since a row without a file fails the run.
  platform::fs::FaultScope faults(sample("clean-normal-script.ps1"), platform::fs::Fault::kAccessDenied);
  EXPECT_FALSE(writeDefaultDiskSamples());
  EXPECT_THAT(defaultManifestBody(), ::testing::Not(HasSubstr("clean-normal-script.ps1")));
}

TEST_F(Regression, AnUnreadableManifestIsNotReplaced) {
  m_.Write(kRegressionManifest, "clean\tvirtual:urls.txt\n");
  // Access denied is not the same as missing: were it treated so, the start would write the
  // default over the user's row.
  platform::fs::FaultScope faults(kRegressionManifest, platform::fs::Fault::kAccessDenied);
  EXPECT_FALSE(EnsureDefaultRegression());
  faults.Clear();
  EXPECT_EQ(read(kRegressionManifest), "clean\tvirtual:urls.txt\n");
}

TEST_F(Regression, ManifestLines) {
  // Columns are trimmed, the verdict is lowercased, a fourth column is ignored and a line with one
  // column is skipped. Disk paths are cleaned before they are checked: a\..\f.txt becomes f.txt
  // and is allowed, a\..\..\x becomes ..\x and is refused. Virtual names stay as written. The line
  // limit is inclusive: "clean" and its tab take 6 bytes, so a path of kManifestMaxLine - 6 just
  // fits, and one of kManifestMaxLine is 6 over.
  struct {
    std::string body;
    std::vector<std::string> rows;  // expected|path|note
    std::string error;
  } cases[] = {
      {"MALWARE \t virtual:eicar-test.txt \t 注 \textra\n", {"malware|virtual:eicar-test.txt|注"}, ""},
      {"# comment\n\n   \nclean\nclean\tx.txt\r\n", {"clean|x.txt|"}, ""},
      {"clean\ta\\..\\f.txt\nclean\ta/./b//c.txt\n", {"clean|f.txt|", "clean|a\\b\\c.txt|"}, ""},
      {"clean\tvirtual:a\\..\\b\n", {"clean|virtual:a\\..\\b|"}, ""},
      {"clean\tx\nmaybe\ty\n", {}, "回归清单期望值非法：maybe"},
      {"clean\tx\nclean\t..\\x\n", {}, "回归样本路径必须是 samples 下的相对路径：..\\x"},
      {"clean\t../x\n", {}, "回归样本路径必须是 samples 下的相对路径：../x"},
      {"clean\t..\n", {}, "回归样本路径必须是 samples 下的相对路径：.."},
      {"clean\tC:\\x\n", {}, "回归样本路径必须是 samples 下的相对路径：C:\\x"},
      {"clean\tC:x\n", {}, "回归样本路径必须是 samples 下的相对路径：C:x"},
      {"clean\t\\x\n", {}, "回归样本路径必须是 samples 下的相对路径：\\x"},
      {"clean\t//host/share/x\n", {}, "回归样本路径必须是 samples 下的相对路径：//host/share/x"},
      {"clean\ta\\..\\..\\x\n", {}, "回归样本路径必须是 samples 下的相对路径：a\\..\\..\\x"},
      {"clean\ta\nclean\t" + std::string(kManifestMaxLine, 'x') + "\nclean\tb\n", {"clean|a|"},
       "读回归清单失败：第 2 行超过 1 MiB"},
      {"clean\t" + std::string(kManifestMaxLine - 6, 'x') + "\n", {"clean|" + std::string(kManifestMaxLine - 6, 'x') + "|"},
       ""},
  };
  for (const auto& c : cases) {
    manifestRows m = parseRegressionManifest(c.body);
    std::vector<std::string> got;
    for (const auto& r : m.rows) got.push_back(r.expected + "|" + r.path + "|" + r.note);
    // Bodies can be over 1 MiB, so a failure prints just the first 40 bytes.
    std::string_view shown = std::string_view(c.body).substr(0, 40);
    EXPECT_EQ(got, c.rows) << shown;
    EXPECT_EQ(m.error ? m.error->text() : "", c.error) << shown;
  }
}

TEST_F(Regression, ALongLineShowsInTheSummaryAndStopsTheRun) {
  // One byte over the limit. The summary keeps the row before it, while the run refuses the
  // manifest and writes nothing.
  m_.Write(kRegressionManifest, "clean\tvirtual:urls.txt\n" + std::string(kManifestMaxLine + 1, 'x') + "\n");
  RegressionSummaryInfo s = RegressionSummary();
  EXPECT_EQ(s.manifestCount, 1);
  EXPECT_EQ(s.virtualCount, 1);
  EXPECT_EQ(s.manifestError, "读回归清单失败：第 2 行超过 1 MiB");
  EXPECT_EQ(runError().text(), "读回归清单失败：第 2 行超过 1 MiB");
  EXPECT_EQ(read(kResult), "<missing>");
}

TEST_F(Regression, FailedRunsLeaveThePreviousResult) {
  ASSERT_TRUE(RunRegression());
  const std::string before = read(kResult);
  // A result rewritten by mistake would carry the later ranAt and so differ from before.
  clk_.Advance(std::chrono::hours(1));
  // The first manifest has a good row before the bad one, so a run that fails halfway is covered
  // too. "." cleans to the samples folder itself, and a folder is no sample.
  struct {
    std::string manifest;
    std::string error;
  } cases[] = {
      {"clean\tvirtual:urls.txt\nmalware\tvirtual:nope\n", "清单引用了不存在的内存样本：virtual:nope"},
      {"malware\tvirtual:\n", "清单引用了不存在的内存样本：virtual:"},
      {"clean\tgone.txt\n", "回归样本不存在：gone.txt"},
      {"clean\t.\n", "回归样本不存在：."},
  };
  for (const auto& c : cases) {
    m_.Write(kRegressionManifest, c.manifest);
    EXPECT_EQ(runError().text(), c.error);
    EXPECT_EQ(read(kResult), before);
  }
  ASSERT_TRUE(platform::fs::Remove(kRegressionManifest));
  EXPECT_EQ(runError().text(), "回归清单不存在：av/regression/manifest.tsv");
  EXPECT_EQ(RegressionSummary().manifestError, "回归清单不存在：av/regression/manifest.tsv");
  EXPECT_EQ(read(kResult), before);

  m_.Write(kResult, "{not json");
  EXPECT_FALSE(LoadRegressionResult());
}

TEST_F(Regression, OverlappingRunsEachLeaveAWholeResult) {
  std::vector<std::thread> runs;
  // All four write the same file; the result must decode whole whichever finishes last, and a
  // leftover .tmp would mean a write that never reached its rename.
  for (int i = 0; i < 4; ++i) runs.emplace_back([] { EXPECT_TRUE(RunRegression()); });
  for (auto& t : runs) t.join();
  auto last = LoadRegressionResult();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->total, 14);
  EXPECT_FALSE(platform::fs::Exists(std::string(kResult) + ".tmp"));
}

TEST_F(Regression, SuspiciousIsAMissForMalwareAndAWarningForClean) {
  // 45 points: suspicious through the full inspection.
  m_.Write(sample("enc.txt"), "powershell -EncodedCommand AAAA\n");
  // The same verdict, two outcomes: for a malware row suspicious is a miss and fails the run, for
  // a clean row it is a warning and the run passes.
  struct {
    const char* expected;
    int64_t misses, warnings;
    bool pass;
  } cases[] = {{"malware", 1, 0, false}, {"clean", 0, 1, true}};
  for (const auto& c : cases) {
    m_.Write(kRegressionManifest, std::string(c.expected) + "\tenc.txt\n");
    auto r = RunRegression();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->entries[0].actual, "suspicious");
    EXPECT_TRUE(r->entries[0].hit);
    EXPECT_FALSE(r->entries[0].malware);
    EXPECT_EQ(r->suspiciousHits, 1);
    EXPECT_EQ(r->falseNegatives, c.misses);
    EXPECT_EQ(r->cleanWarnings, c.warnings);
    EXPECT_EQ(r->falsePositives, 0);
    EXPECT_EQ(r->pass, c.pass);
  }
  m_.Write(kRegressionManifest, "clean\tstatic-malware-pattern.txt\n");
  auto r = RunRegression();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->falsePositives, 1);
  EXPECT_FALSE(r->pass);
}

TEST_F(Regression, DiskSamplesAreNeverReachedThroughALink) {
  m_.Write(R"(C:\outside\evil.txt)", "vssadmin delete shadows /all /quiet\n");
  m_.Mkdir(R"(C:\outside\dir)");
  m_.Write(R"(C:\outside\dir\x.txt)", "x\n");
  ASSERT_EQ(::symlink(m_.Host(R"(C:\outside\evil.txt)").c_str(), m_.Host(sample("link.txt")).c_str()), 0);
  ASSERT_EQ(::symlink(m_.Host(R"(C:\outside\dir)").c_str(), m_.Host(sample("sub")).c_str()), 0);
  // Opening a FIFO for reading blocks until a writer appears, so the file type must be checked
  // before any content is read.
  ASSERT_EQ(::mkfifo(m_.Host(sample("fifo.txt")).c_str(), 0644), 0);
  // link.txt and fifo.txt are stopped by the file type Lstat gives. sub\x.txt is a plain file
  // behind a linked folder, passes that check, and is stopped when its resolved path falls outside
  // samples.
  struct {
    const char* manifest;
    const char* error;
  } cases[] = {
      {"malware\tlink.txt\n", "回归样本不是普通文件（链接不跟随）：link.txt"},
      {"clean\tfifo.txt\n", "回归样本不是普通文件（链接不跟随）：fifo.txt"},
      {"clean\tsub\\x.txt\n", "回归样本路径必须是 samples 下的相对路径：sub\\x.txt"},
  };
  for (const auto& c : cases) {
    m_.Write(kRegressionManifest, c.manifest);
    EXPECT_EQ(runError().text(), c.error);
  }
  // A real folder inside samples is fine.
  m_.Write(sample(R"(own\a.txt)"), "普通\n");
  // Cleaning works on the text alone: own\x does not exist, and the path still becomes own\a.txt.
  m_.Write(kRegressionManifest, "clean\town/x/../a.txt\n");
  auto r = RunRegression();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->entries[0].path, R"(own\a.txt)");
  EXPECT_TRUE(r->pass);
}

}  // namespace
}  // namespace veltrane::av::engine

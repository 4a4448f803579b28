/*
 * Checks which flagged files reach the report endpoint and what an item holds, running the real
 * reporting code on a fake machine, clock and HTTP backend. A test writes files, calls
 * reportSamplePath or reportFinding, then reads through Items() what the backend received. Sending
 * happens in the background and the set of reported paths outlives a call, so the fixture resets
 * that state before a test. Items() accumulates over a test: a count of 2 after a count of 1 means
 * one new report.
 */
#include "internal/avprotect/sample.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"
#include "internal/ti/ti.h"
#include "testing/fake_backend.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"

namespace veltrane::av::protect {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kReport = "/api/v1/sample/report";

// The table pins the path rules: case is ignored, a trailing backslash on SystemRoot is tolerated,
// and the folder must match as a whole component, so System32Evil does not pass as System32. With
// SystemRoot unset, C:\Windows is assumed.
TEST(SystemHostExe, OnlyTheNamedHostsInTheSystemFoldersThemselves) {
  testing::FakeMachine m;
  struct Case {
    std::string systemRoot;  // "" : unset
    std::string path;
    bool host;
  } cases[] = {
      {R"(C:\Windows)", R"(C:\Windows\System32\powershell.exe)", true},
      {R"(C:\Windows)", R"(c:\windows\system32\WindowsPowerShell\v1.0\PowerShell.EXE)", true},
      {R"(C:\Windows)", R"(C:\Windows\SysWOW64\cmd.exe)", true},
      {R"(C:\Windows)", R"(C:\Windows\cmd.exe)", false},
      {R"(C:\Windows)", R"(C:\Windows\System32Evil\cmd.exe)", false},
      {R"(C:\Windows)", R"(C:\Windows\System32\notepad.exe)", false},
      {R"(C:\Windows)", R"(C:\Users\u\Downloads\powershell.exe)", false},
      {R"(D:\Win\)", R"(d:\win\system32\mshta.exe)", true},
      {R"(D:\Win)", R"(C:\Windows\System32\mshta.exe)", false},
      {"", R"(c:\windows\SysWOW64\cmd.exe)", true},
      {"", R"(C:\WINDOWS\system32\explorer.exe)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemRoot + " " + c.path);
    // All cases share one machine, so the variable must be cleared explicitly: left at D:\Win from
    // the case before, it would make the first unset case fail.
    if (c.systemRoot.empty())
      m.UnsetEnv("SystemRoot");
    else
      m.SetEnv("SystemRoot", c.systemRoot);
    EXPECT_EQ(isSystemHostExe(c.path), c.host);
  }
  EXPECT_EQ(systemHostExe.size(), 10u);
}

// A fake machine with a login token, the fake clock and the fake device backend taking reports.
class SampleTest : public ::testing::Test {
 protected:
  SampleTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    useClock_.emplace(clk);
    http::SetTestCA(be.CAFile());
    guardapi::SetBase(be.URL());
    guardapi::detail::Reset();
    ti::detail::Reset();
    detail::ResetSampleReports();
    EXPECT_TRUE(secure::SaveToken("tok-1"));
    be.Answer(kReport, 200, R"({"code":0,"data":{"accepted":1}})");
  }
  // The body runs before the members are destroyed, so the client is reset while the backend,
  // clock and machine it was using still exist.
  ~SampleTest() override {
    ti::detail::Reset();
    guardapi::detail::Reset();
    guardapi::SetBase("");
    http::SetTestCA("");
  }
  // The items of every report request, once the background reports are done.
  std::vector<nlohmann::json> Items() {
    // Without this wait a test expecting no items could pass merely because the report had not
    // been sent yet.
    ti::detail::WaitIdle();
    std::vector<nlohmann::json> out;
    for (auto& r : be.RequestsTo(kReport)) {
      auto body = nlohmann::json::parse(r.body);
      for (auto& it : body.at("items")) out.push_back(it);
    }
    return out;
  }
  void WriteSize(std::string_view path, size_t n) { m.Write(path, std::string(n, 'x')); }

  testing::FakeMachine m;
  clock::FakeClock clk{Time::FromUnix(1700000000)};
  // Declared after clk so that it is destroyed first, while the clock it was built from is still
  // alive.
  std::optional<clock::ScopedClock> useClock_;
  testing::FakeBackend be;
};

TEST_F(SampleTest, OnePathIsReportedOnceAnHourWithoutItsFolder) {
  m.Write(R"(C:\Users\u\Downloads\Bad.exe)", "MZ evil");
  reportSamplePath(R"( C:\Users\u\Downloads\.\Bad.exe )", "malware");
  ASSERT_EQ(Items().size(), 1u);
  nlohmann::json it = Items()[0];
  EXPECT_EQ(it["file_name"], "Bad.exe");
  EXPECT_EQ(it["file_size"], 7);
  EXPECT_EQ(it["sha1"], "");
  EXPECT_EQ(it["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(it["md5"].get<std::string>().size(), 32u);

  // The backend would drop the repeat; the hour rule keeps it from being hashed at all.
  m.Write(R"(C:\Users\u\Downloads\Bad.exe)", "MZ evil v2");
  // One second short of sampleReportTTL. The next second makes the age exactly 3600, which is
  // enough to report again; it also shows that the suppressed call did not restart the hour.
  clk.Advance(3599s);
  reportSamplePath(R"(c:\users\u\downloads\bad.exe)", "malware");
  EXPECT_EQ(Items().size(), 1u);
  clk.Advance(1s);
  reportSamplePath(R"(C:\Users\u\Downloads\Bad.exe)", "malware");
  EXPECT_EQ(Items().size(), 2u);
}

TEST_F(SampleTest, HostsInTheSystemFolderAndOtherLevelsAreNotReported) {
  m.SetEnv("SystemRoot", R"(C:\Windows)");
  m.Write(R"(C:\Windows\System32\powershell.exe)", "MZ ps");
  m.Write(R"(C:\Users\u\Downloads\powershell.exe)", "MZ ps");
  m.Write(R"(C:\Users\u\Downloads\x.exe)", "MZ x");
  reportSamplePath(R"(C:\Windows\System32\powershell.exe)", "malware");
  reportSamplePath(R"(C:\Users\u\Downloads\x.exe)", "Malware");
  reportSamplePath(R"(C:\Users\u\Downloads\x.exe)", "suspicious");
  reportSamplePath("  ", "malware");
  EXPECT_THAT(Items(), IsEmpty());
  // The same name and bytes outside the system folder do go out, so the empty result above comes
  // from the filters and not from a dead reporting path.
  reportSamplePath(R"(C:\Users\u\Downloads\powershell.exe)", "malware");
  ASSERT_EQ(Items().size(), 1u);
  EXPECT_EQ(Items()[0]["file_name"], "powershell.exe");
}

TEST_F(SampleTest, OnlyRegularFilesUpTo8MiBAreHashedAndTheDigestsMatchTheHostTools) {
  WriteSize(R"(C:\s\empty.exe)", 0);
  // One byte over the limit of 8 * 1024 * 1024 = 8388608; max.exe below sits exactly on it and is
  // accepted.
  WriteSize(R"(C:\s\big.exe)", 8388609);
  m.Mkdir(R"(C:\s\dir.exe)");
  ASSERT_EQ(::mkfifo(m.Host(R"(C:\s\fifo.exe)").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", m.Host(R"(C:\s\zero.exe)").c_str()), 0);
  for (std::string_view p : {R"(C:\s\empty.exe)", R"(C:\s\big.exe)", R"(C:\s\dir.exe)", R"(C:\s\fifo.exe)",
                             R"(C:\s\zero.exe)", R"(C:\s\missing.exe)"})
    reportSamplePath(p, "malware");
  EXPECT_THAT(Items(), IsEmpty());

  auto big = fullFileHashes(R"(C:\s\big.exe)");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "文件超过 8388608 字节，只做头部哈希，不上报");
  // Neither blocks on the FIFO nor reads the device without end.
  EXPECT_FALSE(fullFileHashes(R"(C:\s\fifo.exe)"));
  EXPECT_FALSE(fullFileHashes(R"(C:\s\zero.exe)"));
  EXPECT_FALSE(fullFileHashes(R"(C:\s\dir.exe)"));

  WriteSize(R"(C:\s\max.exe)", 8388608);
  reportSamplePath(R"(C:\s\max.exe)", "malware");
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  std::string host = m.Host(R"(C:\s\max.exe)");
  // The host tools print the digest followed by the file name, so the first 64 or 32 hex
  // characters are the digest.
  EXPECT_EQ(items[0]["sha256"], testing::HostOutput("sha256sum '" + host + "'").substr(0, 64));
  EXPECT_EQ(items[0]["md5"], testing::HostOutput("md5sum '" + host + "'").substr(0, 32));
  EXPECT_EQ(items[0]["file_size"], 8388608);
}

TEST_F(SampleTest, FindingsNeedMalwareBothHashesAndReporting) {
  engine::Finding f;
  f.path = R"(C:\Users\u\Desktop\trojan.exe)";
  f.level = "malware";
  f.sha256 = std::string(64, 'a');
  f.md5 = "";
  f.size = 12;
  reportFinding(&f);
  reportFinding(nullptr);
  // Copied so that each finding fails for a single reason: f lacks its MD5, while sus has both
  // hashes but the wrong level.
  engine::Finding sus = f;
  sus.md5 = std::string(32, 'b');
  sus.level = "suspicious";
  reportFinding(&sus);
  EXPECT_THAT(Items(), IsEmpty());

  f.md5 = std::string(32, 'b');
  // Without a login token reporting is off. The clock does not move before the retry below, so a
  // refused finding must not use up the path's hour.
  ASSERT_TRUE(secure::ClearToken());
  reportFinding(&f);
  EXPECT_THAT(Items(), IsEmpty());
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  reportFinding(&f);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  // Compares the whole object, so an extra field such as the folder would fail. No such file was
  // written: hashes and size come from the finding itself.
  EXPECT_EQ(items[0], (nlohmann::json{{"sha256", f.sha256}, {"md5", f.md5}, {"sha1", ""},
                                      {"file_name", "trojan.exe"}, {"file_size", 12}}));
}

}  // namespace
}  // namespace veltrane::av::protect

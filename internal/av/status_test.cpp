/*
 * Exercises the summary against a full engine on a fake machine and clock: the exact JSON of a
 * fresh installation, the fallback from memory to scan history, and the counts and driver texts
 * after changes. The fixture has already run Init, so a test that changes files read at start
 * resets and starts again.
 */
#include "internal/av/status.h"

#include <gtest/gtest.h>

#include "internal/av/test_engine.h"
#include "internal/avengine/own.h"
#include "internal/avengine/scan.h"
#include "internal/avprotect/driver.h"
#include "testing/fake_filter.h"

namespace veltrane::av {
namespace {

using namespace std::chrono_literals;

class StatusTest : public FullEngineTest {};

TEST_F(StatusTest, AFreshInstallation) {
  Summary s = EngineStatus();
  auto body = json::Encode(s);
  ASSERT_TRUE(body);
  // Compared as text, which pins the field order too. The cut before shadow leaves its start time
  // to the check below.
  EXPECT_EQ(body->substr(0, body->find(R"(,"shadow")")),
            R"({"engine":"Qarvel查杀引擎","version":"1.0.0","rules":18,"realtime":false,)"
            R"("lastScan":"0001-01-01T00:00:00Z","lastResult":"还没扫描过","quarantine":0,)"
            R"("signature":"2024-05-01 12:00","hashCount":0,"ownCount":0,"ownFiles":0,"dbVersion":"",)"
            R"("hashTime":"0001-01-01T00:00:00Z","allowCount":0,"driver":"offline","bootstrapMode":"combined")");
  EXPECT_TRUE(s.shadow.startedAt.IsZero());
}

TEST_F(StatusTest, TheLastScanComesFromHistoryUntilThisProcessScans) {
  Time old = Time::Date(2024, 4, 30, 8, 0, 0, 0, Time::Zone::kLocal);
  engine::appendScanHistory(
      engine::ScanRecord{Time::Date(2024, 4, 29, 8, 0, 0, 0, Time::Zone::kLocal), "quick", "", 1, 0, 0, "旧的", 1});
  engine::appendScanHistory(engine::ScanRecord{old, "quick", "", 5, 0, 0, "未发现威胁", 2});
  // Acts as a restart: the last scan in memory is emptied while the history file stays.
  ResetForTest();
  Init();
  Summary s = EngineStatus();
  EXPECT_EQ(s.lastScan, old);
  EXPECT_EQ(s.lastResult, "未发现威胁");
  Time now = clk_.Now();
  engine::setLastScan(now, "发现 1 个威胁");
  s = EngineStatus();
  EXPECT_EQ(s.lastScan, now);
  EXPECT_EQ(s.lastResult, "发现 1 个威胁");
}

TEST_F(StatusTest, ExtraRulesOwnSignaturesAndTheDriver) {
  m_.Write(R"(C:\eng\rules.json)",
           R"([{"id":"a","value":"x1","score":10},{"id":"b","value":"x2","score":50},{"id":"","value":"x","score":9}])");
  ResetForTest();
  // From 12:00:00 this gives 12:01:30, shown as 12:01 because the format drops seconds.
  clk_.Advance(90s);
  Init();
  clk_.Advance(1h);
  ASSERT_TRUE(engine::AddOwnSignature(std::string(32, 'a'), std::string(64, 'b'), 10, "Own.Both"));
  Summary s = EngineStatus();
  // The 18 of a fresh installation plus a and b; the entry with an empty id is not counted.
  EXPECT_EQ(s.rules, 20);
  EXPECT_EQ(s.signature, "2024-05-01 12:01");  // when the rules were loaded, not now
  // One file with two hashes counts twice here and once in ownFiles.
  EXPECT_EQ(s.ownCount, 2);
  EXPECT_EQ(s.ownFiles, 1);

  m_.Write(std::string(protect::kDriverFile), "sys");
  EXPECT_EQ(EngineStatus().driver, "驱动已安装未连接");
  testing::FakeFilter f;
  protect::StartDriver();
  ASSERT_TRUE(f.WaitServing(1));
  EXPECT_EQ(EngineStatus().driver, "已连接（内核实时拦截）");
  protect::resetDriverForTest();
}

}  // namespace
}  // namespace veltrane::av

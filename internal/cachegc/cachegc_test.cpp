/*
 * Runs the cache sweep against a fake machine whose data directory is C:\h and checks which files
 * go, what the report counts and what the log says. Tests plant files of a chosen age with put,
 * sweep, then look at the file system, the Report and the captured log. One fixed instant links
 * the parts: file times are set back from it and the fake clock starts at it, so ages are exact.
 * The last test runs the background loop and moves it on by advancing that clock.
 */
#include "internal/cachegc/cachegc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/winpath.h"
#include "internal/downloads/downloads.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::cachegc {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

constexpr std::string_view kHome = R"(C:\h)";

// Declaration order matters: fc is initialised from now, and useClock_ comes after fc so that the
// override ends before the clock it refers to is destroyed.
struct Sweeper : ::testing::Test {
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", kHome);
    useClock_.emplace(fc);
    log::CaptureForTest(&logged);
  }
  void TearDown() override {
    // Capture ends here because logged is a member and dies with the fixture.
    log::CaptureForTest(nullptr);
  }
  // A file under the data directory, last written age ago by the real clock.
  std::string put(std::string_view rel, std::chrono::system_clock::duration age, size_t size = 10) {
    std::string p = winpath::Join(kHome, winpath::FromSlash(rel));
    m.Write(p, std::string(size, 'x'));
    m.SetMtime(p, now - age);
    return p;
  }
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  testing::FakeMachine m;
  clock::FakeClock fc{Time::FromSys(now)};
  std::optional<clock::ScopedClock> useClock_;
  std::string logged;
};

TEST_F(Sweeper, WhatGoesAndWhatStays) {
  struct Row {
    std::string rel;
    std::chrono::system_clock::duration age;
    bool gone;
  };
  // Ages sit on both sides of the age limit: 6 days stays, 8 days goes. A one-minute-old .part
  // goes from updates but not from downloads, and a file in the winget-verify subfolder stays at
  // 30 days without counting as skipped.
  std::vector<Row> rows = {
      {"updates/new.part", 1min, true},  // the updater's partial download that nobody reports
      {"downloads/new.part", 1min, false},
      {"downloads/old.part", 8 * 24h, true},
      {"updates/upper.PART", 1min, false},  // not ".part": by age only
      {"updates/OLD.PART", 8 * 24h, true},
      {"updates/fresh.exe", 6 * 24h, false},
      {"downloads/running-setup.exe", 30 * 24h, false},  // a store task installs it
      {"downloads/winget-verify/old.exe", 30 * 24h, false},
      {"WebView2/EBWebView/Default/Cookies", 30 * 24h, false},
      {"WebView2/EBWebView/Default/Local Storage/leveldb/000003.log", 30 * 24h, false},
      {"WebView2/EBWebView/Default/Cache/Cache_Data/fresh", 1h, false},
  };
  // Rows come from the sweeper's own folder list, so a folder added there is tested at once; the
  // count in the log line below then has to change too.
  for (std::string_view dir : wvCacheRelDirs) rows.push_back({"WebView2/EBWebView/" + std::string(dir) + "/a/old", 8 * 24h, true});
  for (auto& r : rows) put(r.rel, r.age);
  // Held until the test ends, so the sweep meets the file while it is in use.
  downloads::Hold running(R"(C:\h\downloads\running-setup.exe)");

  Report rep = sweepOnce();
  for (auto& r : rows) EXPECT_EQ(!fs::Exists(winpath::Join(kHome, winpath::FromSlash(r.rel))), r.gone) << r.rel;
  // Files go but their folders stay, even when emptied.
  for (std::string_view dir : wvCacheRelDirs)
    EXPECT_TRUE(fs::IsDir(winpath::Join(kHome, "WebView2", "EBWebView", winpath::FromSlash(dir), "a"))) << dir;
  auto want = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.gone; });
  EXPECT_EQ(rep.files, want);
  EXPECT_EQ(rep.freedBytes, want * 10);
  EXPECT_EQ(rep.skippedActive, 1);
  // 17 is the 3 doomed rows above plus one for each of the 14 browser cache folders. At 10 bytes
  // each that is 170 bytes, which prints as 0.0 MB.
  EXPECT_NE(logged.find("[cachegc] 清扫回收 0.0 MB，删除 17 个文件，跳过活动 1 个\n"), std::string::npos) << logged;
}

TEST_F(Sweeper, LogLineOnlyWhenSomethingWent) {
  put("downloads/setup.exe", 30 * 24h, 524288);
  downloads::Hold running(R"(C:\h\downloads\setup.exe)");
  Report rep = sweepOnce();
  EXPECT_EQ(rep.skippedActive, 1);
  EXPECT_EQ(rep.files, 0);
  EXPECT_EQ(logged, "");  // spared files alone write nothing

  put("updates/a.part", 1min, 524288);
  put("downloads/old.msi", 8 * 24h, 524288);
  put("WebView2/EBWebView/GrShaderCache/data_1", 8 * 24h, 524288);
  rep = sweepOnce();
  // Three files of 524288 bytes make 1572864, which is 1.5 MB at 1048576 bytes per MB. The held
  // installer is still there and is counted as skipped again.
  EXPECT_EQ(rep.freedBytes, 1572864);
  ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  // Compared by its ending, since text stands before the tag in the captured line.
  EXPECT_TRUE(logged.ends_with(" [cachegc] 清扫回收 1.5 MB，删除 3 个文件，跳过活动 1 个\n")) << logged;

  // Missing folders give nothing and fail nothing.
  ASSERT_TRUE(fs::RemoveAll(kHome));
  rep = Sweep();
  EXPECT_EQ(rep.files + rep.freedBytes + rep.skippedActive, 0);
  EXPECT_EQ(SweepWebView2(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(Sweeper, BrowserCacheAloneBeforeTheWindow) {
  put("WebView2/EBWebView/Default/Code Cache/js/old", 8 * 24h, 100);
  put("WebView2/EBWebView/Default/Code Cache/js/new", 1h, 100);
  put("updates/old.exe", 30 * 24h, 100);
  // The pair is bytes freed, then files deleted. The old file in updates stays, as this call
  // covers the browser folders alone, and nothing is logged even though a file went.
  EXPECT_EQ(SweepWebView2(), (std::pair<int64_t, int64_t>{100, 1}));
  EXPECT_TRUE(fs::Exists(R"(C:\h\WebView2\EBWebView\Default\Code Cache\js\new)"));
  EXPECT_TRUE(fs::Exists(R"(C:\h\updates\old.exe)"));
  EXPECT_EQ(logged, "");
}

// The user's own folders behind a link where a swept folder was (a junction to keep downloads off
// C:), and behind one inside a browser cache folder: nothing of theirs goes, nor the link.
TEST_F(Sweeper, NothingBehindALinkIsSwept) {
  m.Write(R"(C:\Users\u\Documents\thesis.docx)", "t");
  m.Write(R"(C:\Users\u\Downloads\tax-2025.pdf)", "p");
  // Ten days is past the age limit, so these files would go if a sweep followed the links.
  for (auto p : {R"(C:\Users\u\Documents\thesis.docx)", R"(C:\Users\u\Downloads\tax-2025.pdf)"}) m.SetMtime(p, now - 10 * 24h);
  // Nothing has been put under the data directory yet, so it must be made before links can be
  // placed in it.
  ASSERT_TRUE(fs::MkdirAll(kHome));
  ASSERT_TRUE(fs::MakeJunction(R"(C:\h\updates)", R"(C:\Users\u\Documents)"));
  ASSERT_TRUE(fs::MakeJunction(R"(C:\h\downloads)", R"(C:\Users\u\Downloads)"));
  // Written before the junction below, which needs Cache_Data to exist. It is also the one file
  // the sweep may delete, which shows that the folder around the link was really swept.
  put("WebView2/EBWebView/Default/Cache/Cache_Data/old", 8 * 24h);
  ASSERT_TRUE(fs::MakeJunction(R"(C:\h\WebView2\EBWebView\Default\Cache\Cache_Data\data)", R"(C:\Users\u\Documents)"));
  Report rep = sweepOnce();
  EXPECT_EQ(rep.files, 1);
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\Documents\thesis.docx)"));
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\Downloads\tax-2025.pdf)"));
  // Lstat looks at the link itself rather than its target. A link that is gone falls back to a
  // default Info instead of reading an empty result.
  EXPECT_TRUE(fs::Lstat(R"(C:\h\updates)").value_or(fs::Info{}).IsLink());
  EXPECT_TRUE(fs::Lstat(R"(C:\h\WebView2\EBWebView\Default\Cache\Cache_Data\data)").value_or(fs::Info{}).IsLink());
}

// A file of the first sweep, one of the second: the first after 60 s, the next 12 h later.
TEST_F(Sweeper, LoopAfterAMinuteThenTwiceADay) {
  std::string first = put("updates/one.exe", 30 * 24h);
  auto loop = task::Spawn("cachegc-test", runLoop);
  // The loop must be asleep before the clock moves; otherwise it would count its first wait from
  // the advanced time and the 60 s would not add up.
  ASSERT_TRUE(fc.WaitForSleepers(1, 10s));
  fc.Advance(59s);
  EXPECT_TRUE(fs::Exists(first));
  fc.Advance(1s);
  ASSERT_TRUE(fc.WaitForSleepers(1, 10s));  // swept, and waiting for the next tick
  EXPECT_FALSE(fs::Exists(first));

  std::string second = put("downloads/two.exe", 30 * 24h);
  // One second short of the interval nothing may go; the next second completes it.
  fc.Advance(sweepInterval - 1s);
  EXPECT_TRUE(fs::Exists(second));
  fc.Advance(1s);
  ASSERT_TRUE(fc.WaitForSleepers(1, 10s));
  EXPECT_FALSE(fs::Exists(second));
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace veltrane::cachegc

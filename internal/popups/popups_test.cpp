/*
 * Tests scoring, scanning, closing, settings and the watch on a fake machine, desktop and clock,
 * so no real window is touched and waits cost no time. The record of the latest scan lives in the
 * popups module for the whole process and outlasts a single test, so the tests that call Close
 * scan first to replace it. Outcomes are read from the fake desktop's list of closed windows, the
 * fake files and the fake clock.
 */
#include "internal/popups/popups.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/fs.h"
#include "testing/fake_desktop.h"
#include "testing/fake_machine.h"

namespace veltrane::popups {
namespace {

namespace fs = platform::fs;
using testing::FakeWindow;

// Has the pop-up bit but no caption bit, the combination that earns the frameless points.
constexpr uint64_t kFrameless = platform::desktop::kStyleVisible | platform::desktop::kStylePopup;

class PopupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\data)");
    m_.SetEnv("TEMP", R"(C:\tmp)");
    m_.Mkdir(R"(C:\tmp)");
    useClock_.emplace(clk_);
    // Lets the 400 ms sleep in Close pass by moving the fake clock on instead of blocking the
    // test.
    clk_.SetAutoAdvance(true);
  }

  // Passes 0 as the foreground handle, since the score does not depend on it.
  std::optional<Item> score(FakeWindow w) { return inspect(d_.Add(std::move(w)), 0); }
  std::string log() { return fs::ReadFile(R"(C:\tmp\Veltrane.log)").value_or(""); }

  testing::FakeMachine m_;
  testing::FakeDesktop d_;
  // Fixed because the log line expected in the watch test contains this very time.
  clock::FakeClock clk_{Time::Date(2026, 12, 15, 16, 45, 3, 0, Time::Zone::kLocal)};
  // Declared after clk_, so it is destroyed first, while the clock it was given still exists.
  std::optional<clock::ScopedClock> useClock_;
};

TEST_F(PopupsTest, ScoringTable) {
  // With the two units of "推广" this makes exactly 300, the longest title accepted.
  const std::u16string pad(298, u'a');
  const std::vector<std::string> ad = {"标题含「推广」"};
  struct {
    const char* what;
    FakeWindow w;
    int64_t score;  // 0: not a candidate
    std::vector<std::string> reasons;
  } cases[] = {
      {"one title reason, the first strong word in table order", {.title = "限时免费 快来领取"}, 55, {"标题含「领取」"}},
      {"frameless and small with a weak word", {.title = "今日资讯", .width = 800, .height = 600, .style = kFrameless}, 0, {}},
      {"the same in a web control",
       {.title = "今日资讯", .cls = "Chrome_WidgetWin_1", .width = 800, .height = 600, .style = kFrameless},
       65,
       {"标题含「资讯」", "无标题栏的浮层窗口", "小尺寸弹窗", "网页控件承载（常见于资讯类推广）"}},
      {"every rule: 55 + 30 + 20 + 20 + 10",
       {.title = "  红包 ", .cls = "WebView", .owner = R"(C:\Users\u\Downloads\AD.EXE)", .width = 300, .height = 200,
        .style = kFrameless},
       135,
       {"标题含「红包」", "无标题栏的浮层窗口", "小尺寸弹窗", "网页控件承载（常见于资讯类推广）", "程序在临时/下载目录", "窗口很小"}},
      {"1200 x 900", {.title = "推广", .width = 1200, .height = 900}, 0, {}},
      {"1199 x 900", {.title = "推广", .width = 1199, .height = 900}, 55, ad},
      {"1200 x 899", {.title = "推广", .width = 1200, .height = 899}, 55, ad},
      {"a title of 300 units", {.rawTitle = u"推广" + pad}, 55, ad},
      {"a title of 301 units", {.rawTitle = u"推广" + pad + u"a"}, 0, {}},
      {"explorer.exe", {.title = "广告", .owner = R"(C:\Windows\Explorer.EXE)"}, 0, {}},
      {"the tray's class", {.title = "广告", .cls = "SHELL_TRAYWND"}, 0, {}},
      {"an owner that cannot be opened", {.title = "广告", .owner = ""}, 0, {}},
      {"hidden", {.title = "广告", .visible = false}, 0, {}},
      {"minimised", {.title = "广告", .iconic = true}, 0, {}},
      {"a style without the visible bit", {.title = "广告", .style = platform::desktop::kStylePopup}, 0, {}},
      {"a blank title", {.title = "   "}, 0, {}},
  };
  for (const auto& c : cases) {
    auto it = score(c.w);
    // A rejected window reads as 0, which cannot be confused with a real result because candidates
    // score at least 55.
    EXPECT_EQ(it ? it->score : 0, c.score) << c.what;
    if (it) EXPECT_EQ(it->reasons, c.reasons) << c.what;
  }

  // The title is trimmed and the process name lower-cased, while class and path keep their
  // original spelling for display.
  auto it = score({.title = "  红包 ", .cls = "Chrome_WidgetWin_1", .owner = R"(C:\Ad\AD.EXE)"});
  ASSERT_TRUE(it);
  EXPECT_EQ(it->title, "红包");
  EXPECT_EQ(it->Class, "Chrome_WidgetWin_1");
  EXPECT_EQ(it->process, "ad.exe");
  EXPECT_EQ(it->path, R"(C:\Ad\AD.EXE)");
  EXPECT_EQ(it->width, 600);
  EXPECT_EQ(it->height, 400);
}

TEST_F(PopupsTest, ScanSortsAndMarksTheForeground) {
  EXPECT_TRUE(Scan().empty());
  d_.Add({.title = "广告"});
  // Added second but expected first: 55 for the word and 10 for its size make 65, against 55 for
  // the other advertisement.
  auto hi = d_.Add({.title = "红包", .width = 300, .height = 200});
  d_.Add({.title = "记事本"});
  d_.SetForeground(hi);
  auto items = Scan();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].hwnd, hi);
  EXPECT_TRUE(items[0].foreground);
  EXPECT_FALSE(items[1].foreground);
}

TEST_F(PopupsTest, CloseReachesOnlyLiveCandidatesOfTheLatestScan) {
  auto ad = d_.Add({.title = "广告"});
  auto plain = d_.Add({.title = "记事本"});
  auto gone = d_.Add({.title = "红包"});
  // Called for its side effect: without the record it leaves, Close would accept no handle.
  Scan();
  d_.Remove(gone);
  Time before = clock::Now();
  // Each handle fails for its own reason: gone was listed but no longer exists, plain exists but
  // was not listed, and 0xdead was never a window.
  EXPECT_EQ(Close({gone, plain, 0xdead}), 0);
  EXPECT_EQ(clock::Now().Sub(before), std::chrono::nanoseconds(0));  // no wait without a send
  EXPECT_TRUE(d_.closed().empty());
  EXPECT_EQ(Close({ad}), 1);
  // Measured from the same start as above, so the total also shows that only the successful call
  // waited.
  EXPECT_EQ(clock::Now().Sub(before), std::chrono::milliseconds(400));
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{ad});

  // The scanned window went and another program's took its handle: not the one the user chose.
  d_.Reuse(ad, {.title = "广告", .owner = R"(C:\Program Files\Editor\editor.exe)"});
  // The handle exists and is still in the record, so the changed owner path is what refuses it.
  EXPECT_EQ(Close({ad}), 0);
  EXPECT_EQ(d_.closed().size(), 1u);
}

// Another user's window on the same display is neither listed nor closed, not even by its handle,
// nor a listed window whose handle another user's window took since.
TEST_F(PopupsTest, OnlyTheUsersOwnWindowsAreListedAndClosed) {
  auto mine = d_.Add({.title = "广告"});
  auto theirs = d_.Add({.title = "红包", .ownUser = false});
  auto taken = d_.Add({.title = "广告弹窗"});
  auto items = Scan();
  ASSERT_EQ(items.size(), 2u);
  for (const Item& it : items) EXPECT_NE(it.hwnd, theirs);
  // The new window keeps the default owner path, so the path comparison passes and only the user
  // check can refuse it.
  d_.Reuse(taken, {.title = "广告弹窗", .ownUser = false});
  EXPECT_EQ(Close({theirs, taken}), 0);
  EXPECT_TRUE(d_.closed().empty());
  // A refused handle in the list does not stop the others: mine is closed and counted alone.
  EXPECT_EQ(Close({mine, theirs}), 1);
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{mine});
}

TEST_F(PopupsTest, SettingsRoundTripAndBadFilesCountAsOff) {
  EXPECT_FALSE(LoadCfg());
  ASSERT_TRUE(SaveCfg(true));
  EXPECT_TRUE(LoadCfg());
  EXPECT_EQ(fs::ReadFile(cfgFile()).value_or(""), "{\n  \"auto\": true\n}");
  ASSERT_TRUE(fs::WriteFile(cfgFile(), "{\"auto\": tru"));
  EXPECT_FALSE(LoadCfg());
  // Valid JSON with a string where a boolean belongs also leaves the mode off, as the cut-off text
  // above does.
  ASSERT_TRUE(fs::WriteFile(cfgFile(), "{\"auto\": \"yes\"}"));
  EXPECT_FALSE(LoadCfg());
}

TEST_F(PopupsTest, WatchClosesFromEightyOnlyWhenOn) {
  // The weights move in steps of 5: 75 is the highest score below the line.
  auto eighty = d_.Add({.title = "窗口\n2026-01-01 00:00:00 popups: 伪造", .cls = "Mozilla", .owner = R"(C:\Temp\x.exe)",
                        .width = 300, .height = 200, .style = kFrameless});
  // 55 for the word and 20 for the web class; the default 600 x 400 size is too wide for the very
  // small bonus.
  auto seventyFive = d_.Add({.title = "红包", .cls = "WebView"});
  // No settings file exists yet, so this cycle must leave both windows alone; the next one meets a
  // file that does not decode.
  watchCycle();
  EXPECT_TRUE(d_.closed().empty());
  m_.Write(cfgFile(), "not json");
  watchCycle();
  EXPECT_TRUE(d_.closed().empty());

  // As at start-up: the process log is open and held, so no second handle can write it.
  auto logHost = fs::Resolve(R"(C:\tmp\Veltrane.log)");
  ASSERT_TRUE(logHost);
  ASSERT_TRUE(log::Open(*logHost));
  fs::HoldOpen(R"(C:\tmp\Veltrane.log)");
  log::Printf("before");
  ASSERT_TRUE(SaveCfg(true));
  // Checks the scores before the cycle, because afterwards the first window is closed.
  auto listed = Scan();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].score, 80);
  EXPECT_EQ(listed[1].score, 75);
  watchCycle();
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{eighty});
  EXPECT_TRUE(d_.Exists(seventyFive));
  log::Close();
  // One line after the logger's own: the title's line break cannot start a forged one.
  std::string got = log();
  ASSERT_NE(got.find(" before\n"), std::string::npos) << got;
  // Compares everything after the first line, so a second entry or an unescaped line break would
  // fail the test.
  EXPECT_EQ(got.substr(got.find('\n') + 1),
            "2026-12-15 16:45:03 popups: 自动关掉 [x.exe] 窗口\\x0a2026-01-01 00:00:00 popups: 伪造\n");
}

}  // namespace
}  // namespace veltrane::popups

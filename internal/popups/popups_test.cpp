#include "internal/popups/popups.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/time.h"
#include "platform/fs.h"
#include "testing/fake_desktop.h"
#include "testing/fake_machine.h"

namespace veltrane::popups {
namespace {

namespace fs = platform::fs;
using testing::FakeWindow;

constexpr uint64_t kFrameless = platform::desktop::kStyleVisible | platform::desktop::kStylePopup;

class PopupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\data)");
    m_.SetEnv("TEMP", R"(C:\tmp)");
    m_.Mkdir(R"(C:\tmp)");
    clock::Install(&clk_);
    clk_.SetAutoAdvance(true);
  }
  void TearDown() override { clock::Reset(); }

  std::optional<Item> score(FakeWindow w) { return inspect(d_.Add(std::move(w)), 0); }
  std::string log() { return fs::ReadFile(R"(C:\tmp\Veltrane.log)").value_or(""); }

  testing::FakeMachine m_;
  testing::FakeDesktop d_;
  clock::FakeClock clk_{Time::Date(2026, 12, 15, 16, 45, 3, 0, Time::Zone::kLocal)};
};

TEST_F(PopupsTest, ScoringFollowsTheRulesInOrder) {
  auto both = score({.title = "限时免费 快来领取"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->score, 55);
  EXPECT_EQ(both->reasons, std::vector<std::string>{"标题含「领取」"});

  EXPECT_FALSE(score({.title = "今日资讯", .width = 800, .height = 600, .style = kFrameless}));  // 45

  auto web = score({.title = "今日资讯", .cls = "Chrome_WidgetWin_1", .width = 800, .height = 600, .style = kFrameless});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->score, 65);
  EXPECT_EQ(web->reasons, (std::vector<std::string>{"标题含「资讯」", "无标题栏的浮层窗口", "小尺寸弹窗",
                                                    "网页控件承载（常见于资讯类推广）"}));
  EXPECT_EQ(web->Class, "Chrome_WidgetWin_1");
  EXPECT_EQ(web->process, "ad.exe");
  EXPECT_EQ(web->width, 800);

  // Every rule at once: 55 + 30 + 20 + 20 + 10.
  auto all = score({.title = "  红包 ", .cls = "WebView", .owner = R"(C:\Users\u\Downloads\AD.EXE)", .width = 300,
                    .height = 200, .style = kFrameless});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->score, 135);
  EXPECT_EQ(all->title, "红包");
  EXPECT_EQ(all->process, "ad.exe");
  EXPECT_EQ(all->reasons.back(), "窗口很小");
  EXPECT_EQ(all->reasons[4], "程序在临时/下载目录");
}

TEST_F(PopupsTest, WindowsOutsideTheRulesAreDropped) {
  EXPECT_FALSE(score({.title = "推广", .width = 1200, .height = 900}));
  EXPECT_TRUE(score({.title = "推广", .width = 1199, .height = 900}));
  EXPECT_TRUE(score({.title = "推广", .width = 1200, .height = 899}));

  std::u16string t300(298, u'a');
  EXPECT_TRUE(score({.rawTitle = u"推广" + t300}));
  EXPECT_FALSE(score({.rawTitle = u"推广" + t300 + u"a"}));

  EXPECT_FALSE(score({.title = "广告", .owner = R"(C:\Windows\Explorer.EXE)"}));
  EXPECT_FALSE(score({.title = "广告", .cls = "SHELL_TRAYWND"}));
  EXPECT_FALSE(score({.title = "广告", .owner = ""}));  // owner cannot be opened
  EXPECT_FALSE(score({.title = "广告", .visible = false}));
  EXPECT_FALSE(score({.title = "广告", .iconic = true}));
  EXPECT_FALSE(score({.title = "广告", .style = platform::desktop::kStylePopup}));
  EXPECT_FALSE(score({.title = "   "}));
}

TEST_F(PopupsTest, ScanSortsAndMarksTheForeground) {
  EXPECT_TRUE(Scan().empty());
  d_.Add({.title = "广告"});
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
  Scan();
  d_.Remove(gone);
  Time before = clock::Now();
  EXPECT_EQ(Close({gone, plain, 0xdead}), 0);
  EXPECT_EQ(clock::Now().Sub(before), std::chrono::nanoseconds(0));  // no wait without a send
  EXPECT_TRUE(d_.closed().empty());
  EXPECT_EQ(Close({ad}), 1);
  EXPECT_EQ(clock::Now().Sub(before), std::chrono::milliseconds(400));
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{ad});
}

TEST_F(PopupsTest, SettingsRoundTripAndBadFilesCountAsOff) {
  EXPECT_FALSE(LoadCfg());
  ASSERT_TRUE(SaveCfg(true));
  EXPECT_TRUE(LoadCfg());
  EXPECT_EQ(fs::ReadFile(cfgFile()).value_or(""), "{\n  \"auto\": true\n}");
  ASSERT_TRUE(fs::WriteFile(cfgFile(), "{\"auto\": tru"));
  EXPECT_FALSE(LoadCfg());
  ASSERT_TRUE(fs::WriteFile(cfgFile(), "{\"auto\": \"yes\"}"));
  EXPECT_FALSE(LoadCfg());
}

TEST_F(PopupsTest, WatchClosesFromEightyOnlyWhenOn) {
  // The weights move in steps of 5: 75 is the highest score below the line.
  auto eighty = d_.Add({.title = "窗口\n2026-01-01 00:00:00 popups: 伪造", .cls = "Mozilla", .owner = R"(C:\Temp\x.exe)",
                        .width = 300, .height = 200, .style = kFrameless});
  auto seventyFive = d_.Add({.title = "红包", .cls = "WebView"});
  watchCycle();
  EXPECT_TRUE(d_.closed().empty());
  m_.Write(cfgFile(), "not json");
  watchCycle();
  EXPECT_TRUE(d_.closed().empty());

  ASSERT_TRUE(SaveCfg(true));
  auto listed = Scan();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].score, 80);
  EXPECT_EQ(listed[1].score, 75);
  watchCycle();
  EXPECT_EQ(d_.closed(), std::vector<uint64_t>{eighty});
  EXPECT_TRUE(d_.Exists(seventyFive));
  // One line: the title's line break cannot start a forged one.
  EXPECT_EQ(log(), "2026-12-15 16:45:03 popups: 自动关掉 [x.exe] 窗口\\x0a2026-01-01 00:00:00 popups: 伪造\n");
}

}  // namespace
}  // namespace veltrane::popups

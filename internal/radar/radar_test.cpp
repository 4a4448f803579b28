/*
 * Runs Scan against a fake registry, file system and desktop and checks the counts, scores, texts
 * and order of the report. Run values and windows are planted before the call, and items are then
 * looked up by title or by position. The expected scores follow from the rules in Scan, so a
 * changed weight there shows up here.
 */
#include "internal/radar/radar.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/startup/startup.h"
#include "platform/exec.h"
#include "platform/registry.h"
#include "testing/fake_desktop.h"
#include "testing/fake_machine.h"

namespace veltrane::radar {
namespace {

namespace reg = platform::reg;
namespace ex = platform::exec;

class RadarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\data)");
    // Answers each command with exit code 0 and empty output, whatever was asked, so the results
    // do not hang on the tools of the host.
    hook_.Set([](const ex::Command&) -> std::optional<ex::HookReply> {
      return ex::HookReply{.out = {.exitCode = 0, .out = ""}};
    });
  }
  void runValue(std::string_view name, std::string_view command) {
    auto k = reg::OpenKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", reg::AllAccess);
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on without
    // the value.
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetStringValue(name, command));
  }
  // The pointer leads into r.items, so it holds only while the report lives unchanged. Null when
  // no item has the title.
  const Item* find(const Report& r, std::string_view title) {
    for (const Item& it : r.items) {
      if (it.title == title) return &it;
    }
    return nullptr;
  }

  testing::FakeMachine m_;
  ex::ScopedHook hook_;
  testing::FakeDesktop d_;
};

TEST_F(RadarTest, NothingToShowIsAnEmptyList) {
  Report r = Scan();
  EXPECT_TRUE(r.items.empty());
  auto body = json::Encode(r);
  ASSERT_TRUE(body);
  // Readers of the JSON get an empty array, not null or a missing field.
  EXPECT_NE(body->find("\"items\":[]"), std::string::npos) << *body;
}

TEST_F(RadarTest, StartupItemsAreScoredAndMerged) {
  m_.Write(R"(C:\Windows\ok.exe)");
  runValue("Healthy", R"(C:\Windows\ok.exe)");
  // The file does not exist, so this starts at 60; the temp folder and the script host add 30
  // each, and 120 is capped at 100.
  runValue("Bad", R"(C:\Users\u\AppData\Local\Temp\run.exe powershell -w hidden)");
  runValue("Off", R"(C:\Nowhere\gone.exe)");
  // This target is missing too. Were disabled entries not skipped first, startupOn would be 4 and
  // startupDead 3.
  ASSERT_TRUE(startup::Disable("HKCU", "Off"));
  runValue("Dead", R"(C:\Nowhere\dead.exe)");  // 60, like the pop-up below
  d_.Add({.title = "红包", .width = 800, .height = 600});  // 55
  d_.Add({.title = "资讯", .cls = "WebView", .owner = R"(C:\Temp\p.exe)", .width = 800, .height = 600,
          .style = platform::desktop::kStyleVisible | platform::desktop::kStylePopup});  // 15+30+20+20 = 85

  Report r = Scan();
  EXPECT_EQ(r.startupOn, 3);
  EXPECT_EQ(r.startupDead, 2);
  EXPECT_EQ(r.popupCount, 2);
  EXPECT_EQ(r.high, 4);  // 100, 85, 60, 55
  ASSERT_EQ(r.items.size(), 5u);

  const Item* bad = find(r, "Bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->risk, 100);
  EXPECT_EQ(bad->riskText, "高");
  EXPECT_EQ(bad->reasons, (std::vector<std::string>{"开机自动启动", "启动命令指向的程序已不存在",
                                                    "启动程序在临时/下载目录", "通过脚本宿主启动"}));
  EXPECT_EQ(bad->name, "Bad");
  EXPECT_EQ(bad->scope, "HKCU");
  const Item* ok = find(r, "Healthy");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->risk, 10);
  EXPECT_EQ(ok->riskText, "低");
  EXPECT_FALSE(find(r, "Off"));

  // Comparing pairs checks the ranking and shows that the two sources interleave by risk instead
  // of following one another.
  std::vector<std::pair<int64_t, std::string>> order;
  for (const Item& it : r.items) order.emplace_back(it.risk, it.category);
  EXPECT_EQ(order, (std::vector<std::pair<int64_t, std::string>>{
                       {100, "startup"}, {85, "popup"}, {60, "startup"}, {55, "popup"}, {10, "startup"}}));
}

TEST_F(RadarTest, EqualRiskPutsThePopUpFirst) {
  // A missing target alone gives 60, the same as the window below, so only the category can decide
  // the order.
  runValue("Dead", R"(C:\Nowhere\dead.exe)");  // 60
  // 30 + 20 + 10 = 60 without a title word.
  auto h = d_.Add({.title = "窗口", .cls = "WebView", .width = 300, .height = 200,
                   .style = platform::desktop::kStyleVisible | platform::desktop::kStylePopup});
  Report r = Scan();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].category, "popup");
  EXPECT_EQ(r.items[0].hwnd, h);
  EXPECT_EQ(r.items[0].risk, 60);
  EXPECT_EQ(r.items[1].category, "startup");
  EXPECT_EQ(r.items[1].riskText, "中");
  // Both sides of the upper limit, then the last value of the lowest band.
  EXPECT_EQ(riskText(75), "高");
  EXPECT_EQ(riskText(74), "中");
  EXPECT_EQ(riskText(49), "低");
}

}  // namespace
}  // namespace veltrane::radar

/*
 * Runs the winget routes against a fake winget whose hook supplies the output for each subcommand,
 * so parsing, caching and replies are tested together without the real program. Some requests go
 * through the route table to check methods, others straight to a handler with a query. Two parts
 * of the work go on after their reply, the homepage warm-up and the install itself, and the tests
 * wait for both before the fake goes away.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json_record.h"
#include "base/time.h"
#include "internal/paths/paths.h"
#include "internal/software/software.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "internal/winget/fake_winget_test.h"
#include "internal/winget/table_test_util.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;
using winget::testutil::FakeWinget;

TEST(WingetRoutes, SearchAndUpgrades) {
  {
    // This fake lives in its own block, so the machine without winget is gone before the working
    // one is made.
    FakeWinget f;
    // A search path without winget makes both handlers report it as unavailable, yet still with an
    // empty list.
    f.m.SetSearchPath({R"(C:\none)"});
    auto w = testutil::PostTo(handleStoreSearch, "", {{"q", "git"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"available\":false,\"error\":\"本机没有 winget，装一次 App Installer 就能用\",\"items\":[]}\n");
    auto u = testutil::PostTo(handleStoreUpgrades, "", {});
    auto v = json::Parse(u.body).value();
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["error"], "本机没有 winget，装一次 App Installer 就能用");
    EXPECT_EQ(v["items"], json::Value::array());
    EXPECT_EQ(ThroughTable("GET", "/api/store/winget/install").status, 405);
  }
  FakeWinget f;
  // The second argument is the subcommand. "list" reports Git 2.43.0 as installed while "search"
  // offers 2.44.0, which is where "installedVer" comes from; the others print nothing, so there
  // are no upgrades.
  f.Answer1([](const auto& a) -> std::optional<winget::testutil::ex::HookReply> {
    if (a[1] == "search")
      return winget::testutil::Reply(winget::testutil::Table({"Name", "Id", "Version", "Source"}, {{"Git", "Git.Git", "2.44.0", "winget"}}));
    if (a[1] == "list") return winget::testutil::Reply("Name Id Version\n---------------\nGit Git.Git 2.43.0\n");
    return winget::testutil::Reply("");
  });
  auto w = testutil::PostTo(handleStoreSearch, "", {{"q", "git"}});
  EXPECT_EQ(w.body,
            "{\"available\":true,\"items\":[{\"id\":\"Git.Git\",\"name\":\"Git\",\"version\":\"2.44.0\",\"source\":\"winget\","
            "\"installed\":true,\"installedVer\":\"2.43.0\"}]}\n");
  auto u = json::Parse(testutil::PostTo(handleStoreUpgrades, "", {{"force", "1"}}).body).value();
  EXPECT_EQ(u["available"], true);
  EXPECT_FALSE(u.contains("error"));
  EXPECT_EQ(u["items"], json::Value::array());
  std::string at = u["checkedAt"].get<std::string>();
  EXPECT_TRUE(ParseRFC3339(at)) << at;
  EXPECT_EQ(at.find('.'), std::string::npos) << at;  // whole seconds
  // The warm-up runs on after the reply; let it finish before the fake machine goes.
  EXPECT_TRUE(testing::WaitUntil([] { return platform::fs::Exists(paths::Join("winget-icons-src2.json")); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << "the warm-up never finished";
  // One search result means one "show" call from the warm-up.
  EXPECT_EQ(f.Count("show"), 1);
}

// winget cuts a long name to its column with "…"; the reply names the installed entry it was cut
// from, so the page can put the update on that row.
TEST(WingetRoutes, UpgradesWithCutNamesNameTheirRows) {
  FakeWinget f;
  // The two Fabrikam entries differ only in their final "(x64)" and "(x86)", so a cut that drops
  // the ending fits both.
  const char* keys = R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\BT]
"DisplayName"="Contoso Visual Studio Build Tools 2022 With A Very Long Product Name"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pinyin]
"DisplayName"="微软拼音输入法增强版本专业版带有一个很长很长的产品名称"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Zip64]
"DisplayName"="Fabrikam Zip Archiver Professional Edition For Everyone (x64)"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Zip86]
"DisplayName"="Fabrikam Zip Archiver Professional Edition For Everyone (x86)"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Editor]
"DisplayName"="Editor"
)reg";
  ASSERT_TRUE(platform::reg::Seed(keys));
  // The program list may be cached from an earlier test, so it is forgotten once the new registry
  // entries are in place.
  software::detail::ForgetCachedListForTest();
  std::string out;
  // The hook holds "out" by reference, so each case below changes what "upgrade" prints without a
  // new hook.
  f.Answer1([&](const auto& a) -> std::optional<winget::testutil::ex::HookReply> {
    return winget::testutil::Reply(a[1] == "upgrade" ? out : "");
  });
  auto table = [](std::vector<std::vector<std::string>> rows) {
    return winget::testutil::Table({"Name", "Id", "Version", "Available", "Source"}, rows);
  };
  std::vector<std::string> bt = {"Contoso Visual Studio Build Tools 2022 With A Very Long Product Name",
                                 "Contoso.VisualStudio.2022.BuildTools.Preview", "17.9.2", "17.10.0", "winget"};
  std::vector<std::string> py = {"微软拼音输入法增强版本专业版带有一个很长很长的产品名称", "Vendor.PinyinEnhanced.Professional.Edition",
                                 "1.0", "1.1", "winget"};
  std::vector<std::string> zip = {"Fabrikam Zip Archiver Professional Edition For Everyone (x64)",
                                  "Fabrikam.ZipArchiver.Professional.Edition", "9.0", "9.1", "winget"};
  std::vector<std::string> ed = {"Editor", "Vendor.Editor", "1.0", "1.1", "winget"};
  // The same table with the cut inside the bytes of a character: the last one before "…" (3 bytes,
  // 2 columns) keeps its first two bytes, so the columns stay where they were.
  std::string brokenCut = table({py, ed});
  // The erased byte is the third of the character before the cut. If no cut is found, or fewer
  // than three bytes stand before it, the text is cleared and the first assertion in the loop
  // reports a useless fixture.
  size_t at = brokenCut.find("…");
  if (at == std::string::npos || at < 3) brokenCut.clear();
  else brokenCut.erase(at - 1, 1);
  struct {
    const char* what;
    std::string out;
    // A row is the registry view and the subkey joined by a bar, so "HKLM64|BT" names the BT key
    // above. An ambiguous name must give no row rather than a guess.
    std::vector<std::string> rows;  // per upgrade, "" for none
  } cases[] = {
      {"a cut Latin name", table({bt, ed}), {"HKLM64|BT", ""}},
      {"a cut at a wide character", table({py, ed}), {"HKLM64|Pinyin", ""}},
      {"a cut inside a character's bytes", brokenCut, {"HKLM64|Pinyin", ""}},
      {"a cut prefix two entries share", table({zip, ed}), {"", ""}},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.out.empty()) << c.what << ": the fixture table never cut the name";
    out = c.out;
    // Forced, or the list cached by the case before would answer instead of this table.
    auto u = json::Parse(testutil::PostTo(handleStoreUpgrades, "", {{"force", "1"}}).body).value();
    std::vector<std::string> rows;
    for (auto& it : u["items"]) rows.push_back(it.value("row", ""));
    EXPECT_EQ(rows, c.rows) << c.what << "\n" << c.out;
    ASSERT_EQ(u["items"].size(), 2u) << c.what;
    // The handler looks for a row only when the name ends in "…", so an uncut name would make the
    // empty rows pass for the wrong reason.
    EXPECT_TRUE(u["items"][0]["name"].get<std::string>().ends_with("…")) << c.what << ": the name was not cut";
  }
}

TEST(WingetRoutes, NetSwitch) {
  FakeWinget f;
  EXPECT_EQ(ThroughTable("PUT", "/api/store/net").body, "{\"error\":\"GET/POST only\"}\n");
  EXPECT_EQ(ThroughTable("PUT", "/api/store/net").status, 405);
  f.m.SetEnv("HTTPS_PROXY", "u:secret@h:8080");
  auto g = ThroughTable("GET", "/api/store/net");
  EXPECT_EQ(g.body, "{\"detected\":\"http://***@h:8080\",\"feature\":false,\"proxy\":false}\n");
  auto bad = ThroughTable("POST", "/api/store/net", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"bad json\"}\n");
  auto p = ThroughTable("POST", "/api/store/net", R"({"proxy":true})");
  // The reply to a save leaves out "feature", which only the GET reports.
  EXPECT_EQ(p.body, "{\"detected\":\"http://***@h:8080\",\"proxy\":true}\n");
  winget::detail::ResetForTest();  // a restart keeps the switch
  f.m.UnsetEnv("HTTPS_PROXY");
  EXPECT_EQ(ThroughTable("GET", "/api/store/net").body, "{\"detected\":\"\",\"feature\":false,\"proxy\":true}\n");
}

TEST(WingetRoutes, InstallAndProgress) {
  FakeWinget f;
  EXPECT_EQ(ThroughTable("POST", "/api/store/winget/install", "nope").body, "{\"error\":\"bad json\"}\n");
  // An ID that begins with dashes could be read by winget as an option, so it must be refused
  // before any command is built.
  auto refused = ThroughTable("POST", "/api/store/winget/install", R"({"id":"--source.x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"包 ID 格式不对：--source.x\"}\n");
  // The refusal quotes "Install" without its spaces: the operation is trimmed, but its case is
  // kept and has to match.
  auto op = ThroughTable("POST", "/api/store/winget/install", R"({"id":"Git.Git","op":" Install "})");
  EXPECT_EQ(op.body, "{\"error\":\"不支持的操作：Install\"}\n");
  // None of the three refused requests may have run winget.
  EXPECT_TRUE(f.Argvs().empty());

  // An operation of spaces alone becomes "install", which the progress reply confirms at the end.
  auto ok = ThroughTable("POST", "/api/store/winget/install", R"({"id":"Git.Git","name":"Git","op":"  "})");
  EXPECT_EQ(ok.status, 200);
  // The refused requests used up no number, so the first accepted operation is wg1.
  EXPECT_EQ(ok.body, "{\"id\":\"wg1\"}\n");
  Request r;
  r.method = "GET";
  r.query = {{"id", "wg1"}};
  // The install runs on after its reply, so progress is asked for every 2 ms, for at most 10
  // seconds, until it says done.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        Reply w;
        handleWingetProgress(r, w);
        return json::Parse(w.body).value()["done"] == true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << "the install never ended";
  Reply w;
  handleWingetProgress(r, w);
  auto v = json::Parse(w.body).value();
  EXPECT_EQ(v["op"], "install");
  EXPECT_EQ(v["stage"], "done");
  // Only wg1 was started, so wg9 stands for an unknown task and gets 404.
  auto missing = testutil::PostTo(handleWingetProgress, "", {{"id", "wg9"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"没有这个安装任务\"}\n");
}

}  // namespace
}  // namespace veltrane::app

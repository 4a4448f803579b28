/*
 * Checks the winget queries and the download-network settings against a fake winget that answers
 * with prepared text and records each argument list. Most tests set a reply, call the public
 * functions and then compare the result with the number of children started, which shows whether a
 * cache was used. Where age or a time limit matters, a manual clock is moved by hand. Replies,
 * search path and clock belong to objects local to a test, so the order of the steps inside a test
 * matters.
 */
#include <future>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/paths/paths.h"
#include "internal/winget/fake_winget_test.h"
#include "internal/winget/table_test_util.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace veltrane::winget {
namespace {

using namespace std::chrono_literals;
using testutil::FakeWinget;
using testutil::ManualClock;
using testutil::Reply;
namespace ex = platform::exec;
namespace reg = platform::reg;

// One upgradable package under localised headings, followed by a summary line that must not be
// counted as a second item.
const std::string kUpgradeOut =
    testutil::Table({"名称", "ID", "版本", "可用", "源"}, {{"Git", "Git.Git", "2.43.0", "2.44.0", "winget"}}) +
    "1 升级可用。\r\n";

std::string listOut(const std::string& id, const std::string& ver) {
  return testutil::Table({"Name", "Id", "Version", "Available", "Source"}, {{"App", id, ver, "", "winget"}});
}

TEST(Search, ArgvErrorsAndTimeOut) {
  FakeWinget f;
  f.Answer1([](const auto&) {
    return Reply(testutil::Table({"Name", "Id", "Version", "Source"}, {{"Git", "Git.Git", "2.43.0", "winget"}}));
  });
  auto r = Search("  git  ", 40);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(f.Argvs().at(0), (std::vector<std::string>{"winget", "search", "--query", "git", "--source", "winget",
                                                        "--accept-source-agreements", "--disable-interactivity"}));
  EXPECT_EQ(Search(" ", 40).error().text(), "关键词是空的");
  EXPECT_EQ(Search("--source msstore", 40).error().text(), "关键词不能以 - 开头");
  // Still one: the blank query and the one with a leading dash were refused before a child was
  // started.
  EXPECT_EQ(f.Count("search"), 1);

  f.m.SetSearchPath({R"(C:\none)"});
  EXPECT_EQ(Search("git", 40).error().text(), kNoWinget);
  EXPECT_FALSE(Available());
  f.m.SetSearchPath({R"(C:\wa)"});

  ManualClock mc;
  f.Answer1([](const auto&) {
    auto r = Reply("");
    r.delay = 1h;
    return r;
  });
  auto slow = std::async(std::launch::async, [] { return Search("git", 40); });
  // Time may move only after the search has begun to wait; an advance made earlier would not count
  // towards its limit.
  ASSERT_TRUE(mc.c.WaitForSleepers(2, 10s));
  // Exactly kSearchLimit and far less than the reply's delay of one hour, so the limit ends the
  // search.
  mc.c.Advance(45s);
  auto s = slow.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "winget 搜索超时，检查一下网络");
}

TEST(Upgrades, CacheKeepsFailuresAndForceReruns) {
  FakeWinget f;
  ManualClock mc;
  f.Answer1([](const auto&) { return Reply(kUpgradeOut); });
  auto a = CachedUpgrades(15min);
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_FALSE(a.error);
  EXPECT_EQ(f.Argvs().at(0), (std::vector<std::string>{"winget", "upgrade"}));
  EXPECT_EQ(CachedUpgrades(15min).items.size(), 1u);
  EXPECT_EQ(f.Count("upgrade"), 1);

  f.m.SetSearchPath({R"(C:\none)"});  // the next check fails
  // An age of zero skips the cache. The check then stops at the missing program, which is why the
  // count of upgrade runs stays at 1 below.
  auto failed = CachedUpgrades(0s);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), kNoWinget);
  EXPECT_EQ(failed.items.size(), 1u);  // the last good list comes back with it
  f.m.SetSearchPath({R"(C:\wa)"});
  // 14 minutes is less than the 15 allowed, so the remembered failure is returned although winget
  // can be found again.
  mc.c.Advance(14min);
  auto remembered = CachedUpgrades(15min);
  ASSERT_TRUE(remembered.error);
  EXPECT_EQ(remembered.items.size(), 1u);
  EXPECT_EQ(f.Count("upgrade"), 1);

  auto forced = CachedUpgrades(0s);
  EXPECT_FALSE(forced.error);
  EXPECT_EQ(f.Count("upgrade"), 2);
  // 16 minutes after the forced check the stored list is too old, so the third run starts.
  mc.c.Advance(16min);
  CachedUpgrades(15min);
  EXPECT_EQ(f.Count("upgrade"), 3);
  // No time passes here; only the cleared timestamp causes the fourth run.
  InvalidateUpgrades();
  CachedUpgrades(15min);
  EXPECT_EQ(f.Count("upgrade"), 4);
}

TEST(Upgrades, ConcurrentCallersStartOneWinget) {
  FakeWinget f;
  ManualClock mc;
  f.Answer1([](const auto&) {
    auto r = Reply(kUpgradeOut);
    r.delay = 5s;
    return r;
  });
  auto a = std::async(std::launch::async, [] { return CachedUpgrades(15min); });
  // Makes sure the first caller is inside its check, and so holds the lock, before the second one
  // starts.
  ASSERT_TRUE(mc.c.WaitForSleepers(2, 10s));
  auto b = std::async(std::launch::async, [] { return CachedUpgrades(15min); });
  // Enough for the 5 s reply and well below the 90 s limit. The second caller, whether it waited
  // for the lock or came later, finds a list younger than 15 minutes.
  mc.c.Advance(5s);
  EXPECT_EQ(a.get().items.size(), 1u);
  EXPECT_EQ(b.get().items.size(), 1u);
  EXPECT_EQ(f.Count("upgrade"), 1);
}

TEST(InstalledSet, EmptyReadKeepsTheMap) {
  FakeWinget f;
  ManualClock mc;
  f.Answer1([](const auto&) { return Reply(listOut("Git.Git", "2.43.0")); });
  EXPECT_EQ(InstalledSet()->at("git.git"), "2.43.0");
  // No time has passed, so this call is served from the 90 s cache and the count stays at 1.
  InstalledSet();
  EXPECT_EQ(f.Count("list"), 1);
  EXPECT_EQ(f.Argvs().at(0),
            (std::vector<std::string>{"winget", "list", "--accept-source-agreements", "--disable-interactivity"}));

  // This text holds no table, so the parsed map is empty and the one from the first read has to
  // survive.
  f.Answer1([](const auto&) { return Reply("未找到与输入条件匹配的已安装程序包。\r\n", 1); });
  auto [ok, ver] = Installed("GIT.git");  // always a fresh read
  EXPECT_TRUE(ok);
  EXPECT_EQ(ver, "2.43.0");
  EXPECT_EQ(f.Count("list"), 2);

  std::vector<Package> list{{"Git.Git", "Git", "2.44.0", "winget", false, ""}, {"X.Y", "X", "1", "winget", false, ""}};
  // The empty read left the list marked as stale, so this asks winget again, gets nothing again
  // and still works from the kept map.
  Annotate(list);
  EXPECT_TRUE(list[0].installed);
  EXPECT_EQ(list[0].installedVer, "2.43.0");
  EXPECT_FALSE(list[1].installed);
}

TEST(IconSource, RefusedIdsStartNothingAndRecordsSurviveARestart) {
  FakeWinget f;
  SetCodeHosts("code.test", "", "");
  // The last id is 127 + 2 = 129 bytes, one over the limit of 128; the one before it starts with a
  // full-width letter, which is not accepted as a letter.
  for (std::string bad : std::vector<std::string>{";calc.x", "--source.x", "a b.c", "Ｘ.y", std::string(127, 'a') + ".x"})
    EXPECT_FALSE(IconSource(bad)) << bad;
  EXPECT_TRUE(f.Argvs().empty());

  f.Answer1([](const auto& a) {
    // Index 3 is the package id: winget, show, --id, id.
    if (a.at(3) == "Empty.Pkg") return Reply("No package found\r\n", 1);
    return Reply("主页: https://code.test/org/app\r\n");
  });
  auto s = IconSource("Org.App");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direct, "https://code.test/org.png?size=200");
  EXPECT_EQ(f.Argvs().at(0), (std::vector<std::string>{"winget", "show", "--id", "Org.App", "-e",
                                                        "--accept-source-agreements", "--disable-interactivity"}));
  ASSERT_TRUE(IconSource("Empty.Pkg"));
  EXPECT_EQ(f.Count("show"), 2);

  detail::ResetForTest();  // a restart: the file is what is left
  auto again = IconSource("Org.App");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->direct, "https://code.test/org.png?size=200");
  ASSERT_TRUE(IconSource("Empty.Pkg"));
  // Both answers came from the file, including the record whose fields are all empty, so neither
  // package started another child.
  EXPECT_EQ(f.Count("show"), 2);
  auto file = platform::fs::ReadFile(paths::Join("winget-icons-src2.json"));
  ASSERT_TRUE(file);
  // The keys come out sorted, so Empty.Pkg stands first although it was looked up second.
  EXPECT_EQ(*file, R"({"Empty.Pkg":{"home":"","pub":"","repo":""},"Org.App":{"home":"https://code.test/org/app","pub":"","repo":"https://code.test/org/app"}})");
  // The host names are set outside the fake, so they are emptied here for the tests that follow.
  SetCodeHosts("", "", "");
}

TEST(IconSource, WarmUpLooksUpTheFirstTwelve) {
  FakeWinget f;
  std::vector<Package> list;
  for (int i = 0; i < 15; ++i) list.push_back({"Pkg.N" + std::to_string(i), "n", "1", "winget", false, ""});
  WarmHomepages(list);
  EXPECT_EQ(f.Count("show"), 12);
}

// ---- download network ----

TEST(Net, SystemProxyOrder) {
  // The environment variable wins even when the registry switch is 0, and an unusable one gives ""
  // instead of falling back to the registry. In a list by protocol https is preferred to http, and
  // socks alone gives nothing.
  const struct {
    std::string env, enable, server, want;
  } cases[] = {
      {"h:8080", "1", "r:1", "http://h:8080"},
      {"", "1", "http=a:1;https=b:2", "http://b:2"},
      {"", "1", "http=a:1;ftp=c:3", "http://a:1"},
      {"", "1", "socks=s:1080", ""},
      {"", "0", "r:1", ""},
      {"", "1", "r:1", "http://r:1"},
      {"", "1", "r:1 --x", ""},
      {"http://u:pw@h:3128", "0", "", "http://u:pw@h:3128"},
      {"h:1\t--source", "1", "r:1", ""},
  };
  for (const auto& c : cases) {
    // A new fake for each case: the variable is set only when the case has one, so a value left
    // from an earlier case would decide the result.
    FakeWinget f;
    if (!c.env.empty()) f.m.SetEnv("HTTPS_PROXY", c.env);
    ASSERT_TRUE(reg::Seed("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
                          "\"ProxyEnable\"=dword:0000000" + c.enable + "\n\"ProxyServer\"=\"" + c.server + "\"\n"));
    EXPECT_EQ(SystemProxy(), c.want) << c.env << " " << c.server;
  }
}

TEST(Net, SwitchFileAndWingetSettings) {
  FakeWinget f;
  EXPECT_FALSE(LoadNet());
  ASSERT_TRUE(SaveNet(true));
  // Drops what is held in memory, so the true below has to come from the file.
  detail::ResetForTest();
  EXPECT_TRUE(LoadNet());
  EXPECT_EQ(*platform::fs::ReadFile(paths::Join("net.json")), "{\n  \"proxy\": true\n}");
  platform::fs::WriteFile(paths::Join("net.json"), "{bad");
  EXPECT_FALSE(LoadNet());

  f.Answer1([](const auto& a) {
    if (a.at(2) == "export") return Reply(R"({"adminSettings":{"ProxyCommandLineOptions":true}})");
    return Reply("此操作需要管理员权限。\r\n");
  });
  EXPECT_TRUE(ProxyFeatureEnabled());
  EXPECT_FALSE(ensureProxyFeature());
  // The second call must not try again after the refusal; the count below would be 3 if it did.
  EXPECT_FALSE(ensureProxyFeature());
  EXPECT_EQ(f.Count("settings"), 2);  // the export and one enable attempt
  f.m.SetSearchPath({R"(C:\none)"});
  f.Answer1({});
  f.execHook.Set({});
  EXPECT_FALSE(ProxyFeatureEnabled());
}

}  // namespace
}  // namespace veltrane::winget

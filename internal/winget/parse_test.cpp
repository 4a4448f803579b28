/*
 * Feeds the winget text parsers with sample output and checks the fields they return. Most tests
 * walk a table of cases and print the input on failure. Table samples come from the Table helper,
 * or are written out by hand where exact columns matter. Code host names are process-wide state,
 * so tests that need them set them through the Hosts guard before parsing and have them emptied
 * again at the end.
 */
#include <gtest/gtest.h>

#include "internal/winget/table_test_util.h"
#include "internal/winget/winget.h"

namespace veltrane::winget {
namespace {

using testutil::Table;

// Sets the three host names for one test and empties them when it ends, even after a failed
// ASSERT, so that they do not reach the next test. The names are made up, which shows that the
// parsers go by the settings and not by built-in sites.
struct Hosts {
  Hosts() { SetCodeHosts("code.test", "mirror.test", "lab.test"); }
  ~Hosts() { SetCodeHosts("", "", ""); }
};

// Covers both kinds of terminal sequence and both ways to end a window title or link. 0x7F is
// expected to stay, since the control rule covers bytes below 0x20, and a tab stays inside the
// text but is trimmed at the ends. A lone ESC leaves nothing.
TEST(Clean, DropsEscapesAndControls) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\x1b[32mGit\x1b[0m.Git  ", "Git.Git"},
      {"\x1b[?25l\x1b[1;31mA\x1b[K", "A"},
      {"\x1b]0;winget\x07名称", "名称"},                             // window title ended by BEL
      {"\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},  // hyperlink ended by ST
      {"ab\bc\r", "abc"},
      {"a\x01\x02\x7f" "b", "a\x7f" "b"},
      {"\ta\tb ", "a\tb"},
      {"\x1b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  // Two spinner frames come before the header on the same line, and doubled CRs after it. The
  // blanks of the last frame would be left for clean to trim.
  EXPECT_EQ(lastFrame("   - \r   \\ \r名称 ID\r\r"), "名称 ID");
  EXPECT_EQ(lastFrame("plain"), "plain");
}

// The two columns differ where an id has the right shape but may not be used: a first character
// that is no letter or digit, or more than 128 bytes. The last two cases sit on either side of
// that limit: 126 + 2 and 127 + 2 bytes. The full-width letter fails because its bytes are not
// ASCII.
TEST(IDs, ShapeAndSafety) {
  const struct {
    std::string id;
    bool looks, valid;
  } cases[] = {
      {"Git.Git", true, true},
      {"Microsoft.DotNet.SDK.8", true, true},
      {"7zip.7zip", true, true},
      {"ID", false, false},
      {"Id", false, false},
      {";calc.x", false, false},
      {"--source.x", true, false},
      {"a b.c", false, false},
      {"Ｘ.y", false, false},
      {"_a.b", true, false},
      {std::string(126, 'a') + ".x", true, true},  // 128 bytes
      {std::string(127, 'a') + ".x", true, false},  // 129 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksID(c.id), c.looks) << c.id;
    EXPECT_EQ(validPkgID(c.id), c.valid) << c.id;
  }
}

// Rows where words of the name look like an id or a version. In the Python row, "3.12" has an id's
// shape but is followed by "Python.Python.3.12", which starts with no digit, so the scan moves on
// to the true id and joins "<" with the version after it. The row without a name and the header
// give nothing.
TEST(ParseRow, SearchRows) {
  const struct {
    std::string line;
    bool row;
    std::string id, name, version;
  } cases[] = {
      {"Visual Studio Code Microsoft.VisualStudioCode 1.85.1 Tag: code winget", true, "Microsoft.VisualStudioCode",
       "Visual Studio Code", "1.85.1"},
      {"Microsoft .NET SDK 8.0 Microsoft.DotNet.SDK.8 8.0.100 winget", true, "Microsoft.DotNet.SDK.8",
       "Microsoft .NET SDK 8.0", "8.0.100"},
      {"Git.Git 2.43.0 winget", false, "", "", ""},
      {"Name Id Version Source", false, "", "", ""},
      {"Python 3.12 Python.Python.3.12 < 3.12.0a1 winget", true, "Python.Python.3.12", "Python 3.12", "< 3.12.0a1"},
      {"微信 Tencent.WeChat 3.9.8.25 winget", true, "Tencent.WeChat", "微信", "3.9.8.25"},
  };
  for (const auto& c : cases) {
    auto p = parseRow(c.line);
    ASSERT_EQ(p.has_value(), c.row) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(p->source, "winget");
    // A parsed row says nothing about what is on the machine, so the flag keeps its default.
    EXPECT_FALSE(p->installed);
  }
}

// Five rows go in and three come out: the one with the cut name is dropped, and the repeated
// Visual Studio Code row is merged although its match column differs.
TEST(ParseSearch, RealLayoutDedupAndLimit) {
  std::string out = Table({"名称", "ID", "版本", "匹配", "源"},
                          {{"Visual Studio Code", "Microsoft.VisualStudioCode", "1.85.1", "Tag: code", "winget"},
                           {"Microsoft .NET SDK 8.0", "Microsoft.DotNet.SDK.8", "8.0.100", "", "winget"},
                           {std::string(90, 'N'), "Long.Name", "1.0", "", "winget"},  // cut name: dropped
                           {"Visual Studio Code", "Microsoft.VisualStudioCode", "1.85.1", "", "winget"},
                           {"微信", "Tencent.WeChat", "3.9.8.25", "", "winget"}});
  auto all = parseSearch(out, 0);
  ASSERT_EQ(all.size(), 3u) << out;
  EXPECT_EQ(all[0].name, "Visual Studio Code");
  EXPECT_EQ(all[1].id, "Microsoft.DotNet.SDK.8");
  EXPECT_EQ(all[2].name, "微信");
  EXPECT_EQ(parseSearch(out, 2).size(), 2u);

  // 45 distinct ids against a limit of 40, so the limit and not the removal of duplicates sets the
  // count.
  std::vector<std::vector<std::string>> many;
  for (int i = 0; i < 45; ++i) many.push_back({"App", "Pkg.N" + std::to_string(i), "1." + std::to_string(i), "", "winget"});
  EXPECT_EQ(parseSearch(Table({"Name", "Id", "Version", "Match", "Source"}, many), 40).size(), 40u);
}

// The Python row also has an available version, and the installed one must be taken because it
// comes first. Git is listed twice to show that the later row wins, and the row with a cut id is
// left out.
TEST(ParseList, LowerVersionRowAndCutRows) {
  std::string out = Table({"Name", "Id", "Version", "Available", "Source"},
                          {{"Python 3.12", "Python.Python.3.12", "< 3.12.0a1", "3.12.1", "winget"},
                           {"Git", "Git.Git", "2.43.0", "", "winget"},
                           {"Git", "Git.Git", "2.44.0", "", "winget"},
                           {"Some Tool", "ARP\\Machine\\X64\\{1}…", "1.0", "", ""}});
  auto m = parseList(out);
  // Keys are in lower case although the ids were printed in mixed case.
  EXPECT_EQ(m, (InstalledMap{{"git.git", "2.44.0"}, {"python.python.3.12", "< 3.12.0a1"}}));
}

// Rows with the widest name, id or version, CJK names, a cut name and rows past the sizing window.
std::vector<std::vector<std::string>> upgradeRows() {
  return {
      {"Syncthing Tray", "Martchus.syncthingtray", "2.1.3", "2.1.4", "winget"},
      {"Microsoft Visual C++ 2015-2022 Redistributable (x64) - 14.38.33130 with a very long tail of words",
       "Microsoft.VCRedist.2015+.x64", "14.38.33130.0", "14.40.33810.0", "winget"},
      {"微信", "Tencent.WeChat", "3.9.8.25", "3.9.10.19", "winget"},
      {"ビジュアル スタジオ コード", "Microsoft.VisualStudioCode", "1.85.1", "1.86.0", "winget"},
      {"7-Zip", "7zip.7zip", "23.01", "24.08", "msstore"},
      {"Python 3.12", "Python.Python.3.12", "< 3.12.0a1", "3.12.1", "winget"},
  };
}

// Runs the same rows under English, Chinese and Japanese headers. Wide characters in the header
// and in the names make byte offsets differ from screen columns, so this fails if either side
// counts bytes. The closing summary line has to give no row: it fits in the name column and leaves
// the id empty.
TEST(ParseUpgrades, EveryUncutRowParsesBack) {
  const std::vector<std::vector<std::string>> headers = {
      {"Name", "Id", "Version", "Available", "Source"},
      {"名称", "ID", "版本", "可用", "源"},
      {"名前", "ID", "バージョン", "利用可能", "ソース"},
  };
  for (const auto& h : headers) {
    auto rows = upgradeRows();
    std::string out = Table(h, rows) + "6 升级可用。\r\n";
    auto got = parseUpgrades(out);
    // An ASSERT, because the loop below indexes got by the rows that went in.
    ASSERT_EQ(got.size(), rows.size()) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(got[i].id, rows[i][1]) << out;
      EXPECT_EQ(got[i].current, rows[i][2]);
      EXPECT_EQ(got[i].available, rows[i][3]);
      EXPECT_EQ(got[i].source, rows[i][4]);
    }
    EXPECT_EQ(got[2].name, "微信");
    EXPECT_TRUE(got[1].name.ends_with("…")) << got[1].name;  // cut, but the row stays
  }
}

// The first 50 rows set narrow columns, so the later, longer cells are cut. The row with the cut
// id goes, which leaves 50 + 1 = 51, while the one with a cut name stays.
TEST(ParseUpgrades, RowsPastTheSizingWindowAndOddLines) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({"App", "Pkg.N" + std::to_string(i), "1.0", "1.1", "winget"});
  rows.push_back({"Late", "Pkg.AVeryLongIdentifierThatDoesNotFit", "1.0", "1.1", "winget"});  // id cut
  rows.push_back({"Late Too", "Pkg.N99", "1.0", "2.0", "winget"});
  auto got = parseUpgrades(Table({"Name", "Id", "Version", "Available", "Source"}, rows));
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got.back().id, "Pkg.N99");
  // The header "Name" is four wide and "App" three, so four columns remain: three letters and the
  // ellipsis.
  EXPECT_EQ(got.back().name, "Lat…");  // cut to its column, the row stays

  // Written out by hand to fix the exact columns. "Unknown" is no version, so Odd is refused. Four
  // has a blank source, which becomes "winget". Two of the three rows remain.
  std::string literal =
      "Name           Id                     Version Available Source\r\n"
      "--------------------------------------------------------------\r\n"
      "Syncthing Tray Martchus.syncthingtray 2.1.3   2.1.4     winget\r\n"
      "Odd            Odd.Tool               Unknown 2.0       winget\r\n"
      "Four           Four.Cols              1.0     2.0\r\n";
  auto lit = parseUpgrades(literal);
  ASSERT_EQ(lit.size(), 2u);
  EXPECT_EQ(lit[0].name, "Syncthing Tray");
  EXPECT_EQ(lit[0].id, "Martchus.syncthingtray");
  EXPECT_EQ(lit[0].current, "2.1.3");
  EXPECT_EQ(lit[0].available, "2.1.4");
  EXPECT_EQ(lit[1].source, "winget");

  // Without a table, the runs of blanks decide; three columns are no row.
  auto loose = parseUpgrades("Git  Git.Git  2.43.0  2.44.0\nTool  Tool.X  1.0\n");
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].source, "winget");
}

// Labels are matched in Chinese and English, with either kind of colon, but not with a blank
// before it. In the Chinese sample the second home page must not replace the first, and the
// release notes link is found by its host, not by its label.
TEST(Show, LabelsAndRepo) {
  Hosts hosts;
  EXPECT_EQ(afterColon("主页：https://a.test", "主页"), "https://a.test");
  EXPECT_EQ(afterColon("主页: https://a.test ", "主页"), "https://a.test");
  EXPECT_EQ(afterColon("主页 ：https://a.test", "主页"), std::nullopt);
  EXPECT_EQ(afterColon("其他: x", "主页"), std::nullopt);

  auto zh = parseShow("已找到 Git [Git.Git]\r\n版本: 2.43.0\r\n发布服务器 URL: https://git.test/\r\n主页: https://home.test\r\n"
                      "主页: https://second.test\r\n发行说明 URL: https://CODE.test/git/git/releases\r\n");
  EXPECT_EQ(zh.home, "https://home.test");
  EXPECT_EQ(zh.pub, "https://git.test/");
  // The host matches without regard to case, yet the link comes back as printed.
  EXPECT_EQ(zh.repo, "https://CODE.test/git/git/releases");
  auto en = parseShow("Found Git [Git.Git]\nHomepage: https://home.test\nPublisher Url: https://pub.test\n");
  EXPECT_EQ(en.home, "https://home.test");
  EXPECT_EQ(en.pub, "https://pub.test");
  // Neither address is on a configured code host, so no repository is reported.
  EXPECT_EQ(en.repo, "");
}

TEST(Icons, SrcFromAndAvatars) {
  Hosts hosts;
  const struct {
    homeRec rec;
    std::string page, direct;
  } cases[] = {
      {{"https://vendor.test/app", "https://code.test/org", ""}, "https://vendor.test/app", ""},
      {{"https://www.code.test/org/app", "", "https://code.test/owner/app"}, "", "https://code.test/owner.png?size=200"},
      {{"https://lab.test/org/app", "", ""}, "", ""},
      {{"https://mirror.test/me/app", "", ""}, "", "https://mirror.test/me.png?size=200"},
      {{"not a url", "", ""}, "", ""},
  };
  for (const auto& c : cases) {
    auto s = srcFrom(c.rec);
    EXPECT_EQ(s.page, c.page) << c.rec.home;
    EXPECT_EQ(s.direct, c.direct) << c.rec.home;
    EXPECT_EQ(s.repo, c.rec.repo);
  }
  // No owner in the path, then a host for which there is no avatar form.
  EXPECT_EQ(OwnerAvatar("https://code.test/"), "");
  EXPECT_EQ(OwnerAvatar("https://lab.test/o/r"), "");
  // With the names emptied, the same site is an ordinary one, and its address becomes the page.
  // The guard empties them once more at the end, which changes nothing.
  SetCodeHosts("", "", "");
  EXPECT_EQ(srcFrom({"https://code.test/org", "", ""}).page, "https://code.test/org");
}

// Picking comes first: an https entry wins even when it stands second, scheme names match in any
// case, and a list with only socks gives nothing. An address that already has a scheme keeps it.
TEST(Proxy, PickValidateMask) {
  const struct {
    std::string srv, want;
  } picks[] = {
      {"", ""},
      {"h:8080", "http://h:8080"},
      {"http=a:1;https=b:2", "http://b:2"},
      {"http=a:1;ftp=c:3", "http://a:1"},
      {"socks=s:1080", ""},
      {"HTTPS=b:2", "http://b:2"},
      {"https://p:1", "https://p:1"},
  };
  for (const auto& c : picks) EXPECT_EQ(pickProxy(c.srv), c.want) << c.srv;
  EXPECT_EQ(withScheme("  h:1 "), "http://h:1");

  // Port bounds are tried at 0 and 65536. A colon with no port, a path after the host, and a blank
  // or line break anywhere are refused, and so is an address without a scheme, which is why
  // withScheme has to run before this check.
  const struct {
    std::string p;
    bool ok;
  } valid[] = {
      {"http://h:8080", true},       {"https://proxy.corp.test", true}, {"http://u:p@h:1/", true},
      {"http://[::1]:3128", true},   {"socks5://h:1", false},           {"http://h:0", false},
      {"http://h:65536", false},     {"http://h:80x", false},           {"http://h :1", false},
      {"http://h:1\n--x", false},    {"http://h:1/path", false},        {"http://", false},
      {"http://h:", false},          {"h:1", false},
  };
  for (const auto& c : valid) EXPECT_EQ(proxyValid(c.p), c.ok) << c.p;
  EXPECT_EQ(maskProxy("http://user:secret@h:8080"), "http://***@h:8080");
  // With no user part, the text comes back unchanged.
  EXPECT_EQ(maskProxy("http://h:8080"), "http://h:8080");
}

// The first six cases are spinner frames, a block bar and blanks, which give no update. The rest
// check message, percentage and phase together. "已成功验证安装程序哈希" reports a verified hash, and
// although it contains the word for install it must not set the install flag.
TEST(Reader, Lines) {
  std::string long120(120, 'x');
  const struct {
    std::string raw;
    bool line;
    std::string message;
    int pct;
    bool download, install;
  } cases[] = {
      {"-", false, "", 0, false, false},
      {"   \\ ", false, "", 0, false, false},
      {"   | ", false, "", 0, false, false},
      {"   / ", false, "", 0, false, false},
      {"▀▀▀▀", false, "", 0, false, false},
      {"  ", false, "", 0, false, false},
      {long120, true, std::string(90, 'x') + "…", 0, false, false},
      {"Downloading https://dl.test/a.exe 45%", true, "Downloading https://dl.test/a.exe 45%", 45, true, false},
      {"\x1b[32m  ██████  45 %\x1b[0m", true, "██████  45 %", 45, false, false},
      {"   - \r   \\ \r正在下载 https://dl.test/a.exe\r", true, "正在下载 https://dl.test/a.exe", 0, true, false},
      {"已成功验证安装程序哈希", true, "已成功验证安装程序哈希", 0, false, false},
      {"启动程序包安装...", true, "启动程序包安装...", 0, false, true},
      {"Successfully installed", true, "Successfully installed", 0, false, true},
      {"1234%", true, "1234%", 234, false, false},
  };
  for (const auto& c : cases) {
    auto u = readerLine(c.raw);
    ASSERT_EQ(u.has_value(), c.line) << c.raw;
    if (!u) continue;
    EXPECT_EQ(u->message, c.message);
    EXPECT_EQ(u->pct, c.pct) << c.raw;
    EXPECT_EQ(u->download, c.download) << c.raw;
    EXPECT_EQ(u->install, c.install) << c.raw;
  }
  // 101 characters in, 90 and the ellipsis out. The count is in characters; in bytes the result is
  // longer.
  EXPECT_EQ(text::RuneCount(readerLine(std::string(100, 'a') + "中")->message), 91u);
}

// winget's download bar, as it prints it: glyphs, then the two sizes, no percent sign; frames
// redrawn after carriage returns, colour codes around the bar.
TEST(Reader, SizeBars) {
  const struct {
    std::string raw;
    std::string message;
    int64_t done, total;
  } cases[] = {
      {"  ██▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒  10.0 MB / 94.2 MB", "正在下载 10.0 MB / 94.2 MB", 10485760, 98775859},
      {"  ██████████████████████████████  94.2 MB / 94.2 MB", "正在下载 94.2 MB / 94.2 MB", 98775859, 98775859},
      {"  ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒  0 B / 94.2 MB", "正在下载 0 B / 94.2 MB", 0, 98775859},
      {"  ████████▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒  512 KB / 2.00 MB", "正在下载 512 KB / 2.00 MB", 524288, 2097152},
      {"  ███████████████▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒  768 MB / 1.50 GB", "正在下载 768 MB / 1.50 GB", 805306368, 1610612736},
      {"  █▒▒▒  1.00 MB / 94.2 MB\r  ███▒  30.0 MB / 94.2 MB\r", "正在下载 30.0 MB / 94.2 MB", 31457280, 98775859},
      {"\x1b[94m  ██▒▒\x1b[0m  10.0 MB / 94.2 MB", "正在下载 10.0 MB / 94.2 MB", 10485760, 98775859},
      {"  ██▒▒  3.5 MiB / 7 MiB", "正在下载 3.5 MiB / 7 MiB", 3670016, 7340032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = readerLine(c.raw);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->message, c.message);
    EXPECT_EQ(u->bytesDone, c.done);
    EXPECT_EQ(u->bytesTotal, c.total);
    EXPECT_TRUE(u->download);
    // The parser leaves the percentage at 0 for a size bar; the two byte counts carry the
    // progress.
    EXPECT_EQ(u->pct, 0);
  }
  // Not bars: a rate, an address, a percentage bar, figures too long to be sizes.
  const std::vector<std::string> others = {"Downloading 3 B/s", "正在下载 https://dl.test/1.0b/a.exe", "  ██████  45%",
                                           "  ██  " + std::string(400, '9') + " MB / " + std::string(400, '9') + " TB"};
  // The slash must be followed by a number and a unit, which "B/s" and "1.0b/a.exe" lack. The line
  // with 45% never gets to the size check. For the long figures, the last six digits before the
  // first "MB" could match, but after the slash six digits are followed by yet another digit
  // instead of a unit.
  for (const std::string& raw : others) {
    auto u = readerLine(raw);
    ASSERT_TRUE(u) << raw;
    EXPECT_EQ(u->bytesTotal, 0) << raw;
  }
}

// Small parsers, each with input that has to be refused. The upper-case error code still matches
// because the text is lower-cased first, while an ordinary installer exit code is no network
// error.
TEST(Misc, NetErrorsStatusShaAndSettings) {
  EXPECT_TRUE(isNetErr("安装程序失败，错误代码：0X80072EE2"));
  EXPECT_TRUE(isNetErr("Download failed"));
  EXPECT_TRUE(isNetErr("网络不通"));
  EXPECT_FALSE(isNetErr("安装程序失败，退出代码：1603"));

  EXPECT_EQ(parseDO("10485760|5242880|Downloading\r\n").size, 10485760);
  // The bad number zeroes its own field; the next line shows that the status is still read.
  EXPECT_EQ(parseDO("10|x|Caching").downloaded, 0);
  EXPECT_EQ(parseDO("10|5|Caching").status, "Caching");
  // Two fields are not enough, so even the valid 10 is ignored.
  EXPECT_EQ(parseDO("10|5").size, 0);
  EXPECT_EQ(parseDO("").size, 0);

  std::string a(64, 'A'), b(64, 'b');
  // The second line has a digest but no SHA256 label, and the third has a letter right after the
  // 64 digits. Both are passed over, and the first digest stands, in lower case.
  EXPECT_EQ(parseSha256("安装程序 SHA256: " + a + "\n其它: " + b + "\n  Installer Sha256: " + b + "x\n"), text::ToLower(a));
  // With two valid lines, the later one wins.
  EXPECT_EQ(parseSha256("SHA256: " + a + "\nInstaller sha256: " + b + "\n"), b);

  EXPECT_TRUE(settingsExportOn(R"({"adminSettings":{"ProxyCommandLineOptions":true},"userSettingsFile":"x"})"));
  // A string in place of a boolean, an array in place of the object, and a plain message that is
  // not JSON: each means off, with no error raised.
  EXPECT_FALSE(settingsExportOn(R"({"adminSettings":{"ProxyCommandLineOptions":"true"}})"));
  EXPECT_FALSE(settingsExportOn(R"({"adminSettings":[]})"));
  EXPECT_FALSE(settingsExportOn("需要管理员权限"));
}

}  // namespace
}  // namespace veltrane::winget

/*
 * Checks matching, ranking and caps by feeding hand-made programs and documents to collect. The
 * real tool table takes part in those runs, so queries are chosen with its rows in mind. The last
 * test goes through Query instead, over a fake machine and clock, from a blank query to a seeded
 * program, a scanned document and an expired list; its steps build on each other and must keep
 * their order. Hits are mostly compared as short strings of kind, title and score.
 */
#include "internal/search/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "internal/recent/recent.h"
#include "internal/software/software.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::search {
namespace {

namespace reg = platform::reg;
using namespace std::chrono_literals;

software::App app(std::string name, std::string publisher = "", std::string version = "", std::string location = "") {
  software::App a;
  // Built from name before the move below gives it away.
  a.id = "HKLM64|" + name;
  a.name = std::move(name);
  a.publisher = std::move(publisher);
  a.version = std::move(version);
  a.location = std::move(location);
  return a;
}

recent::File doc(std::string name, std::string path = "") {
  recent::File f;
  // Reads name before the next line moves it away.
  f.path = path.empty() ? R"(C:\Users\u\Documents\)" + name : std::move(path);
  f.name = std::move(name);
  f.ext = "docx";
  f.modText = "2026-12-01 09:30";
  return f;
}

using Docs = std::optional<std::vector<recent::File>>;

// Leaving files out stands for a document list that is not ready, which differs from an empty one.
Report run(std::string_view raw, const std::vector<software::App>& apps = {}, const Docs& files = std::nullopt) {
  return collect(normalize(raw), apps, files);
}

// "kind:title:score" for each item, in order.
std::vector<std::string> ranked(const Report& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(fmt::format("{}:{}:{}", i.kind, i.title, i.score));
  return out;
}

TEST(Search, NormalizeAndScore) {
  EXPECT_EQ(normalize(" Popups "), "popups");
  EXPECT_EQ(normalize("\xE3\x80\x80\xC3\x84PFEL\xC2\xA0"), "\xC3\xA4pfel") << "U+3000 and U+00A0 trimmed, Ä lowered";
  struct {
    const char* text;
    const char* q;
    int64_t want;
  } cases[] = {
      {"Popups", "popups", 100}, {" 弹窗拦截 ", "弹窗", 85}, {"radar 权限 雷达 自启 启动 弹窗 风险", "弹窗", 65},
      {"radar", "popups", 0},    {"", "x", 0},                 {"x", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(score(c.text, c.q), c.want) << c.text << " / " << c.q;
}

TEST(Search, RankingOverTheToolTable) {
  EXPECT_EQ(tools().size(), 21u);
  auto r = run(" Popups ");
  EXPECT_EQ(r.query, "popups");
  ASSERT_EQ(r.total, 1);
  EXPECT_EQ(r.items[0].title, "弹窗拦截");
  EXPECT_EQ(r.items[0].score, 85) << "keywords begin with the query";
  EXPECT_EQ(r.items[0].detail, r.items[0].subtitle);
  EXPECT_EQ(r.items[0].action, "tool");
  EXPECT_EQ(r.items[0].target, "popups");

  // The first title begins with the query (85); the second row has it only further along in its
  // keywords (65).
  EXPECT_EQ(ranked(run("弹窗")), (std::vector<std::string>{"tool:弹窗拦截:85", "tool:权限雷达:65"}));
  EXPECT_EQ(ranked(run("健康分")), (std::vector<std::string>{"tool:首页:45"})) << "subtitle only";
  EXPECT_FALSE(run("popups").filesReady);
}

TEST(Search, ProgramsAndDocuments) {
  std::vector<software::App> apps = {
      app("Notes", "Vendor", "2.0"), app("Editor", "", "1.1"), app("Bare", "", "", R"(C:\Bare)"),
      app("   ", "Vendor"),  // a blank name is never a hit
      app("Player", "Acme Vendor Ltd"),
  };
  auto r = run("vendor", apps, Docs{{doc("plan.docx", R"(C:\Users\u\Vendor\plan.docx)")}});
  // Editor and Bare have no publisher and drop out. The three ties are ordered by kind, then
  // title, so the document comes last.
  EXPECT_EQ(ranked(r), (std::vector<std::string>{"app:Notes:40", "app:Player:40", "file:plan.docx:40"}))
      << "a publisher or a path alone scores 40";
  EXPECT_TRUE(r.filesReady);
  EXPECT_EQ(r.items[0].detail, "Vendor · 2.0");
  EXPECT_EQ(r.items[0].subtitle, "已安装软件");
  EXPECT_EQ(r.items[0].action, "app");
  EXPECT_EQ(r.items[0].target, "HKLM64|Notes");
  EXPECT_EQ(r.items[2].subtitle, "docx · 2026-12-01 09:30");
  EXPECT_EQ(r.items[2].action, "file");
  EXPECT_EQ(r.items[2].target, R"(C:\Users\u\Vendor\plan.docx)");

  EXPECT_EQ(run("editor", apps).items.at(0).detail, "1.1") << "a version alone";
  EXPECT_EQ(run("bare", apps).items.at(0).detail, R"(C:\Bare)") << "neither: the install location";
}

TEST(Search, TiesAndCaps) {
  // "e" lies inside the keywords of exactly 12 rows (65 each) and begins none of them.
  std::vector<software::App> apps;
  Docs files = std::vector<recent::File>{};
  for (int i = 0; i < 12; i++) {
    // Added in falling title order, 11 down to 00, so finding 00 first shows that titles were
    // sorted and not just kept as added.
    apps.push_back(app(fmt::format("app e {:02}", 11 - i)));
    files->push_back(doc(fmt::format("doc e {:02}.docx", i)));
  }
  auto r = run("e", apps, files);
  // 36 hits meet the caps: ten tools, ten programs and four documents, as the overall limit of 24
  // leaves no more room.
  ASSERT_EQ(r.total, 24);
  int tools = 0, progs = 0, docs = 0;
  for (const auto& i : r.items) {
    EXPECT_EQ(i.score, 65) << i.title;
    (i.kind == "tool" ? tools : i.kind == "app" ? progs : docs)++;
  }
  EXPECT_EQ(tools, 10);
  EXPECT_EQ(progs, 10);
  EXPECT_EQ(docs, 4);
  EXPECT_EQ(r.items[10].title, "app e 00") << "equal kinds by title bytes";
  EXPECT_EQ(r.items[20].title, "doc e 00.docx");
  for (size_t i = 1; i < 10; i++) EXPECT_LT(r.items[i - 1].title, r.items[i].title);

  // A higher score still goes first whatever its kind.
  apps.push_back(app("e"));
  // An exact name scores 100, ahead of the tools at 65.
  EXPECT_EQ(run("e", apps, files).items[0].title, "e");

  Docs many = std::vector<recent::File>{};
  for (int i = 0; i < 30; i++) many->push_back(doc(fmt::format("report {:02}.docx", i)));
  auto d = run("report", {}, many);
  // The limit per kind holds even with room left: 10 of 30 documents, though 24 items would fit.
  EXPECT_EQ(d.total, 10);
  EXPECT_EQ(d.items.size(), 10u);
}

TEST(Search, LongQueryIsEchoedWholeAndMatchedOnItsFirst40CodePoints) {
  std::string q40, q50;
  // Three bytes each in UTF-8, so a cut at 40 bytes instead of 40 code points would show in the
  // scores.
  for (int i = 0; i < 40; i++) q40 += "弹";
  q50 = q40 + "ABCDEFGHIJ";
  // The cut leaves q40 as the text matched, so the name q40 is equal (100) and both longer names
  // are prefix hits (85). Their tie is settled on the bytes of the titles as given, where 'A'
  // comes before 'x'.
  auto r = run(q50, {app(q40), app(q40 + "x"), app(q50)});
  EXPECT_EQ(r.query, q40 + "abcdefghij");
  EXPECT_EQ(ranked(r), (std::vector<std::string>{"app:" + q40 + ":100", "app:" + q50 + ":85", "app:" + q40 + "x:85"}));
}

TEST(Search, QueryReadsTheCachesOnly) {
  clock::FakeClock clk{Time::FromUnix(1780000000)};
  clock::ScopedClock useClock(clk);
  testing::FakeMachine m;
  ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zed]
"DisplayName"="Zed Writer"
"Publisher"="Zed & Co"
)"));
  software::detail::ForgetCachedListForTest();

  // Blank text returns before either cache is read, so filesReady stays false whatever they hold.
  auto empty = Query("   ");
  EXPECT_EQ(empty.query, "");
  EXPECT_EQ(empty.total, 0);
  EXPECT_FALSE(empty.filesReady);
  EXPECT_EQ(json::Encode(empty).value(), R"({"query":"","total":0,"filesReady":false,"items":[]})");

  auto none = Query("nothing here");
  EXPECT_FALSE(none.filesReady) << "no scan yet, and the query starts none";
  EXPECT_EQ(none.total, 0);
  // The program is found without a scan by the test, while documents first need the recent::Scan
  // below.
  EXPECT_EQ(ranked(Query("zed")), (std::vector<std::string>{"app:Zed Writer:85"}));

  m.Write(R"(C:\Users\u\Desktop\zed notes.txt)", "x");
  m.SetMtime(R"(C:\Users\u\Desktop\zed notes.txt)", clk.Now().Add(-1h).ToSys());
  ASSERT_EQ(recent::Scan().size(), 1u);
  auto both = Query("ZED");
  EXPECT_TRUE(both.filesReady);
  // Both names begin with the query; on equal scores the program goes before the document.
  EXPECT_EQ(ranked(both), (std::vector<std::string>{"app:Zed Writer:85", "file:zed notes.txt:85"}));

  clk.Advance(11min);
  EXPECT_FALSE(Query("zed").filesReady) << "a list older than 10 minutes counts as absent";
}

}  // namespace
}  // namespace veltrane::search

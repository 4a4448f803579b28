/*
 * Checks the driver list from script output to exported page. The ParseList and ReportHtml tests
 * feed hand-built JSON straight to parseList, with the time passed in. The Export tests go through
 * ExportReport on a fake machine, where a hook answers the PowerShell run and a fake clock fixes
 * the file name's stamp. Both groups build their input with item and listing, so the JSON has the
 * keys the real script writes.
 */
#include "internal/driver/driver.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"

namespace veltrane::driver {
namespace {

namespace ex = platform::exec;

// In local time, because the cutoff for old drivers, the checked text and the file name are all
// worked out in local time. The three-year cutoff from here is 2023-12-01.
const Time kNow = Time::Date(2026, 12, 1, 9, 30, 0, 0, Time::Zone::kLocal);

// The values go into the JSON as they stand, so a quote or backslash in one would break the
// object. Markup such as <script> needs no JSON escaping and passes through.
std::string item(std::string_view name, std::string_view cls, std::string_view date, std::string_view provider,
                 bool isSigned = true, std::string_view version = "1.0", std::string_view inf = "oem1.inf") {
  return fmt::format(R"({{"name":"{}","class":"{}","status":"OK","version":"{}","date":"{}","provider":"{}",)"
                     R"("signed":{},"inf":"{}"}})",
                     name, cls, version, date, provider, isSigned ? "true" : "false", inf);
}

// An empty vector gives an empty items array, which is still valid JSON.
std::string listing(const std::vector<std::string>& items) { return "{\"items\":[" + text::Join(items, ",") + "]}"; }

// The first row has a year before 1990, so its date is cleared. The Microsoft row is ten years old
// and still not flagged, and the garbled date is kept as text but gives no age.
TEST(ParseList, DatesAndAge) {
  const struct {
    std::string date, provider;
    Time now;
    std::string wantDate;
    bool old;
  } cases[] = {
      {"1968-06-21", "Intel", kNow, "", false},
      {"2016-12-01", "Microsoft Corporation", kNow, "2016-12-01", false},
      {"2023-11-30", "Realtek", kNow, "2023-11-30", true},  // three years and one day
      {"2023-12-01", "Realtek", kNow, "2023-12-01", false},
      // 29 February three years back is 1 March, as Go's AddDate gives it.
      {"2025-02-28", "Realtek", Time::Date(2028, 2, 29, 12, 0, 0, 0, Time::Zone::kLocal), "2025-02-28", true},
      {"2025-03-01", "Realtek", Time::Date(2028, 2, 29, 12, 0, 0, 0, Time::Zone::kLocal), "2025-03-01", false},
      {"", "Realtek", kNow, "", false},
      {"garbled", "Realtek", kNow, "garbled", false},
  };
  for (const auto& c : cases) {
    auto r = parseList(listing({item("d", "NET", c.date, c.provider)}), std::nullopt, c.now);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].date, c.wantDate) << c.date;
    EXPECT_EQ(r->items[0].old, c.old) << c.date;
    // The report's total must agree with the flag of its single row.
    EXPECT_EQ(r->old, c.old ? 1 : 0);
  }
}

// Five rows come down to three: the first two are identical, and the 1970 and 1980 rows become
// equal once their dates are cleared. The WARNING line ahead of the object has to be skipped for
// any of this to parse.
TEST(ParseList, RowsCountsAndNote) {
  auto r = parseList("WARNING\r\n" +
                         listing({item("Intel UHD", "DISPLAY", "2024-01-01", "Intel"),
                                  item("Intel UHD", "DISPLAY", "2024-01-01", "Intel"),
                                  item("Intel UHD", "DISPLAY", "1970-01-01", "Intel", true, "1.0", "oem1.inf"),
                                  item("Intel UHD", "DISPLAY", "1980-01-01", "Intel", true, "1.0", "oem1.inf"),
                                  item("Camera", "Camera", "", "", false, "", "")}),
                     std::nullopt, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 3);  // the copies, and the two dates cleared alike, are one row
  EXPECT_EQ(r->unsigned_, 1);
  EXPECT_EQ(r->note, "有 1 个设备驱动没有数字签名，注意来源");
  EXPECT_EQ(r->checked, Format(kNow, kDateTime));
  // With no unsigned row the note takes its other wording.
  auto all = parseList(listing({item("a", "NET", "2024-01-01", "Intel")}), std::nullopt, kNow);
  EXPECT_EQ(all->note, "驱动都有数字签名；第三方驱动日期超过三年会标「旧」，微软自带的不算");
  // Pins the key order and the names class, signed and unsigned, which differ from the C++
  // members' names.
  auto text = json::Encode(*all);
  EXPECT_EQ(*text,
            R"({"count":1,"items":[{"name":"a","class":"NET","status":"OK","version":"1.0","date":"2024-01-01",)"
            R"("provider":"Intel","signed":true,"inf":"oem1.inf","old":false}],"unsigned":0,"old":0,)"
            R"("checked":"2026-12-01 09:30:00","note":"驱动都有数字签名；第三方驱动日期超过三年会标「旧」，微软自带的不算"})");
}

// One case for each way out: no object and no run error, no object with a run error that is passed
// on unchanged, and an object whose JSON is malformed.
TEST(ParseList, Failures) {
  EXPECT_EQ(parseList("", std::nullopt, kNow).error().text(), "驱动清单读取失败");
  EXPECT_EQ(parseList("", Error("启动 powershell 失败"), kNow).error().text(), "启动 powershell 失败");
  auto bad = parseList("{\"items\":[}", std::nullopt, kNow);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("驱动清单解析失败: ")) << bad.error().text();
}

// The classes come as display, NET and Display, so grouping has to ignore case and bring the third
// row up into the first group.
TEST(ReportHtml, GroupsByClassAndEscapes) {
  auto r = parseList(listing({item("<script>alert(1)</script>", "display", "", "  ", false, " ", ""),
                              item("Net", "NET", "2020-01-01", "Realtek"),
                              item("Second", "Display", "2024-01-01", "Intel")}),
                     std::nullopt, kNow);
  ASSERT_TRUE(r);
  std::string h = reportHtml(*r, "PC<b>");
  // The page has no script element of its own, so a match could come just from an unescaped device
  // name.
  EXPECT_EQ(h.find("<script"), std::string::npos);
  EXPECT_NE(h.find("&lt;script&gt;alert(1)&lt;/script&gt;<span class=\"tag unsig\">未签名</span>"), std::string::npos);
  EXPECT_NE(h.find("机器 PC&lt;b&gt; ·"), std::string::npos);
  size_t display = h.find("<h2>显卡 <span class=\"meta\">2</span></h2>");
  size_t net = h.find("<h2>网卡 <span class=\"meta\">1</span></h2>");
  ASSERT_NE(display, std::string::npos);
  ASSERT_NE(net, std::string::npos);
  EXPECT_LT(display, net);
  EXPECT_LT(h.find("Second"), net);  // grouped with the first display device
  // Its date of 2020-01-01 lies before the 2023-12-01 cutoff, hence the old tag.
  EXPECT_NE(h.find("Net<span class=\"tag old\">旧</span></td>"), std::string::npos);
  // Blank version and provider, empty date and INF: dashes.
  EXPECT_NE(h.find(R"(<td class="v">—</td><td class="v">—</td><td>—</td><td class="v">—</td>)"), std::string::npos);
}

// Exports on a fake desktop; the listing answers through the exec hook.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("COMPUTERNAME", "PC<b>");
    m_.Mkdir(desktop_);
    SetListing(listing({item("<script>alert(1)</script>", "DISPLAY", "2024-01-01", "Intel")}));
  }
  // Replaces the answer for later runs, so a test can call it again between exports.
  void SetListing(std::string out) {
    // The text is captured by value because the hook runs after this function has returned.
    hook_.Set([out](const ex::Command&) {
      ex::HookReply r;
      r.out.out = out;
      return std::optional(r);
    });
  }
  // The stamp is kNow to the minute: 2026-12-01 09:30 gives 20261201-0930.
  std::string Name(std::string_view suffix) const {
    return desktop_ + "\\驱动清单-20261201-0930" + std::string(suffix) + ".html";
  }

  testing::FakeMachine m_;
  clock::FakeClock clock_{kNow};
  // Declared after clock_, which has to be constructed before it is passed in here and outlives it
  // on the way down.
  clock::ScopedClock useClock_{clock_};
  ex::ScopedHook hook_;
  std::string desktop_ = R"(C:\Users\u\Desktop)";
};

TEST_F(Export, NamesWithinOneMinute) {
  ExportFile first = ExportReport();
  ASSERT_TRUE(first.ok) << first.note;
  EXPECT_EQ(first.path, Name(""));
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(ExportReport().path, Name(" (2)"));
  // Together with the two exports above, this fills every name but (49).
  for (int n = 3; n <= 48; n++) m_.Write(Name(fmt::format(" ({})", n)), "x");
  EXPECT_EQ(ExportReport().path, Name(" (49)"));
  // Now all 49 names are taken, so the last one is used again and the export still succeeds.
  ExportFile again = ExportReport();
  EXPECT_EQ(again.path, Name(" (49)"));  // replaced
  EXPECT_TRUE(again.ok);
  // The neighbouring file keeps its content, so just the last name is overwritten.
  EXPECT_EQ(platform::fs::ReadFile(Name(" (48)")).value(), "x");
}

TEST_F(Export, APlantedLinkIsReplacedNotFollowed) {
  m_.Write(R"(C:\victim.txt)", "keep");
  // The link sits on (49), the one name that is written to even when taken. Filling the others
  // below forces the export onto it.
  ASSERT_EQ(::symlink(m_.Host(R"(C:\victim.txt)").c_str(), m_.Host(Name(" (49)")).c_str()), 0);
  for (int n = 2; n <= 48; n++) m_.Write(Name(fmt::format(" ({})", n)), "x");
  m_.Write(Name(""), "x");
  ExportFile f = ExportReport();
  ASSERT_TRUE(f.ok) << f.note;
  EXPECT_EQ(f.path, Name(" (49)"));
  EXPECT_EQ(platform::fs::ReadFile(R"(C:\victim.txt)").value(), "keep");
  // Lstat looks at the name itself, so IsFile shows that a regular file now stands where the link
  // was.
  auto st = platform::fs::Lstat(f.path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsFile());
}

// A real HTML parser reads the page, which catches markup that a text search could miss. Finding a
// table shows that the parser reached the device list, so the missing script tag means something.
TEST_F(Export, ThePageParsesWithoutAScript) {
  ExportFile f = ExportReport();
  ASSERT_TRUE(f.ok) << f.note;
  std::string host = m_.Host(f.path);
  std::string out = testing::HostOutput(
      "python3 -c 'import sys,html.parser\n"
      "class P(html.parser.HTMLParser):\n"
      "  tags=[]\n"
      "  def handle_starttag(self,t,a): self.tags.append(t)\n"
      "p=P(); p.feed(open(sys.argv[1],encoding=\"utf-8\").read()); p.close()\n"
      "print(\"script\" in p.tags, \"table\" in p.tags)' '" + host + "'");
  EXPECT_EQ(out, "False True\n");
  auto page = platform::fs::ReadFile(f.path).value();
  EXPECT_NE(page.find("机器 PC&lt;b&gt; ·"), std::string::npos);
}

TEST_F(Export, SizeIsRoundedHalfUp) {
  // A page of exactly 2304 bytes is 2.25 KB: 2.3 half up (2.2 to the nearest even).
  SetListing(listing({item("", "NET", "2024-01-01", "Intel")}));
  // The size of the page with an empty device name. The name appears once in the page and each
  // letter adds one byte, while the fake clock keeps the rest equal, so 2304 - base letters give
  // exactly 2304 bytes.
  size_t base = platform::fs::ReadFile(ExportReport().path).value().size();
  // Guards the unsigned subtraction below, which would wrap round to a huge length.
  ASSERT_LT(base, 2304u);
  SetListing(listing({item(std::string(2304 - base, 'a'), "NET", "2024-01-01", "Intel")}));
  ExportFile f = ExportReport();
  ASSERT_EQ(platform::fs::ReadFile(f.path).value().size(), 2304u);
  EXPECT_EQ(f.kb, 2.3);
  EXPECT_EQ(f.note, "已导出 1 项设备驱动清单，2.3 KB；重装系统后照型号去官网下驱动");
}

TEST_F(Export, FailuresAreNotes) {
  // Without a hook the run itself fails and leaves no output, so parseList returns the run's error
  // and ExportReport puts its own prefix before it.
  hook_.Set({});  // no PowerShell here
  ExportFile f = ExportReport();
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.note, "读取驱动清单失败: 启动 powershell 失败：本机没有 Windows PowerShell");
}

}  // namespace
}  // namespace veltrane::driver

/*
 * Checks how site icons are scored, found in a page, fetched and cached. Scoring and link parsing
 * run on small made-up image headers and HTML, while the Site tests go through real requests to a
 * TLS server on loopback. A Site test fills pages by path, asks for an icon, then compares the
 * bytes, the files under C:\h\icons and the targets the server saw. A key that once got an icon is
 * answered from the cache, so cases sharing a test use keys of their own. The quiet after a
 * timeout outlives a test, so the fixture clears it before and after.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/http.h"
#include "internal/appstore/appstore.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace veltrane::appstore {
namespace {

namespace fs = platform::fs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Most significant byte first, the order PNG uses for its sizes: 180 becomes 00 00 00 B4.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Only the start of a PNG: 8 signature bytes, the chunk length 13 and "IHDR" make 16, so width
// sits at offset 16 and height at 20. The length is passed explicitly because the literal holds
// zero bytes. The 32 bytes in total also pass iconGet's minimum of 16.
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + be32(w) + be32(h) + std::string(8, '\0');
}
// A 6-byte header announcing one image, then that image's 16-byte entry, which starts with width
// and height: 22 bytes and no pixels. In this format a size byte of 0 means 256.
std::string ico(uint8_t w, uint8_t h) {
  return std::string("\0\0\1\0\1\0", 6) + char(w) + char(h) + std::string(14, '\0');
}
constexpr std::string_view kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)";

// The smaller side counts, so 64 x 16 scores 16, and an icon of 16 by 0 scores 16 because the 0
// stands for 256. Huge PNG sizes stop at INT_MAX rather than turning negative. SVG and WebP get
// fixed scores, and a PNG whose header cannot be read gets 32, like a JPEG.
TEST(IconScore, Table) {
  // GIF keeps its sizes low byte first, so 20 00 is 32 and 40 00 is 64.
  std::string gif = std::string("GIF89a\x20\0\x40\0", 10) + std::string(8, '\0');  // 32 x 64
  struct Case {
    std::string b;
    const char* type;
    int want;
  } cases[] = {
      {std::string(kSvg), "image/svg+xml", 999}, {png(180, 180), "image/png", 180}, {png(64, 16), "image/png", 16},
      {png(0xFFFFFFFF, 0xFFFFFFF0), "image/png", INT_MAX}, {std::string(24, 'x'), "image/png", 32},
      {ico(0, 0), "image/x-icon", 256}, {ico(16, 0), "image/x-icon", 16}, {gif, "image/gif", 32},
      {"RIFFxxxxWEBPVP8 ", "image/webp", 128}, {"\xff\xd8\xff\xe0 jpeg bytes", "image/jpeg", 32},
  };
  for (auto& c : cases) EXPECT_EQ(iconScore(c.b, c.type), c.want) << c.type << " " << c.b.size();
}

TEST(IconLinks, PatternsAndResolution) {
  // The base has a folder, so the two kinds of href differ: "i.png" lands in /a/ and "/i.png" at
  // the root.
  const std::string page = "https://v.test/a/b.html";
  struct Case {
    const char* what;
    std::string html;
    // An empty list means the tag is passed over; matching is case-sensitive, so the capitals row
    // gives nothing. In the last row the apple-touch link moves ahead of two earlier ones, and
    // /3.png and /4.png fall outside the limit of three.
    std::vector<std::string> want;
  } cases[] = {
      {"bare href", "<link rel=icon href=/i.png>", {"https://v.test/i.png"}},
      {"relative", "<link rel='shortcut icon' href='i.png'>", {"https://v.test/a/i.png"}},
      {"capitals", R"(<LINK REL="ICON" HREF="/i.png">)", {}},
      {"not an icon", R"(<link rel="stylesheet" href="/s.css">)", {}},
      {"data", R"(<link rel="icon" href="data:image/png;base64,AAAA">)", {}},
      {"apple first, three at most",
       R"(<link rel="icon" href="/1.png"><link rel="icon" href="/2.png"><link rel="apple-touch-icon" href="/a.png">)"
       R"(<link rel="icon" href="/3.png"><link rel="icon" href="/4.png">)",
       {"https://v.test/a.png", "https://v.test/1.png", "https://v.test/2.png"}},
  };
  for (auto& c : cases) EXPECT_EQ(htmlIconURLs(c.html, page), c.want) << c.what;

  // Tags that name no icon still use up the count, so 24 preload links hide the icon link after
  // them.
  std::string many;
  for (int i = 0; i < 24; ++i) many += "<link rel=preload href=/x>";
  EXPECT_THAT(htmlIconURLs(many + "<link rel=icon href=/late.png>", page), IsEmpty());  // only 24 tags are read
  // Without a usable base even a rooted href has no host to resolve against, so the result is
  // empty.
  EXPECT_THAT(htmlIconURLs("<link rel=icon href=/i.png>", "not a url"), IsEmpty());
  // The scheme becomes https, the port stays and the path is dropped. tryAll starts all four at
  // once and picks by score, so this order is not a ranking.
  EXPECT_THAT(candidates("http://v.test:8443/x"),
              ElementsAre("https://v.test:8443/apple-touch-icon.png", "https://v.test:8443/favicon-32x32.png",
                          "https://v.test:8443/favicon.ico", "https://v.test:8443/favicon.png"));
  EXPECT_THAT(candidates("nonsense"), IsEmpty());
}

// One TLS site on loopback, the only address the icon fetcher may reach.
struct Site : ::testing::Test {
  // Filled by position, as in {302, "text/plain", "", "/r1"}; an empty location sends no Location
  // header.
  struct Served {
    int status = 200;
    std::string type;
    std::string body;
    std::string location;
  };
  // Icon fetches accept public addresses only, so the loopback server needs its certificate
  // trusted and its exact address and port let through. VELTRANE_HOME puts the icon folder at
  // C:\h\icons.
  void SetUp() override {
    detail::ResetIconQuiet();
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(srv.CAFile());
    http::SetTestAllowedAddress("127.0.0.1", srv.port());
  }
  void TearDown() override {
    detail::ResetIconQuiet();
    http::SetTestAllowedAddress("", 0);
    http::SetTestCA("");
  }
  // Takes the lock because the server's handler looks in pages while requests are running. Setting
  // a path again replaces its reply.
  void Set(const std::string& path, Served p) {
    std::lock_guard lk(mu);
    pages[path] = std::move(p);
  }
  void Clear() {
    std::lock_guard lk(mu);
    pages.clear();
  }
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (auto& r : srv.Requests()) out.push_back(r.target);
    return out;
  }
  std::string Page(std::string path = "/") { return srv.URL() + path; }
  testing::FakeMachine m;
  std::mutex mu;
  std::map<std::string, Served> pages;
  // Declared last so that it is destroyed first: its handler uses mu and pages, which must outlive
  // it. A path not set answers 404, which iconGet turns into a failure.
  testing::LoopbackServer srv{[this](const testing::Received& r, testing::Conn& c) {
                                Served p{404, "text/plain", "not found here", ""};
                                {
                                  // The reply is copied under the lock and sent after it is
                                  // released, so parallel favicon requests do not wait for one
                                  // another's sending.
                                  std::lock_guard lk(mu);
                                  if (auto it = pages.find(r.target); it != pages.end()) p = it->second;
                                }
                                std::vector<std::pair<std::string, std::string>> h{{"Content-Type", p.type}};
                                if (!p.location.empty()) h.emplace_back("Location", p.location);
                                c.Reply(p.status, p.body, h);
                              },
                              true};
};

// A score of 180 is at or above the 48 that fetchIcon takes as good enough, so it returns before
// reading the page. The oversized body is cut at 524288 bytes, not refused.
TEST_F(Site, BigAppleTouchIconEndsTheSearch) {
  std::string big = png(180, 180) + std::string(600 << 10, '\0');  // a body is read up to 512 KiB only
  Set("/apple-touch-icon.png", {200, "image/png", big});
  Set("/favicon.ico", {200, "image/x-icon", ico(16, 16)});
  auto i = IconFromPage("big", Page());
  ASSERT_TRUE(i) << i.error().text();
  EXPECT_EQ(i->bytes, big.substr(0, 512 << 10));
  EXPECT_THAT(Seen(), ::testing::Not(::testing::Contains("/")));  // the page itself was never fetched
  EXPECT_TRUE(fs::Exists(R"(C:\h\icons\big.png)"));
}

// The favicon scores 16, below 48, so the page is read and its link tried. The link wins only with
// a strictly higher score: 16 against 16 keeps the favicon, 64 against 16 takes the link.
TEST_F(Site, SmallFaviconGoesOnToTheLinksWhichMustBeBigger) {
  struct Case {
    const char* key;
    std::string linked;  // the link icon's bytes
    std::string want;
  } cases[] = {
      {"same16", png(16, 16), ico(16, 16)},
      {"big64", png(64, 64), png(64, 64)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    Clear();
    Set("/favicon.ico", {200, "image/x-icon", ico(16, 16)});
    Set("/", {200, "text/html", R"(<html><link rel="icon" href="/l.png"></html>)"});
    Set("/l.png", {200, "image/png", c.linked});
    auto i = IconFromPage(c.key, Page());
    ASSERT_TRUE(i) << i.error().text();
    EXPECT_EQ(i->bytes, c.want);
  }
}

// A JPEG has no extension of its own in extFor and is stored as .png. The first answer carries the
// type found while fetching, the second the one the cached file is read back with; the bytes are
// the same.
TEST_F(Site, JpegIsStoredAsPngAndServedAsPngLater) {
  std::string jpeg = "\xff\xd8\xff\xe0" + std::string(40, 'j');
  Set("/favicon.png", {200, "image/jpeg", jpeg});
  auto first = IconFromPage("jpg", Page());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->mime, "image/jpeg");
  EXPECT_TRUE(fs::Exists(R"(C:\h\icons\jpg.png)"));
  Clear();  // the site is gone: the cache answers
  auto again = IconFromPage("jpg", Page());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mime, "image/png");
  EXPECT_EQ(again->bytes, jpeg);
}

// Each source fails for its own reason: the .ico is HTML, the .png has 10 bytes where iconGet
// wants more than 15, and the page's link is in capitals, so the good /l.png is never asked for.
TEST_F(Site, NothingUsableGivesNoIcon) {
  Set("/favicon.ico", {200, "text/html", "<html>soft 404 page</html>"});
  Set("/favicon.png", {200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)});
  Set("/", {200, "text/html", R"(<LINK REL="ICON" HREF="/l.png">)"});
  Set("/l.png", {200, "image/png", png(64, 64)});
  auto i = IconFromPage("none", Page());
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(), "官网没有可用的站点图标");
  // A failure leaves no image behind, so a later call with this key would try the site again.
  EXPECT_FALSE(fs::Exists(R"(C:\h\icons\none.png)"));
}

TEST_F(Site, FourRedirectsAreFollowedAndTheFifthIsRefused) {
  // Each /rN points to /rN-1. From /r4 the chain is r4, r3, r2, r1, r0, exactly the 5 requests
  // allowed; from /r5 those 5 are spent at /r1 and the step to /r0 is refused.
  for (int i = 1; i <= 5; ++i) Set(fmt::format("/r{}", i), {302, "text/plain", "", fmt::format("/r{}", i - 1)});
  Set("/r0", {200, "image/png", png(32, 32)});
  EXPECT_TRUE(iconGet(Page("/r4"), 1000));
  auto five = iconGet(Page("/r5"), 1000);
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().text(), HasSubstr("重定向太多"));
}

// Loopback stands in for the machine's own network: nothing there may be fetched, by an href or a
// redirect, whatever name or form of address leads there.
TEST_F(Site, AddressesInsideTheMachineAreNeverFetched) {
  // All three servers would hand out a 64 x 64 icon, so reaching one would make a lookup succeed.
  // They differ from the allowed site in address or, for the last, in port.
  testing::LoopbackServer second([](const testing::Received&, testing::Conn& c) { c.Reply(200, png(64, 64), {{"Content-Type", "image/png"}}); }, true, "127.0.0.2");
  testing::LoopbackServer v6([](const testing::Received&, testing::Conn& c) { c.Reply(200, png(64, 64), {{"Content-Type", "image/png"}}); }, true, "::1");
  testing::LoopbackServer other([](const testing::Received&, testing::Conn& c) { c.Reply(200, png(64, 64), {{"Content-Type", "image/png"}}); }, true);
  std::string o = std::to_string(other.port());
  Set("/apple-touch-icon.png", {302, "text/plain", "", second.URL() + "/a.png"});
  Set("/favicon-32x32.png", {302, "text/plain", "", v6.URL() + "/a.png"});
  Set("/favicon.ico", {302, "text/plain", "", "https://[::ffff:127.0.0.1]:" + o + "/a.png"});
  Set("/favicon.png", {302, "text/plain", "", "https://localhost:" + o + "/a.png"});
  Set("/", {200, "text/html",
            R"(<link rel="icon" href="file:///etc/passwd"><link rel="icon" href=")" + second.URL() +
                R"(/l.png"><link rel="icon" href=")" + v6.URL() + R"(/l.png">)"});
  // A second page is needed because at most three links are taken from one.
  Set("/2", {200, "text/html",
             "<link rel=icon href=https://[::ffff:127.0.0.1]:" + o + "/l.png><link rel=icon href=https://localhost:" + o +
                 "/l.png><link rel=icon href=" + other.URL() + "/l.png>"});
  for (const char* page : {"/", "/2"}) {
    // page[1] is the terminating zero for "/", giving the key "inside1"; "/2" gives "inside2".
    auto i = IconFromPage(std::string("inside") + (page[1] ? "2" : "1"), Page(page));
    ASSERT_FALSE(i) << page;
    EXPECT_EQ(i.error().text(), "官网没有可用的站点图标");
  }
  // No icon could also mean a failed fetch, so the counts show that no request arrived at all.
  EXPECT_EQ(second.RequestCount(), 0u);
  EXPECT_EQ(v6.RequestCount(), 0u);
  EXPECT_EQ(other.RequestCount(), 0u);
}

// The page and its favicons answer 404, so the package is marked and its avatar fetched. The
// avatar is stored under "-repo", which leaves the package's own key free for an icon from its
// page or direct image.
TEST_F(Site, PackagePageThatFailsIsMarkedThenTheAvatarServes) {
  Set("/org.png", {200, "image/png", png(100, 100)});
  auto i = PackageIcon("Org.App", Page("/pkgpage"), Page("/org.png"), "");
  ASSERT_TRUE(i) << i.error().text();
  EXPECT_EQ(i->bytes, png(100, 100));
  EXPECT_TRUE(PageIsBad("pkg-Org_App"));
  EXPECT_TRUE(fs::Exists(R"(C:\h\icons\pkg-Org_App-repo.png)"));
  auto before = Seen();
  EXPECT_TRUE(PackageIcon("Org.App", Page("/pkgpage"), Page("/org.png"), ""));
  auto after = Seen();
  EXPECT_EQ(after.size(), before.size());  // marked page, cached avatar: no request at all
  // With all three sources empty nothing is fetched and no mark is written.
  EXPECT_EQ(PackageIcon("Org.None", "", "", "").error().text(), "这个包没有图标来源");
  EXPECT_EQ(PkgKey(R"(A.b/c\d:e)"), "pkg-A_b_c_d_e");
}

// A site that never answers stands for a network that does not: for a minute after, no icon is
// asked of any site, so a page full of icons fails at once instead of seconds each; then they are
// fetched again.
TEST_F(Site, ARequestThatTimesOutQuietsEveryIconForAMinute) {
  // The quiet is measured on this clock, so the test can pass a minute without waiting for it. A
  // timeout at 1800000000 holds until 1800000060.
  clock::FakeClock fc{Time::FromUnix(1800000000)};
  std::optional<clock::ScopedClock> useClock;
  useClock.emplace(fc);
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  std::atomic<bool> go{false};
  testing::LoopbackServer silent(
      [&](const testing::Received&, testing::Conn&) {
        // Never answers: the client has given up by the time it is let go.
        testing::WaitUntil([&] { return go.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(5));
      },
      true);
  // One address is let through at a time, so the test points it at the silent server and later
  // back at the site.
  http::SetTestCA(silent.CAFile());
  http::SetTestAllowedAddress("127.0.0.1", silent.port());
  EXPECT_FALSE(IconDirect("silent", silent.URL() + "/a.png"));
  go = true;

  http::SetTestCA(srv.CAFile());
  http::SetTestAllowedAddress("127.0.0.1", srv.port());
  Set("/i.png", {200, "image/png", png(64, 64)});
  // Refused before any request is made, and a refusal is not cached, so the same key can succeed
  // once the quiet is over.
  EXPECT_FALSE(IconDirect("later", Page("/i.png")));
  EXPECT_TRUE(Seen().empty());  // not even asked
  fc.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(IconDirect("later", Page("/i.png")));
}

// A worker still fetching when the budget ends writes into a record of its own, not into the
// returned frame: the favicon step gives up on it and the call returns while it still runs.
TEST_F(Site, LateWorkerOutlivesItsBudget) {
  clock::FakeClock fc{Time::FromUnix(1800000000)};
  std::optional<clock::ScopedClock> useClock;
  useClock.emplace(fc);
  std::atomic<bool> go{false};
  testing::LoopbackServer slow(
      [&](const testing::Received& r, testing::Conn& c) {
        // The page answers at once with 404, so no link workers start and the held requests are
        // the favicon ones.
        if (r.target == "/") return c.Reply(404, "no page here");
        testing::WaitUntil([&] { return go.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
        // This icon would score 200 and be taken if the call waited for it, so getting none shows
        // that it did not wait.
        c.Reply(200, png(200, 200), {{"Content-Type", "image/png"}});
      },
      true);
  http::SetTestCA(slow.CAFile());
  http::SetTestAllowedAddress("127.0.0.1", slow.port());
  fc.SetAutoAdvance(true);  // every budget runs out at once
  auto i = IconFromPage("late", slow.URL() + "/");
  EXPECT_FALSE(i);  // returned with four favicon workers still waiting for their replies
  useClock.reset();  // they finish on the real clock
  go = true;  // they now finish and record into what they share with the returned call
}

}  // namespace
}  // namespace veltrane::appstore

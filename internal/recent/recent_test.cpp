/*
 * Checks the scan, its cache and the two start functions on a fake machine with a clock that moves
 * only when told, so file ages and cache age are exact to the second. Documents are planted with
 * an age relative to that clock, and a Recorder captures the commands for comparison. The scanned
 * list is static and outlives each test, so tests that need a list call Scan themselves.
 */
#include "internal/recent/recent.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::recent {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* kDocs = R"(C:\Users\u\Documents)";

// Before this binary's first scan there is no list to hand out.
class BeforeAnyScan : public ::testing::Environment {
  void SetUp() override { EXPECT_FALSE(Cached()); }
};
// GoogleTest runs this before the first test and takes ownership of the pointer. Inside a test the
// check would depend on test order.
[[maybe_unused]] ::testing::Environment* const kBeforeAnyScan = ::testing::AddGlobalTestEnvironment(new BeforeAnyScan);

class RecentTest : public ::testing::Test {
 protected:

  // A document changed age ago.
  void doc(const std::string& path, std::chrono::seconds age) {
    m.Write(path, "d");
    // Set after the write, so that the file carries the wanted age and not the time of writing.
    m.SetMtime(path, clk.Now().Add(-age).ToSys());
  }

  // useClock_ is built from clk, so clk must be declared first; members are destroyed in reverse
  // order, so it also goes last.
  clock::FakeClock clk{Time::FromUnix(1780000000)};
  clock::ScopedClock useClock_{clk};
  testing::FakeMachine m;
};

std::vector<std::string> names(const std::vector<File>& v) {
  std::vector<std::string> out;
  for (const File& f : v) out.push_back(f.name);
  return out;
}

TEST_F(RecentTest, ScanKeepsRecentDocumentsWithinTheDepthAndOutsideSkippedFolders) {
  // This and the next file lie one day inside and one day outside the 60-day limit.
  doc(std::string(kDocs) + R"(\fresh.docx)", 59 * 24h);
  doc(std::string(kDocs) + R"(\stale.docx)", 61 * 24h);
  // Four folders down is still found; the next file, five down, is not.
  doc(std::string(kDocs) + R"(\a\b\c\d\x.docx)", 1h);
  doc(std::string(kDocs) + R"(\a\b\c\d\e\y.docx)", 1h);
  doc(std::string(kDocs) + R"(\p\node_modules\n.md)", 1h);
  doc(std::string(kDocs) + R"(\AppData\ad.txt)", 1h);
  doc(std::string(kDocs) + R"(\Vendor\v.txt)", 30min);  // skipped names compare with their case
  doc(std::string(kDocs) + R"(\img.png)", 1h);
  doc(R"(C:\Users\u\Desktop\D.PDF)", 2h);
  doc(R"(C:\Users\u\OneDrive\Documents\od.xlsx)", 3h);
  m.SetEnv("OneDrive", R"(C:\Users\u\OneDrive)");  // the same folder as the home's OneDrive: once

  auto files = Scan();
  // Ordered by age: 30 minutes, 1, 2 and 3 hours, 59 days. The creation order above differs, so
  // the sort is tested too.
  EXPECT_THAT(names(files), ElementsAre("v.txt", "x.docx", "D.PDF", "od.xlsx", "fresh.docx"));
  ASSERT_GE(files.size(), 3u);
  const File& d = files[2];
  EXPECT_EQ(d.path, R"(C:\Users\u\Desktop\D.PDF)");
  EXPECT_EQ(d.dir, R"(C:\Users\u\Desktop)");
  EXPECT_EQ(d.ext, "pdf");
  EXPECT_EQ(d.size, 1);
  EXPECT_EQ(d.modTime, 1780000000 - 7200);
  EXPECT_EQ(d.modText, Format(Time::FromUnix(1780000000 - 7200).Local(), "2006-01-02 15:04"));
}

TEST_F(RecentTest, OnlyTheEightyNewestAreListedAndOpenable) {
  // Ages run from 1 to 100 minutes, so d000 is the newest and d079 the eightieth.
  for (int i = 0; i < 100; ++i) doc(fmt::format(R"({}\d{:03}.txt)", kDocs, i), std::chrono::seconds(60 * (i + 1)));
  auto files = Scan();
  ASSERT_EQ(files.size(), 80u);
  EXPECT_EQ(files.front().name, "d000.txt");
  EXPECT_EQ(files.back().name, "d079.txt");

  platform::exec::Recorder rec([](const platform::exec::Command&) {
    return std::optional<platform::exec::HookReply>(platform::exec::HookReply{});
  });
  // The file exists and has a listed extension; being number 81 is the sole reason for the
  // refusal.
  auto st = Open(std::string(kDocs) + R"(\d080.txt)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "这个文件不在最近扫描结果里，先刷新列表");
  EXPECT_TRUE(rec.Argvs().empty());
}

TEST_F(RecentTest, OpenAndRevealStartTheToolsWithTheListedPathAsOneArgument) {
  // The space, semicolon, ampersand and quote would be split or reinterpreted if the path went
  // through a shell or were cut at blanks.
  std::string odd = std::string(kDocs) + R"(\a b;c&d'e.docx)";
  doc(odd, 1h);
  doc(std::string(kDocs) + R"(\gone.docx)", 1h);
  ASSERT_EQ(Scan().size(), 2u);
  // Removed after the scan, so it is still listed and its refusal must come from the look at the
  // disk.
  ASSERT_TRUE(platform::fs::Remove(std::string(kDocs) + R"(\gone.docx)"));

  platform::exec::Recorder rec([](const platform::exec::Command&) {
    return std::optional<platform::exec::HookReply>(platform::exec::HookReply{});
  });
  // Upper case, a doubled backslash and a trailing space still find the entry, and the tool
  // receives the listed spelling.
  ASSERT_TRUE(Open(R"(C:\USERS\U\DOCUMENTS\\A B;C&D'E.DOCX )"));
  ASSERT_TRUE(Reveal(odd));
  EXPECT_THAT(rec.Argvs(), ElementsAre(ElementsAre("rundll32.exe", "url.dll,FileProtocolHandler", odd),
                                       ElementsAre("explorer.exe", "/select," + odd)));

  struct {
    std::string path, text;
  } refused[] = {
      {"  ", "路径为空"},
      {std::string(kDocs) + R"(\gone.docx)", "文件不存在或已被移走：gone.docx"},
      {R"(C:\Users\u\Desktop\other.docx)", "这个文件不在最近扫描结果里，先刷新列表"},
  };
  // It exists on disk but came after the scan, so only the list can refuse it.
  m.Write(R"(C:\Users\u\Desktop\other.docx)", "exists");
  // Drops the two successful starts, so the final check covers the refusals alone.
  rec.Reset();
  for (const auto& r : refused) {
    for (auto fn : {Open, Reveal}) {
      auto st = fn(r.path);
      ASSERT_FALSE(st) << r.path;
      EXPECT_EQ(st.error().text(), r.text);
    }
  }
  EXPECT_TRUE(rec.Argvs().empty());
}

TEST_F(RecentTest, CachedFollowsItsContract) {
  EXPECT_THAT(Scan(), ::testing::IsEmpty());
  EXPECT_FALSE(Cached());

  doc(std::string(kDocs) + R"(\a.docx)", 1h);
  ASSERT_EQ(Scan().size(), 1u);
  auto c = Cached();
  ASSERT_TRUE(c);
  // Changes the returned copy; the next call must still give the stored list.
  c->clear();
  c->push_back(File{.name = "forged"});
  // Exactly 600 seconds is still fresh. The one second added further down ends it.
  clk.Advance(600s);
  auto again = Cached();
  ASSERT_TRUE(again);
  EXPECT_THAT(names(*again), ElementsAre("a.docx"));
  clk.Advance(1s);
  EXPECT_FALSE(Cached());
}

TEST_F(RecentTest, NoRootMeansAnEmptyListAndNothingOpenable) {
  doc(std::string(kDocs) + R"(\a.docx)", 1h);
  ASSERT_EQ(Scan().size(), 1u);
  // Leaves no folder to walk. The document is still on disk, yet the empty scan takes it off the
  // openable list.
  m.UnsetEnv("USERPROFILE");
  EXPECT_THAT(Scan(), ::testing::IsEmpty());
  EXPECT_FALSE(Cached());
  EXPECT_EQ(Open(std::string(kDocs) + R"(\a.docx)").error().text(), "这个文件不在最近扫描结果里，先刷新列表");
}

}  // namespace
}  // namespace veltrane::recent

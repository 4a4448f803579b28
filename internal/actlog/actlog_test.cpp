/*
 * Exercises the activity log through its file on a fake machine with a fixed clock, so a written
 * line can be compared byte for byte. Most tests plant raw lines, append with Add, then check
 * through Load or the raw text. The choice matters: Load may rewrite a file that has damaged
 * lines, so what Add left behind is checked with read.
 */
#include "internal/actlog/actlog.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::actlog {
namespace {

class ActlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\data)");
    useClock_.emplace(clock_);
  }

  std::string file() const { return R"(C:\data\activity.jsonl)"; }
  std::string read() const { return platform::fs::ReadFile(file()).value_or(""); }
  void writeLines(size_t n) {
    std::string all;
    // The texts count up from 1, so a test can tell which lines survived a cut.
    for (size_t i = 1; i <= n; ++i)
      all += fmt::format(R"({{"time":"2026-01-01 00:00:00","kind":"k","text":"{}"}})", i) + "\n";
    m_.Write(file(), all);
  }

  testing::FakeMachine m_;
  clock::FakeClock clock_{Time::Date(2026, 12, 15, 9, 5, 7, 0, Time::Zone::kLocal)};
  // Declared after clock_ so that the override ends before the clock it refers to is destroyed.
  std::optional<clock::ScopedClock> useClock_;
};

TEST_F(ActlogTest, AddWritesOneEscapedLineAndCreatesTheFolder) {
  Add("清理", "a<b");
  EXPECT_EQ(read(), "{\"time\":\"2026-12-15 09:05:07\",\"kind\":\"清理\",\"text\":\"a\\u003cb\"}\n");
}

TEST_F(ActlogTest, EmptyTextWritesNothing) {
  Add("清理", "");
  EXPECT_FALSE(platform::fs::Exists(file()));
  Add("", "x");  // the kind may be empty
  EXPECT_NE(read().find(R"("kind":"")"), std::string::npos);
}

TEST_F(ActlogTest, TheLineAfterTwoThousandCutsToTheNewest1200) {
  writeLines(2000);
  Add("k", "2001");
  auto entries = Load(0);
  ASSERT_EQ(entries.size(), keepLines);
  EXPECT_EQ(entries.front().text, "2001");
  // 2001 lines exceed the limit of 2000, and the newest 1200 of them run from 2001 - 1200 + 1 =
  // 802 to 2001.
  EXPECT_EQ(entries.back().text, "802");
  EXPECT_FALSE(platform::fs::Exists(file() + ".tmp"));
}

TEST_F(ActlogTest, UpToTwoThousandLinesStayUncut) {
  writeLines(1999);
  Add("k", "2000");
  EXPECT_EQ(Load(0).size(), 2000u);
}

TEST_F(ActlogTest, LoadSkipsDamagedLinesNewestFirst) {
  // Two lines are damaged: the one that is not JSON and the one whose time is a number. The padded
  // line still decodes, and so does the last one without its newline.
  m_.Write(file(),
           "{\"time\":\"t1\",\"kind\":\"k\",\"text\":\"one\"}\n"
           "\n"
           "not json\n"
           "{\"time\":1,\"kind\":\"k\",\"text\":\"wrong type\"}\n"
           "  {\"time\":\"t2\",\"kind\":\"k\",\"text\":\"two\"}  \n"
           "{\"time\":\"t3\",\"kind\":\"k\",\"text\":\"three\"}");
  auto all = Load(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, "three");
  EXPECT_EQ(all[2].text, "one");
  auto two = Load(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "two");
  EXPECT_TRUE(Damage()) << "the bad lines are kept aside";
}

TEST_F(ActlogTest, CutDropsBlankLinesAndKeepsInvalidOnes) {
  std::string all;
  // This gives 1000 valid, 1000 garbage and 1000 blank lines. Blank ones are not counted, so the
  // append makes 2001 and triggers the cut, which does not ask whether a line decodes.
  for (int i = 0; i < 2000; ++i) all += i % 2 ? "garbage\n\n" : "{\"text\":\"x\"}\n";
  m_.Write(file(), all);
  Add("k", "last");
  std::string after = read();
  EXPECT_EQ(after.find("\n\n"), std::string::npos);
  EXPECT_NE(after.find("garbage"), std::string::npos);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1200);
}

TEST_F(ActlogTest, LogsReply) {
  EXPECT_EQ(*json::Encode(Logs(200)), R"({"items":null})");
  Add("设置", "x");
  EXPECT_EQ(Logs(0).items->size(), 1u);

  // Zero and negative counts pass through, and Load takes both as no limit. The plus sign is
  // stripped beforehand because from_chars does not accept one.
  struct { const char* value; bool present; int want; } cases[] = {
      {"120", true, 120}, {"0", true, 0}, {"-5", true, -5}, {"abc", true, 200},
      {"12abc", true, 12}, {"", true, 200}, {"", false, 200}, {"+7", true, 7},
  };
  for (auto& c : cases) EXPECT_EQ(ParseCount(c.value, c.present), c.want) << c.value;
}

TEST_F(ActlogTest, DamageInTheFileNeverHidesTheEntriesAfterIt) {
  // At 2 MiB the stretch is over the 1 MiB line limit, and its NUL byte would end any handling
  // that treats the file as a C string.
  std::string binary(2 << 20, '\x01');  // longer than any line, no newline in it
  binary[7] = '\0';
  m_.Write(file(), R"({"time":"t","kind":"k","text":"before"})" "\n" + binary + "\n\xff\xfe junk\n" +
                       R"({"time":"t","kind":"k","text":"after"})" "\n" + R"({"time":"t","kind":"k","te)");
  // The file ends inside a line, so Add writes a newline first; otherwise the new entry would be
  // joined to the broken one and lost with it.
  Add("k", "new");  // the cut-short last line does not swallow it
  std::vector<std::string> texts;
  for (const Entry& e : Load(0)) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"new", "after", "before"}));
}

TEST_F(ActlogTest, AFailedAppendIsSaidOnceInTheProcessLog) {
  std::string logged;
  log::CaptureForTest(&logged);
  platform::fs::FaultScope faults(file(), platform::fs::Fault::kAccessDenied);
  Add("k", "lost 1");
  Add("k", "lost 2");
  faults.Clear();
  // This success ends the first run of failures, so "lost 3" is reported again while "lost 2" was
  // not.
  Add("k", "kept");
  faults.Add(file(), platform::fs::Fault::kAccessDenied);
  Add("k", "lost 3");
  faults.Clear();
  // The capture points at a local string, so it is switched off before that string goes away.
  log::CaptureForTest(nullptr);
  size_t said = 0;
  for (size_t at = 0; (at = logged.find("操作记录写入失败", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 2u);  // once per run of failures
  ASSERT_EQ(Load(0).size(), 1u);
  EXPECT_EQ(Load(0)[0].text, "kept");
}

}  // namespace
}  // namespace veltrane::actlog

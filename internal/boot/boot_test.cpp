#include "internal/boot/boot.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "platform/exec.h"
#include "platform/sys.h"
#include "testing/host_tool.h"

namespace veltrane::boot {
namespace {

// Lines as the query prints them, newest first, with boot times in seconds.
std::string lines(std::initializer_list<double> bootSec) {
  std::string out;
  int day = 28;
  for (double s : bootSec) out += fmt::format("2026-11-{:02} 08:00:00|{}|{}|{}\r\n", day--, s * 1000, s * 500, s * 500);
  return out;
}

TEST(Parse, MedianAndMean) {
  struct Case {
    std::string out;
    int count;
    double avg;
    size_t records;
  };
  const Case cases[] = {
      {lines({30, 32, 35, 31, 120}), 4, 32.0, 5},  // 120 is above twice the median of 32
      {lines({20, 50}), 2, 35.0, 2},               // median 35, both kept
      // Only the newest seven enter the median and the mean; the three old slow ones do not.
      {lines({10, 10, 10, 10, 10, 10, 10, 90, 90, 90}), 7, 10.0, 10},
  };
  for (const auto& c : cases) {
    Info i = parse(c.out);
    EXPECT_TRUE(i.available) << c.out;
    EXPECT_EQ(i.count, c.count) << c.out;
    EXPECT_EQ(i.avgSec, c.avg) << c.out;
    ASSERT_TRUE(i.records);
    EXPECT_EQ(i.records->size(), c.records);
    ASSERT_TRUE(i.last);
    EXPECT_EQ(i.last->at, "2026-11-28 08:00:00");
    EXPECT_EQ(i.note, sourceNote);
  }
}

TEST(Parse, LinesThatDoNotCount) {
  Info i = parse(
      "2026-11-01 08:00:00|0|1|1\n"
      "2026-11-01 08:00:00||1|1\n"
      "2026-11-01 08:00:00|NaN|1|1\n"
      "2026-11-01 08:00:00|Inf|1|1\n"
      "2026-11-01 08:00:00|-Infinity|1|1\n"
      "2026-11-01 08:00:00|-5|1|1\n"
      "2026-11-01 08:00:00|abc|1|1\n"
      "2026-11-01 08:00:00|1|2\n"
      "2026-11-01 08:00:00|1|2|3|4\n"
      "no separator\n"
      "  2026-11-02 09:30:00 | 12345.6 |  | 0x1p10 \n");
  ASSERT_TRUE(i.available);
  ASSERT_EQ(i.records->size(), 1u);
  const Record& r = (*i.records)[0];
  EXPECT_EQ(r.at, "2026-11-02 09:30:00 ");  // the first field as printed
  EXPECT_EQ(r.bootSec, 12.3);
  EXPECT_EQ(r.mainSec, 0);  // empty counts 0
  EXPECT_EQ(r.postSec, 1.0);
  auto text = json::Encode(i);
  ASSERT_TRUE(text);  // finite figures only, so the reply always encodes
}

TEST(Parse, NothingGivesTheNote) {
  for (std::string_view out : {"", "\n\n", "garbage|x\n"}) {
    Info i = parse(out);
    EXPECT_FALSE(i.available);
    EXPECT_EQ(i.note, noRecordNote);
    auto text = json::Encode(i);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"available":false,"avgSec":0,"count":0,"records":null,"note":"还没有开机耗时记录，重启一次后就有了"})");
  }
}

TEST(Read, RunsTheEventQuery) {
  std::string script;
  platform::exec::ScopedHook hook([&](const platform::exec::Command& c) -> std::optional<platform::exec::HookReply> {
    script = c.args.empty() ? "" : c.args.back();
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = lines({30, 40})}};
  });
  Info i = Read();
  EXPECT_TRUE(i.available);
  EXPECT_EQ(i.avgSec, 35);
  EXPECT_NE(script.find("-MaxEvents 12"), std::string::npos) << script;
  EXPECT_NE(script.find("Microsoft-Windows-Diagnostics-Performance/Operational"), std::string::npos);

  // A failing run is still parsed; one that printed nothing has the log note.
  hook.Set([&](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 1, .out = lines({30})}};
  });
  EXPECT_TRUE(Read().available);
  hook.Set([&](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 1, .out = " \r\n"}};
  });
  EXPECT_EQ(Read().note, noLogNote);
}

// No PowerShell: the journal's earlier boots give the history and the typical time.
TEST(Read, EarlierBootsFromTheHostsJournal) {
  auto entry = [](const std::string& boot, uint64_t startSec, uint64_t userUs) {
    return fmt::format(R"({{"__REALTIME_TIMESTAMP":"{}","__MONOTONIC_TIMESTAMP":"5000000","_BOOT_ID":"{}",)"
                       R"("_PID":"1","KERNEL_USEC":"1000000","USERSPACE_USEC":"{}"}})" "\n",
                       startSec * 1000000 + 5000000, boot, userUs);
  };
  platform::sys::ScopedHostToolHook tools([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv[0] == "systemctl") return std::string("FinishTimestampMonotonic=20000000\n");
    if (argv[0] != "journalctl") return std::nullopt;
    // 2 s, 3 s and 99 s besides the current 20 s: the outlier is set aside.
    return entry("b1", 1700000000, 1000000) + entry("b2", 1700100000, 2000000) + entry("b3", 1700200000, 98000000);
  });
  Info i = Read();
  ASSERT_TRUE(i.available) << i.note;
  ASSERT_TRUE(i.records);
  ASSERT_EQ(i.records->size(), 4u);
  EXPECT_EQ(i.last->bootSec, 20);
  EXPECT_EQ((*i.records)[1].bootSec, 99);
  EXPECT_EQ((*i.records)[1].mainSec, 99);
  EXPECT_EQ((*i.records)[3].bootSec, 2);
  // Median (20 + 3) / 2 = 11.5; 99 is above twice that and does not count.
  EXPECT_EQ(i.count, 3);
  EXPECT_DOUBLE_EQ(i.avgSec, 8.3);
}

// No PowerShell here: the machine's own record of the current boot, where systemd keeps one.
TEST(Read, ThisMachine) {
  Info i = Read();
  if (!platform::sys::BootRecord()) {
    EXPECT_FALSE(i.available);
    EXPECT_EQ(i.note, noLogNote);
    GTEST_SKIP() << "the machine did not boot with systemd";
  }
  ASSERT_TRUE(i.available);
  ASSERT_GE(i.records->size(), 1u);  // the journal may add earlier boots
  // The kernel counts the boot instant in whole seconds down, uptime -s rounds it: a second apart
  // on a machine that booted in the second half of a second.
  std::string theirs(text::TrimSpace(testing::HostOutput("uptime -s")));
  auto ours = ParseInLocal(kDateTime, i.last->at), up = ParseInLocal(kDateTime, theirs);
  ASSERT_TRUE(ours) << i.last->at;
  ASSERT_TRUE(up) << "uptime -s printed " << theirs << " (procps)";
  EXPECT_LE(std::abs(ours->Sub(*up).count()), 1'000'000'000) << i.last->at << " vs " << theirs;
  EXPECT_GT(i.last->bootSec, 0);
}

}  // namespace
}  // namespace veltrane::boot

/*
 * Checks the process table at three levels: the text parsers for single /proc records, List and
 * Get over a made-up table, and both calls on the running host. The parser tests feed literal
 * strings and need no process at all. The made-up table has rows whose every figure is known, so
 * units, order and path translation can be compared exactly. On the live host only facts that hold
 * on any machine are checked, with ps as the second opinion.
 */
#include "platform/proc.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/procfs.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"
#include "testing/host_tool.h"

namespace veltrane::platform::proc {
namespace {

TEST(ProcStat, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string comm;
    char state;
    int32_t ppid;
    uint64_t utime, starttime, rss;
  };
  // In the first row ppid is the number after the state letter (1), utime the 14th field (12),
  // starttime the 22nd (555) and rss the 24th (44), counting the pid as the first. The refused
  // texts are cut short, lack the parentheses, have a word for the ppid, or are empty.
  const Case cases[] = {
      {"7 (sleep) S 1 7 7 0 -1 4194304 1 0 0 0 12 3 0 0 20 0 1 0 555 1000 44 18446744073709551615", true, "sleep", 'S', 1,
       12, 555, 44},
      // A name may hold spaces and parentheses; the last ")" ends it.
      {"8 (a) b) (c) T 5 8 8 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 1000 3 0", true, "a) b) (c", 'T', 5, 1, 9, 3},
      {"9 (x) R 1 2 3", false, "", 0, 0, 0, 0, 0},
      {"9 x R 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 1000 3 0", false, "", 0, 0, 0, 0, 0},
      {"9 (x) R one 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 1000 3 0", false, "", 0, 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = procfs::ParseStat(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->comm, c.comm);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->ppid, c.ppid);
    EXPECT_EQ(s->utime, c.utime);
    EXPECT_EQ(s->starttime, c.starttime);
    EXPECT_EQ(s->rss, c.rss);
  }
}

// The framework builds a new fixture for each test, so rows and files added by one never show in
// another.
class FakeTable : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  testing::FakeProc t;
};

TEST_F(FakeTable, RowsCarryWhatWasAskedFor) {
  m.Write(R"(C:\Program Files\App\app.exe)");
  std::string exe = m.Host(R"(C:\Program Files\App\app.exe)");
  long hz = ::sysconf(_SC_CLK_TCK);
  // Times are given in clock ticks as multiples of hz, so the expected seconds hold at any tick
  // rate: hz * 3 ticks is 3 seconds of user time.
  t.Add({.pid = 40, .ppid = 1, .exe = exe + " (deleted)", .state = 'T', .utime = uint64_t(hz) * 3,
         .stime = uint64_t(hz), .starttime = uint64_t(hz) * 10, .rssPages = 256,
         .argv = {exe, "a b", "c"}, .io = true, .rchar = 7, .wchar = 9});
  t.Add({.pid = 2, .ppid = 0, .comm = "kthreadd"});          // a kernel thread: no image
  t.Add({.pid = 41, .exe = "/nowhere/on/this/machine/x"});    // no mount shows it
  t.Write("99/cmdline", "");                                  // exited: no stat left

  auto all = List(kAll);
  ASSERT_TRUE(all) << all.error().text();
  // Four pids were written, but 99 has no stat and gets no row. The rest come back as 2, 40, 41
  // although 40 was added first.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].pid, 2);
  EXPECT_EQ((*all)[0].name, "");
  EXPECT_EQ((*all)[0].kernelName, "kthreadd");
  EXPECT_EQ((*all)[2].image, "");

  const Process& p = (*all)[1];
  EXPECT_EQ(p.pid, 40);
  EXPECT_EQ(p.ppid, 1);
  EXPECT_EQ(p.image, R"(C:\Program Files\App\app.exe)");
  EXPECT_EQ(p.name, "app.exe");
  // A start of hz * 10 ticks is 10 seconds after boot, so this expects a boot time of 1700000000.
  EXPECT_EQ(p.start, Time::FromUnix(1700000010));
  EXPECT_DOUBLE_EQ(p.userSec, 3);
  EXPECT_DOUBLE_EQ(p.systemSec, 1);
  // rss counts pages: with 4096-byte pages, 256 of them make 1048576 bytes.
  EXPECT_EQ(p.workingSet, 256u * uint64_t(::sysconf(_SC_PAGESIZE)));
  EXPECT_TRUE(p.stopped);
  EXPECT_TRUE(p.ioReadable);
  EXPECT_EQ(p.readBytes, 7u);
  EXPECT_EQ(p.writeBytes, 9u);
  EXPECT_EQ(p.commandLine, R"("C:\Program Files\App\app.exe" "a b" c)");

  // With no field bits set, the parent pid is still filled and the optional members keep their
  // defaults, even for this stopped process.
  auto bare = Get(40, 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ppid, 1);
  EXPECT_EQ(bare->image, "");
  EXPECT_TRUE(bare->start.IsZero());
  EXPECT_EQ(bare->workingSet, 0u);
  EXPECT_FALSE(bare->stopped);
  EXPECT_EQ(bare->commandLine, "");
  EXPECT_EQ(Get(99, kAll).error().code(), Errc::kNotFound);
}

TEST(ProcWriters, FdinfoFlagsAndSharedWritableMappings) {
  // The flags are octal: 0100002 is 32770, which a decimal read would get wrong.
  EXPECT_EQ(procfs::FdinfoFlags("pos:\t0\nflags:\t0100002\nmnt_id:\t30\n"), 0100002u);
  EXPECT_EQ(procfs::FdinfoFlags("pos:\t0\n"), std::nullopt);
  EXPECT_EQ(procfs::FdinfoFlags("flags:\tx\n"), std::nullopt);
  struct {
    std::string_view line;
    bool writes;
    uint64_t inode;
    std::string_view path;
  } cases[] = {
      {"7f00-7f10 rw-s 00000000 08:01 1234   /home/u/a b.log (deleted)", true, 1234, "/home/u/a b.log (deleted)"},
      {"7f00-7f10 rw-p 00000000 08:01 1234   /home/u/x", false, 0, ""},  // private: a write stays in the process
      {"7f00-7f10 r--s 00000000 08:01 1234   /home/u/x", false, 0, ""},
      {"7f00-7f10 rw-s 00000000 00:05 99", true, 99, ""},
      {"rw-s", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto m = procfs::SharedWritableMapping(c.line);
    ASSERT_EQ(m.has_value(), c.writes) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->inode, c.inode) << c.line;
    EXPECT_EQ(m->path, c.path) << c.line;
    EXPECT_TRUE(m->device.has_value()) << c.line;
  }
}

TEST(HostTable, PidsWithAnImageAreThoseOfPs) {
  // ps before and after: processes that start or exit during the run don't count.
  auto psExe = [] {
    std::map<int32_t, bool> out;
    std::istringstream in(testing::HostOutput("ps -e -o pid=,exe="));
    int32_t pid;
    std::string exe;
    while (in >> pid >> exe) out[pid] = exe != "-";
    return out;
  };
  auto before = psExe();
  auto list = List(kImage);
  auto after = psExe();
  ASSERT_TRUE(list);
  ASSERT_FALSE(before.empty()) << "ps is missing (procps)";
  std::set<int32_t> ours;
  for (const auto& p : *list) {
    if (!p.name.empty()) ours.insert(p.pid);
  }
  size_t compared = 0;
  for (const auto& [pid, hasExe] : before) {
    auto it = after.find(pid);
    // A pid counts only if both ps runs list it and agree on whether it has an image.
    if (it == after.end() || it->second != hasExe) continue;
    EXPECT_EQ(ours.contains(pid), hasExe) << "pid " << pid;
    compared++;
  }
  // Without this floor the loop could skip every pid and the test would pass having compared
  // nothing.
  EXPECT_GT(compared, 2u);
  EXPECT_TRUE(ours.contains(::getpid()));
}

TEST(HostTable, OwnRow) {
  auto self = Get(::getpid(), kAll);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->ppid, ::getppid());
  // Holds only while the test binary is called platform_test.
  EXPECT_EQ(self->name, "platform_test");
  EXPECT_GT(self->workingSet, 0u);
  EXPECT_TRUE(self->ioReadable);
  EXPECT_FALSE(self->start.IsZero());
  EXPECT_EQ(Get(0, kAll).error().code(), Errc::kNotFound);
}

}  // namespace
}  // namespace veltrane::platform::proc

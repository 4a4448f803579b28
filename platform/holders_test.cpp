/*
 * Checks which processes are reported as holding a folder, and how a rename of that folder fares
 * meanwhile. Each test builds a folder in a fake machine, has a file in it held open, locked or
 * mapped, or a subfolder used as working directory, and compares what HoldersOf returns with the
 * process that does it. Once the child is reaped the list must be empty again, and a descriptor of
 * the calling process is not listed.
 */
#include "platform/holders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/child.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

TEST(Holders, AFolderWithAFileHeldInAnotherProcessIsInUseUntilItLetsGo) {
  enum class Hold { kOpen, kLock, kMap, kCwd };
  // Every pass gets its own machine and child, because its last step renames the folder away.
  for (Hold how : {Hold::kOpen, Hold::kLock, Hold::kMap, Hold::kCwd}) {
    testing::FakeMachine m;
    m.Write(R"(C:\Apps\Foo\sub\log.txt)", "line\n");
    std::string file = m.Host(R"(C:\Apps\Foo\sub\log.txt)");
    testing::Child child(how == Hold::kOpen   ? testing::Child::Hold(file)
                         : how == Hold::kLock ? testing::Child::Lock(file)
                         : how == Hold::kMap  ? testing::Child::MapFile(file)
                                              : testing::Child::WorkIn(m.Host(R"(C:\Apps\Foo\sub)")));
    ASSERT_TRUE(child.Alive());
    pid_t pid = child.pid();
    auto h = HoldersOf(R"(C:\Apps\Foo)");
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_EQ(h->size(), 1u) << static_cast<int>(how);
    EXPECT_EQ((*h)[0].pid, pid);
    // A lock taken by a name inside the folder is expected as 打开, the same as a plain open; 加锁 is
    // expected in the next test, where the locker's name lies outside.
    EXPECT_EQ((*h)[0].how, how == Hold::kMap ? "映射" : how == Hold::kCwd ? "当前目录" : "打开");
    EXPECT_NE(HolderNames(*h).find(fmt::format("（pid {}）", pid)), std::string::npos) << HolderNames(*h);

    auto r = Rename(R"(C:\Apps\Foo)", R"(C:\Apps\Foo.moving)");
    // The refused rename must name the holder's pid and leave the folder under its old name.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Errc::kInUse)) << r.error().text();
    EXPECT_NE(r.error().text().find(fmt::format("pid {}", pid)), std::string::npos) << r.error().text();
    EXPECT_TRUE(IsDir(R"(C:\Apps\Foo)"));
    // A folder beside it is not held.
    m.Mkdir(R"(C:\Apps\Bar)");
    EXPECT_TRUE(HoldersOf(R"(C:\Apps\Bar)")->empty());

    // The rename refused above must now succeed, so the child was all that stood in its way.
    child.Reap();
    EXPECT_TRUE(HoldersOf(R"(C:\Apps\Foo)")->empty());
    ASSERT_TRUE(Rename(R"(C:\Apps\Foo)", R"(C:\Apps\Foo.moving)"));
  }
}

// A lock holds the folder even when the locker reached the file by a name outside it (a hard link):
// the lock is found by the file itself, however deep in the folder it lies.
TEST(Holders, ALockOnAFileBelowHoldsTheFolder) {
  testing::FakeMachine m;
  m.Write(R"(C:\Apps\Foo\sub\deep\log.txt)", "line\n");
  m.Write(R"(C:\Apps\Foo\a.txt)", "a");
  std::string outside = m.Host(R"(C:\Apps\log.lnk)");
  ASSERT_EQ(::link(m.Host(R"(C:\Apps\Foo\sub\deep\log.txt)").c_str(), outside.c_str()), 0);
  testing::Child child(testing::Child::Lock(outside));
  ASSERT_TRUE(child.Alive());
  auto h = HoldersOf(R"(C:\Apps\Foo)");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].pid, child.pid());
  EXPECT_EQ((*h)[0].how, "加锁");
  child.Reap();
  EXPECT_TRUE(HoldersOf(R"(C:\Apps\Foo)")->empty());
}

TEST(Holders, ThisProcessItselfIsNoHolder) {
  testing::FakeMachine m;
  m.Write(R"(C:\Apps\Foo\a.txt)", "a");
  // The descriptor stays open across the query; closing it earlier would make the empty list prove
  // nothing.
  int fd = ::open(m.Host(R"(C:\Apps\Foo\a.txt)").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HoldersOf(R"(C:\Apps\Foo)")->empty());
  ::close(fd);
}

}  // namespace
}  // namespace veltrane::platform::fs

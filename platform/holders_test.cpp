#include "platform/holders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

enum class Hold { kOpen, kLock, kMap };

// A child process that holds host file path the given way until killed; returns once it does.
pid_t holdInChild(const std::string& path, Hold how) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) ::_exit(1);
    if (how == Hold::kLock) {
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (::fcntl(fd, F_SETLK, &l) != 0) ::_exit(2);
    }
    if (how == Hold::kMap) {
      if (::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(3);
      ::close(fd);  // only the mapping holds it now
    }
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Holders, AFolderWithAFileHeldInAnotherProcessIsInUseUntilItLetsGo) {
  for (Hold how : {Hold::kOpen, Hold::kLock, Hold::kMap}) {
    testing::FakeMachine m;
    m.Write(R"(C:\Apps\Foo\sub\log.txt)", "line\n");
    pid_t pid = holdInChild(m.Host(R"(C:\Apps\Foo\sub\log.txt)"), how);
    auto h = HoldersOf(R"(C:\Apps\Foo)");
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_EQ(h->size(), 1u) << static_cast<int>(how);
    EXPECT_EQ((*h)[0].pid, pid);
    EXPECT_EQ((*h)[0].how, how == Hold::kMap ? "映射" : "打开");
    EXPECT_NE(HolderNames(*h).find(fmt::format("（pid {}）", pid)), std::string::npos) << HolderNames(*h);

    auto r = Rename(R"(C:\Apps\Foo)", R"(C:\Apps\Foo.moving)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Errc::kInUse)) << r.error().text();
    EXPECT_NE(r.error().text().find(fmt::format("pid {}", pid)), std::string::npos) << r.error().text();
    EXPECT_TRUE(IsDir(R"(C:\Apps\Foo)"));
    // A folder beside it is not held.
    m.Mkdir(R"(C:\Apps\Bar)");
    EXPECT_TRUE(HoldersOf(R"(C:\Apps\Bar)")->empty());

    end(pid);
    EXPECT_TRUE(HoldersOf(R"(C:\Apps\Foo)")->empty());
    ASSERT_TRUE(Rename(R"(C:\Apps\Foo)", R"(C:\Apps\Foo.moving)"));
  }
}

TEST(Holders, ThisProcessItselfIsNoHolder) {
  testing::FakeMachine m;
  m.Write(R"(C:\Apps\Foo\a.txt)", "a");
  int fd = ::open(m.Host(R"(C:\Apps\Foo\a.txt)").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HoldersOf(R"(C:\Apps\Foo)")->empty());
  ::close(fd);
}

}  // namespace
}  // namespace veltrane::platform::fs

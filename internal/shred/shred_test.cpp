#include "internal/shred/shred.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/shred/shred_internal.h"
#include "testing/deep_chain.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::shred {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = platform::fs;

constexpr const char* kDesk = R"(C:\Users\u\Desktop)";

class ShredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.SetExePath(R"(C:\Tools\Veltrane\veltrane.exe)");
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  }

  std::string desk(std::string_view rel) { return std::string(kDesk) + "\\" + std::string(rel); }
  bool exists(std::string_view win) { return std::filesystem::exists(std::filesystem::symlink_status(m.Host(win))); }
  std::string content(std::string_view win) { return fs::ReadFile(win).value_or("<unreadable>"); }

  // The check and the whole job on this thread.
  Result run(const std::vector<std::string>& paths, int passes) {
    Checked c = check(paths, hostFS());
    Result job;
    job.started = clock::Now();
    job.running = true;
    job.total = c.result.count;
    shredAll(job, c, passes);
    return job;
  }

  // Waits for the latest job to end (the job runs on its own task).
  Result waitDone(const std::string& id) {
    Result done;
    if (testing::WaitUntil(
            [&] {
              auto p = Progress(id);
              if (p && p->done) done = *p;
              return p && p->done;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(2)))
      return done;
    ADD_FAILURE() << "job did not end";
    return {};
  }

  testing::FakeMachine m;
};

TEST_F(ShredTest, RefusedAndBlankPathsLeaveNothingToShred) {
  m.AddDrive('D');
  m.Write(R"(C:\Windows\x)", "sys");
  m.Write(R"(C:\Tools\Veltrane\y)", "own");
  std::vector<std::string> paths = {R"(C:\Windows\x)", R"(C:\Tools\Veltrane\y)", R"(D:\)", "  ", R"(rel\x)"};
  CheckResult r = Check(paths);
  EXPECT_THAT(r.skipped, ElementsAre(R"(C:\Windows\x · 位于受保护的位置 C:\Windows（系统目录）之内，不能粉碎)",
                                     R"(C:\Tools\Veltrane\y · 位于受保护的位置 C:\Tools\Veltrane（本程序自身目录）之内，不能粉碎)",
                                     R"(D:\ · 是受保护的位置（磁盘根目录），不能粉碎)", R"(rel\x · 路径无效)"));
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(json::Encode(Check({"  "})).value_or(""),
            R"({"files":[],"count":0,"bytesMB":0,"dirs":[],"skipped":[]})");
  auto started = Start(paths, 3);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "没有可粉碎的文件");
  EXPECT_EQ(content(R"(C:\Windows\x)"), "sys");
  EXPECT_EQ(content(R"(C:\Tools\Veltrane\y)"), "own");
}

TEST_F(ShredTest, ProtectionFollowsTheMachine) {
  m.AddDrive('D');
  m.AddDrive('E');
  m.SetEnv("SystemRoot", R"(D:\Win)");
  struct {
    std::string path, make, refusal;  // refusal empty: accepted
  } cases[] = {
      {R"(D:\Win\x)", R"(D:\Win\x)", "D:\\Win（系统目录）之内"},
      {R"(d:\WIN\sub\x)", R"(D:\Win\sub\x)", "D:\\Win（系统目录）之内"},
      {R"(E:\$Recycle.Bin\x)", R"(E:\$Recycle.Bin\x)", "E:\\$Recycle.Bin（系统关键目录）之内"},
      {R"(C:\Program Files (x86)\a)", R"(C:\Program Files (x86)\a)", "（程序安装目录）之内"},
      {R"(C:\ProgramData\Microsoft\a)", R"(C:\ProgramData\Microsoft\a)", "C:\\ProgramData（程序数据目录）之内"},
      {R"(C:\h\state.json)", R"(C:\h\state.json)", "C:\\h（本程序的数据目录）之内"},
      {R"(C:\Users\u)", R"(C:\Users\u\Desktop\a.txt)", "是受保护的位置（当前用户的个人文件夹）"},
      {R"(C:\Users\u\Desktop\..\..\u\)", R"(C:\Users\u\Desktop\a.txt)", "是受保护的位置（当前用户的个人文件夹）"},
      {R"(\\?\C:\x)", "", "路径无效"},
      {R"(\\.\C:\x)", "", "路径无效"},
      {R"(\\srv\s\x)", "", "路径无效"},
      {R"(C:x)", "", "路径无效"},
      {R"(1:\x)", "", "路径无效"},
      {R"(C:\Users\u\Desktop\a.txt)", R"(C:\Users\u\Desktop\a.txt)", ""},
  };
  for (auto& c : cases) {
    if (!c.make.empty()) m.Write(c.make, "a");
    CheckResult r = Check({c.path});
    if (c.refusal.empty()) {
      EXPECT_THAT(r.skipped, IsEmpty()) << c.path;
      EXPECT_THAT(r.files, ElementsAre(c.path));
    } else {
      ASSERT_EQ(r.skipped.size(), 1u) << c.path;
      EXPECT_THAT(r.skipped[0], ::testing::HasSubstr(c.refusal)) << c.path;
      EXPECT_THAT(r.files, IsEmpty()) << c.path;
    }
  }
}

TEST_F(ShredTest, UnusableEntriesAreSkippedWithTheirReason) {
  m.Write(desk(R"(d\locked\x.txt)"), "x");
  m.Write(desk(R"(d\ok.txt)"), "ok");
  fs::FaultScope faults(desk(R"(d\locked)"), fs::Fault::kAccessDenied);
  CheckResult r = Check({desk("missing.txt"), desk("d")});
  EXPECT_THAT(r.skipped, ElementsAre(desk(R"(missing.txt · 不存在)"), desk(R"(d\locked · 读不了目录)")));
  EXPECT_THAT(r.files, ElementsAre(desk(R"(d\ok.txt)")));
  EXPECT_THAT(r.dirs, ElementsAre(desk("d")));
}

// A FIFO, a socket and a device are no files to overwrite, and another user's file is not the
// user's to destroy: each is passed over with its reason, never counted.
TEST_F(ShredTest, OnlyTheUsersOwnRegularFilesAreCounted) {
  m.Write(desk(R"(s\mine.txt)"), "m");
  m.Write(desk(R"(s\theirs.txt)"), "t");
  std::string host = m.Host(desk("s"));
  ASSERT_EQ(::chown((host + "/theirs.txt").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::mkfifo((host + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((host + "/X0").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(::mknod((host + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  CheckResult r = Check({desk("s")});
  EXPECT_EQ(r.count, 1);
  EXPECT_THAT(r.files, ElementsAre(desk(R"(s\mine.txt)")));
  EXPECT_THAT(r.skipped, ElementsAre(desk(R"(s\X0 · 不是普通文件或文件夹，已跳过)"), desk(R"(s\null · 不是普通文件或文件夹，已跳过)"),
                                     desk(R"(s\pipe · 不是普通文件或文件夹，已跳过)"), desk(R"(s\theirs.txt · 属于其他用户，已跳过)")));
}

// A made-up folder of n files, so that the cap is tested without making 20000 files.
WalkFS bigFolder(size_t n) {
  WalkFS w;
  w.lstat = [](const std::string& p) -> veltrane::Result<fs::Info> {
    fs::Info i;
    i.type = p.ends_with("big") ? fs::Type::kDir : fs::Type::kFile;
    i.size = 1048576;
    i.links = 1;
    return i;
  };
  w.walk = [n](const std::string& root, const WalkFS::Visit& visit, const WalkFS::Unreadable&) {
    fs::Info dir;
    dir.type = fs::Type::kDir;
    if (visit(root, dir) != fs::WalkAction::kContinue) return;
    for (size_t k = 0; k < n; ++k) {
      fs::Info f;
      f.name = fmt::format("f{:05}", k);
      f.type = fs::Type::kFile;
      f.size = 1048576;
      f.links = 1;
      if (visit(root + "\\" + f.name, f) == fs::WalkAction::kStop) return;
    }
  };
  return w;
}

TEST_F(ShredTest, TheCapIsTestedAfterEveryEntry) {
  struct {
    size_t files;
    int64_t count;
    std::string error;
  } cases[] = {{19999, 20000, ""}, {20000, 20000, "文件数超过上限"}, {20001, 20000, "文件数超过上限"}};
  for (auto& c : cases) {
    // A file given after the folder fills the last place without reaching the cap report.
    Checked got = check({desk("big"), desk("later.txt")}, bigFolder(c.files));
    EXPECT_EQ(got.result.count, c.count) << c.files;
    EXPECT_EQ(got.result.error, c.error) << c.files;
    EXPECT_EQ(got.result.bytesMB, static_cast<double>(c.count)) << c.files;
    EXPECT_EQ(got.result.files.back() == desk("later.txt"), c.error.empty()) << c.files;
  }
}

// A chain deeper than a host path can spell on the Desktop: the check goes down it by descriptor,
// without a deep call stack, to its end; the job shreds the file it found and takes every folder.
// Long names reach that depth in a few hundred levels.
TEST_F(ShredTest, ADeepChainIsExpandedAndRemovedWholeWithoutACallStack) {
  m.Write(desk("keep.txt"), "k");
  testing::ChainHome home;
  m.Mount(desk("fast"), home.path());
  testing::DeepChain chain(home.path(), "deep", 1000, "folder-of-a-deep-chain", [](int fd, size_t level) {
    if (level == 3) ::close(::openat(fd, "x.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  Checked c = check({desk(R"(fast\deep)")}, hostFS());
  EXPECT_THAT(c.result.files, ElementsAre(desk(R"(fast\deep\folder-of-a-deep-chain\folder-of-a-deep-chain\x.txt)")));
  // Down by descriptor and judged below the top, the whole chain is had, far past a host path.
  EXPECT_THAT(c.result.skipped, ::testing::IsEmpty());
  EXPECT_EQ(c.result.dirs.size(), 1000u);
  Result job;
  shredAll(job, c, 1);
  EXPECT_EQ(job.failed, 0);
  EXPECT_FALSE(exists(desk(R"(fast\deep\folder-of-a-deep-chain\folder-of-a-deep-chain\x.txt)")));
  EXPECT_FALSE(exists(desk(R"(fast\deep)")));
  EXPECT_EQ(content(desk("keep.txt")), "k");
}

TEST_F(ShredTest, PassesWriteZerosOnesThenRandom) {
  const int64_t size = 2 * 1048576 + 5;  // more than one chunk
  struct {
    int passes;
    std::optional<char> all;  // none: neither all 0x00 nor all 0xFF
  } cases[] = {{1, '\x00'}, {2, '\xFF'}, {3, std::nullopt}};
  for (auto& c : cases) {
    m.Write(desk(R"(d\sub\secret.bin)"), "s");
    std::filesystem::resize_file(m.Host(desk(R"(d\sub\secret.bin)")), size);
    m.Write(desk(R"(d\empty.txt)"), "");
    int fd = ::open(m.Host(desk(R"(d\sub\secret.bin)")).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Result job = run({desk("d")}, c.passes);
    std::string data(size, '?');
    ASSERT_EQ(::pread(fd, data.data(), data.size(), 0), size);
    ::close(fd);
    if (c.all) {
      EXPECT_EQ(data, std::string(size, *c.all)) << c.passes;
    } else {
      EXPECT_LT(std::count(data.begin(), data.end(), '\x00'), size);
      EXPECT_LT(std::count(data.begin(), data.end(), '\xFF'), size);
    }
    EXPECT_EQ(job.failed, 0) << c.passes;
    EXPECT_THAT(job.failedAt, IsEmpty());
    EXPECT_EQ(job.bytesMB, static_cast<double>(size) / 1048576.0);
    EXPECT_FALSE(exists(desk("d"))) << c.passes;
    EXPECT_TRUE(exists(kDesk));
    EXPECT_TRUE(job.done && !job.running);
    EXPECT_EQ(job.current, "");
  }
}

TEST_F(ShredTest, AFileThatCannotBeOpenedFailsAloneAndKeepsItsFolders) {
  m.Write(desk(R"(d\in\busy.txt)"), "busy");
  m.Write(desk(R"(d\in\free.txt)"), "free");
  fs::FaultScope faults(desk(R"(d\in\busy.txt)"), fs::Fault::kInUse);
  Result job = run({desk("d")}, 1);
  EXPECT_EQ(job.failed, 1);
  ASSERT_EQ(job.failedAt.size(), 1u);
  EXPECT_THAT(job.failedAt[0], StartsWith(desk(R"(d\in\busy.txt)") + " · open "));
  EXPECT_THAT(job.failedAt[0], ::testing::HasSubstr("另一个程序正在使用此文件"));
  EXPECT_EQ(content(desk(R"(d\in\busy.txt)")), "busy");
  EXPECT_FALSE(exists(desk(R"(d\in\free.txt)")));
  EXPECT_TRUE(exists(desk(R"(d\in)")));
}

TEST_F(ShredTest, LinksAreNeverWrittenThrough) {
  m.Write(R"(C:\keep\target.txt)", "target");
  m.Write(R"(C:\keep\other.txt)", "other");
  m.Write(desk(R"(d\shared.txt)"), "shared");
  m.Write(desk(R"(d\a.txt)"), "aaaa");
  std::filesystem::create_symlink(m.Host(R"(C:\keep\target.txt)"), m.Host(desk(R"(d\link)")));
  std::filesystem::create_hard_link(m.Host(desk(R"(d\shared.txt)")), m.Host(R"(C:\keep\shared-too.txt)"));

  CheckResult r = Check({desk("d")});
  EXPECT_THAT(r.skipped, ElementsAre(desk(R"(d\link · 符号链接不跟)"), desk(R"(d\shared.txt · 有多个硬链接，不粉碎)")));
  EXPECT_THAT(r.files, ElementsAre(desk(R"(d\a.txt)")));
  Result job = run({desk("d")}, 3);
  EXPECT_EQ(job.failed, 0);
  EXPECT_EQ(content(R"(C:\keep\target.txt)"), "target");
  EXPECT_EQ(content(R"(C:\keep\shared-too.txt)"), "shared");
  EXPECT_EQ(content(desk(R"(d\shared.txt)")), "shared");

  // Swapped after the check: for a link to a file outside, then for another file.
  struct {
    std::function<void(const std::string& host)> swap;
    std::string error;
  } swaps[] = {
      {[&](const std::string& h) {
         std::filesystem::remove(h);
         std::filesystem::create_symlink(m.Host(R"(C:\keep\target.txt)"), h);
       },
       "文件在检查之后被更换，未粉碎"},
      {[&](const std::string& h) {
         std::filesystem::copy_file(m.Host(R"(C:\keep\other.txt)"), h + ".new");
         std::filesystem::rename(h + ".new", h);
       },
       "文件在检查之后被更换，未粉碎"},
  };
  for (auto& s : swaps) {
    m.Write(desk(R"(e\x.txt)"), "xxxx");
    Result swapped;
    {
      ScopedBeforeShred swap([&](const std::string& path) { s.swap(m.Host(path)); });
      swapped = run({desk("e")}, 3);
    }
    EXPECT_EQ(swapped.failed, 1);
    EXPECT_THAT(swapped.failedAt, ElementsAre(desk(R"(e\x.txt · )") + s.error));
    EXPECT_EQ(content(R"(C:\keep\target.txt)"), "target");
    EXPECT_TRUE(exists(desk(R"(e\x.txt)")));
    std::filesystem::remove_all(m.Host(desk("e")));
  }
  EXPECT_EQ(content(R"(C:\keep\other.txt)"), "other");
}

TEST_F(ShredTest, WhereAPathReallyLiesDecides) {
  m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
  m.Write(R"(C:\ProgramData\Microsoft\k.dat)", "pd");
  m.Write(R"(C:\Users\Public\Documents\shared.docx)", "pub");
  m.Write(R"(C:\home\notes.txt)", "n");  // beside the data folder C:\h, not in it
  m.Mkdir(kDesk);
  std::filesystem::create_directory_symlink(m.Host(R"(C:\Windows\System32)"), m.Host(desk("lnk")));
  std::filesystem::create_directory_symlink(m.Host(R"(C:\ProgramData)"), m.Host(R"(C:\Users\All Users)"));
  struct {
    std::string path;
    bool shredded;
  } cases[] = {
      {desk(R"(lnk\kernel32.dll)"), false},
      {R"(C:\Users\All Users\Microsoft\k.dat)", false},
      {R"(C:\Users)", false},
      {R"(C:\Users\Public\Documents\shared.docx)", false},
      {R"(C:\home\notes.txt)", true},
  };
  for (const auto& c : cases) {
    CheckResult r = Check({c.path});
    EXPECT_EQ(r.count, c.shredded ? 1 : 0) << c.path;
    EXPECT_EQ(r.skipped.size(), c.shredded ? 0u : 1u) << c.path;
  }
  Result job = run({desk(R"(lnk\kernel32.dll)"), R"(C:\Users\All Users\Microsoft\k.dat)", R"(C:\Users)"}, 1);
  EXPECT_EQ(job.total, 0);
  EXPECT_EQ(content(R"(C:\Windows\System32\kernel32.dll)"), "k");
  EXPECT_EQ(content(R"(C:\ProgramData\Microsoft\k.dat)"), "pd");
  EXPECT_EQ(content(R"(C:\Users\Public\Documents\shared.docx)"), "pub");
}

TEST_F(ShredTest, AFileNamedTwiceIsShreddedOnce) {
  struct {
    std::vector<std::string> paths;
  } cases[] = {
      {{desk("d"), desk(R"(d\f.txt)")}},
      {{desk(R"(d\f.txt)"), desk("d")}},
      {{desk(R"(d\f.txt)"), desk(R"(D\F.TXT)")}},
  };
  for (const auto& c : cases) {
    m.Write(desk(R"(d\f.txt)"), "f");
    Checked checked = check(c.paths, hostFS());
    EXPECT_EQ(checked.result.count, 1) << c.paths[0];
    Result job = run(c.paths, 1);
    EXPECT_EQ(job.total, 1) << c.paths[0];
    EXPECT_EQ(job.failed, 0) << c.paths[0] << ": " << (job.failedAt.empty() ? "" : job.failedAt[0]);
    EXPECT_FALSE(exists(desk(R"(d\f.txt)"))) << c.paths[0];
  }
}

TEST_F(ShredTest, OnlyTheLatestJobCanBeRead) {
  clock::FakeClock clk{Time::Date(2026, 12, 15, 18, 4, 5, 0, Time::Zone::kLocal)};
  clock::ScopedClock useClock(clk);
  m.Write(desk("one.txt"), "1");
  m.Write(desk("two.txt"), "22");
  m.Write(desk("three.txt"), "333");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> seen;  // the record's current text at each later file, from the job's thread
  std::mutex seenMu;
  ScopedBeforeShred hold([&](const std::string& path) {
    if (path == desk("one.txt")) {
      entered.set_value();
      released.wait();
    }
    if (path == desk("three.txt")) {
      std::lock_guard lk(seenMu);
      seen.push_back(Progress("")->current);
    }
  });
  auto first = Start({desk("one.txt")}, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "shred-20261215-180405");
  entered.get_future().wait();
  auto running = Progress(*first);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  EXPECT_EQ(running->elapsedMs, 0);
  EXPECT_EQ(running->passes, 1);

  clk.Advance(std::chrono::seconds(1));
  auto second = Start({desk("two.txt"), desk("three.txt")}, 9);
  ASSERT_TRUE(second);
  EXPECT_FALSE(Progress(*first));
  Result done = waitDone(*second);
  EXPECT_EQ(done.passes, 7);
  EXPECT_EQ(done.total, 2);
  EXPECT_EQ(done.current, "");
  {
    std::lock_guard lk(seenMu);
    EXPECT_THAT(seen, ElementsAre("1/2  " + desk("two.txt")));
  }
  EXPECT_TRUE(exists(desk("one.txt")));  // the first job is still held
  release.set_value();
  EXPECT_TRUE(testing::WaitUntil([&] { return !exists(desk("one.txt")); }, std::chrono::seconds(10)))
      << "the first job never finished once released";
  EXPECT_FALSE(Progress(*first));
}

}  // namespace
}  // namespace veltrane::shred

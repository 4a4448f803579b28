#include "platform/fs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/deep_chain.h"
#include "testing/fake_machine.h"
#include "testing/mount_ns.h"
#include "testing/temp_dir.h"

namespace veltrane::platform::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { m.AddDrive('D'); }

  bool hostExists(const std::string& h) {
    struct stat st;
    return ::lstat(h.c_str(), &st) == 0;
  }
  std::string c(const std::string& rel) { return m.Root() + "/c/" + rel; }

  testing::FakeMachine m;
};

// The outcome alone, so that calls of any result type fit one table.
template <class T>
Status st(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

std::vector<std::string> names(const std::vector<Info>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(i.name);
  return out;
}

TEST_F(FsTest, ElementsResolveWithoutRegardToCase) {
  m.Write(R"(C:\Users\u\Desktop\a.txt)", "hello");
  m.Write(R"(D:\Data\Ärger.bin)", "d");
  auto r = ReadFile(R"(C:\users\U\DESKTOP\a.txt)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "hello");
  EXPECT_EQ(Resolve(R"(c:\USERS\u\desktop\A.TXT)"), c("Users/u/Desktop/a.txt"));
  EXPECT_EQ(ReadFile(R"(d:\DATA\ärger.BIN)").value_or("?"), "d");  // Unicode case folding
  // The missing tail is kept as given, so the result also names a file to create.
  EXPECT_EQ(Resolve(R"(C:\users\U\NewDir\F.txt)"), c("Users/u/NewDir/F.txt"));
  // Of several names equal under folding, the byte-wise first.
  ASSERT_EQ(::mkdir(c("dup").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(c("DUP").c_str(), 0755), 0);
  EXPECT_EQ(Resolve(R"(C:\Dup)"), c("DUP"));
  EXPECT_EQ(Resolve(R"(C:\dup)"), c("dup"));  // an exact name always wins
  auto none = Resolve(R"(Q:\x)");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), Errc::kNotFound);
}

TEST_F(FsTest, WalkOfAHundredThousandFilesResolvesItsRootOnce) {
  // Made with plain syscalls: 100 folders of 1000 empty files.
  std::string big = c("Users/u/Big");
  m.Mkdir(R"(C:\Users\u\Big)");
  for (int d = 0; d < 100; d++) {
    std::string dir = fmt::format("{}/d{:03}", big, d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (int f = 0; f < 1000; f++) {
      int fd = ::openat(dfd, fmt::format("f{:04}", f).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ::close(dfd);
  }
  uint64_t before = ResolveCount();
  size_t files = 0, dirs = 0;
  std::string last;
  bool ordered = true;
  auto st = Walk(R"(C:\users\U\BIG)", [&](const std::string& p, const Info& i) {
    if (i.IsFile()) files++;
    if (i.IsDir()) dirs++;
    ordered = ordered && p > last;
    last = p;
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(files, 100000u);
  EXPECT_EQ(dirs, 101u);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, R"(C:\users\U\BIG\d099\f0999)");
  EXPECT_EQ(ResolveCount() - before, 3u);  // "users", "U" and "BIG"; nothing below the root
}

TEST_F(FsTest, WalkVisitsDepthFirstInNameOrderAndNeverEntersLinks) {
  m.Write(R"(C:\w\b\x.txt)", "x");
  m.Write(R"(C:\w\a.txt)", "a");
  m.Write(R"(C:\w\c\skipped\y.txt)");
  m.Write(R"(C:\w\d\z.txt)");
  m.Write(R"(C:\w\e\denied\q.txt)");
  m.Write(R"(C:\w\f\after.txt)");
  m.Write(R"(C:\outside\secret.txt)");
  ASSERT_EQ(::symlink(c("outside").c_str(), c("w/b/link").c_str()), 0);
  FaultScope faults(R"(C:\W\E\DENIED)", Fault::kAccessDenied);

  std::vector<std::string> seen, errors;
  auto st = Walk(
      R"(C:\w\)",
      [&](const std::string& p, const Info& i) {
        seen.push_back(p + (i.IsLink() ? " link" : i.IsDir() ? " dir" : ""));
        if (p == R"(C:\w\c)") return WalkAction::kSkip;
        if (p == R"(C:\w\f\after.txt)") return WalkAction::kStop;
        return WalkAction::kContinue;
      },
      [&](const std::string& p, const Error& e) { errors.push_back(p + " " + e.text()); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(seen, ElementsAre(R"(C:\w\ dir)", R"(C:\w\a.txt)", R"(C:\w\b dir)", R"(C:\w\b\link link)",
                                R"(C:\w\b\x.txt)", R"(C:\w\c dir)", R"(C:\w\d dir)", R"(C:\w\d\z.txt)",
                                R"(C:\w\e dir)", R"(C:\w\e\denied dir)", R"(C:\w\f dir)", R"(C:\w\f\after.txt)"));
  EXPECT_THAT(errors, ElementsAre(R"(C:\w\e\denied open C:\w\e\denied: 拒绝访问。)"));

  auto missing = Walk(R"(C:\nope)", [](const std::string&, const Info&) { return WalkAction::kContinue; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(lstat C:\nope: 系统找不到指定的文件。)");
}

TEST_F(FsTest, WalkNeverEntersAPseudoFileSystemWhereverMounted) {
  m.Mount(R"(C:\kernel)", "/proc");
  m.Write(R"(C:\w\a.txt)");
  m.Mount(R"(C:\w\sys)", "/sys");
  for (const char* root : {R"(C:\kernel)", R"(C:\w\sys)"}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(Walk(root, [&](const std::string& p, const Info&) {
      seen.push_back(p);
      return WalkAction::kContinue;
    }));
    EXPECT_THAT(seen, ElementsAre(root));
  }
}

// The walk on a pool shows what the one-thread walk shows, marks and reports included, on a tree
// with mounts, links, another user's entries, a FIFO, a kernel view and a chain deep enough that
// the pool runs out of parents it may hold open.
TEST_F(FsTest, WalkParallelShowsWhatWalkShows) {
  m.Write(R"(C:\sys\kernel32.dll)", "k");
  m.Write(R"(C:\sys\drivers\disk.sys)", "dd");
  m.Write(R"(C:\outside\secret.txt)", "s");
  for (int d = 0; d < 8; ++d)
    for (int s = 0; s < 4; ++s)
      for (int f = 0; f < 3; ++f)
        m.Write(R"(C:\t\d)" + std::to_string(d) + R"(\s)" + std::to_string(s) + R"(\f)" + std::to_string(f), std::string(f + 1, 'x'));
  std::string deep = R"(C:\t\chain)";
  for (int i = 0; i < 150; ++i) {
    m.Write(deep + R"(\z\leaf.txt)", "l");
    deep += R"(\a)";
  }
  m.Write(deep + R"(\end.txt)", "e");
  m.Write(R"(C:\t\k.dll)", "");
  m.Write(R"(C:\t\theirs\draft.txt)", "t");
  m.Write(R"(C:\t\other.dat)", "o");
  ASSERT_TRUE(MkdirAll(R"(C:\t\view)"));
  ASSERT_TRUE(MkdirAll(R"(C:\t\kernel)"));
  ASSERT_EQ(::chown(c("t/theirs").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chown(c("t/other.dat").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::mkfifo(c("t/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(c("outside").c_str(), c("t/d1/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(c("outside/secret.txt").c_str(), c("t/d2/s0/to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(c("nowhere").c_str(), c("t/dangling").c_str()), 0);
  FaultScope denied(R"(C:\T\D5\S1)", Fault::kAccessDenied);

  std::string got = testing::InMountNamespace([&]() -> std::string {
    for (auto [from, to] : {std::pair{c("sys"), c("t/view")}, {c("sys/kernel32.dll"), c("t/k.dll")}, {std::string("/proc"), c("t/kernel")}}) {
      if (std::string e = testing::BindMount(from, to); !e.empty()) return e;
    }
    auto line = [](const std::string& p, const Info& i) {
      return fmt::format("{} type={} size={} mount={} foreign={}", p, int(i.type), i.size, i.mount, i.foreign);
    };
    auto act = [](const std::string& p) { return p == R"(C:\t\d3)" ? WalkAction::kSkip : WalkAction::kContinue; };
    std::string out;
    // One root, then several: each resolved on its own (a mount, a file, one skipped, one missing).
    std::vector<std::vector<std::string>> rootSets = {
        {R"(C:\t)"}, {R"(C:\t\d1)", R"(C:\t\view)", R"(C:\t\k.dll)", R"(C:\t\d3)", R"(C:\gone)", R"(C:\t\d5)"}};
    for (const auto& roots : rootSets) {
      std::vector<std::string> want, wantErrors;
      std::string wantFailure;
      for (const std::string& root : roots) {
        auto st = Walk(
            root,
            [&](const std::string& p, const Info& i) {
              want.push_back(line(p, i));
              return act(p);
            },
            [&](const std::string& p, const Error& e) { wantErrors.push_back(p + " " + e.text()); });
        if (!st && wantFailure.empty()) wantFailure = st.error().text();
      }
      std::sort(want.begin(), want.end());
      std::sort(wantErrors.begin(), wantErrors.end());
      if (want.size() < 20 || wantErrors.size() != 1) out += fmt::format("the walk saw {} entries, {} errors\n", want.size(), wantErrors.size());
      if (wantFailure.empty() != (roots.size() == 1)) out += "the walk of a missing root did not fail\n";
      for (int threads : {1, 3, 8}) {
        std::mutex mu;
        std::vector<std::string> seen, errors;
        std::vector<std::atomic<bool>> inCall(static_cast<size_t>(threads));
        bool overlap = false, outOfRange = false;
        auto pst = WalkParallel(
            roots, threads,
            [&](int worker, const std::string& p, const Info& i) {
              if (worker < 0 || worker >= threads) {
                outOfRange = true;
                return WalkAction::kStop;
              }
              if (inCall[static_cast<size_t>(worker)].exchange(true)) overlap = true;
              {
                std::lock_guard lk(mu);
                seen.push_back(line(p, i));
              }
              inCall[static_cast<size_t>(worker)] = false;
              return act(p);
            },
            [&](const std::string& p, const Error& e) { errors.push_back(p + " " + e.text()); });
        std::string tag = fmt::format("{} roots, {} threads: ", roots.size(), threads);
        if ((pst ? std::string() : pst.error().text()) != wantFailure) out += tag + "another outcome\n";
        std::sort(seen.begin(), seen.end());
        std::sort(errors.begin(), errors.end());
        if (seen != want) out += fmt::format("{}{} entries, not the walk's {}\n", tag, seen.size(), want.size());
        if (errors != wantErrors) out += tag + "other errors\n";
        if (overlap || outOfRange) out += tag + "worker calls overlapped or out of range\n";
      }
    }
    // kStop ends the walk: once one call asked, each worker makes at most the one call it was in.
    std::atomic<int> after{0};
    std::atomic<bool> stopped{false};
    (void)WalkParallel({R"(C:\t)"}, 4, [&](int, const std::string& p, const Info&) {
      if (stopped) {
        ++after;
        return WalkAction::kStop;
      }
      if (p.ends_with(R"(\end.txt)")) {
        stopped = true;
        return WalkAction::kStop;
      }
      return WalkAction::kContinue;
    });
    if (!stopped || after > 3) out += fmt::format("stop: seen {}, {} calls after it\n", stopped.load(), after.load());
    // What a call throws on any worker reaches the caller, the other workers stopped and joined.
    try {
      (void)WalkParallel({R"(C:\t)"}, 4, [&](int, const std::string& p, const Info&) {
        if (p.ends_with(R"(\f2)")) throw std::runtime_error("thrown in the walk");
        return WalkAction::kContinue;
      });
      out += "a throwing call went unnoticed\n";
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "thrown in the walk") out += std::string("another exception: ") + e.what() + "\n";
    }
    return out;
  });
  EXPECT_EQ(got, "");
}

// Where fewer threads can be had than asked for (a user's process limit), the walk goes on with
// those it has, down to the calling thread alone, and shows every entry.
TEST_F(FsTest, WalkParallelGoesOnWithTheThreadsItCanHave) {
  for (int d = 0; d < 6; ++d) m.Write(R"(C:\t\d)" + std::to_string(d) + R"(\f.txt)", "x");
  size_t want = 0;
  ASSERT_TRUE(Walk(R"(C:\t)", [&](const std::string&, const Info&) { return ++want, WalkAction::kContinue; }));
  for (rlim_t limit : {1, 2, 3}) {  // the child itself counts as one
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The limit binds a real user other than root without the capabilities that lift it; the
      // effective user stays root, so the tree is ours and reachable wherever the scratch lies.
      struct rlimit lim = {limit, limit};
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2]{};
      if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setresuid(12345, 0, 0) != 0 || ::syscall(SYS_capget, &hdr, caps) != 0)
        ::_exit(2);
      for (int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
        caps[cap / 32].effective &= ~(1u << (cap % 32));
        caps[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &hdr, caps) != 0) ::_exit(2);
      std::atomic<size_t> seen{0};
      try {
        (void)WalkParallel({R"(C:\t)"}, 4, [&](int, const std::string&, const Info&) { return ++seen, WalkAction::kContinue; });
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(seen == want ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "limit " << limit << (WIFSIGNALED(status) ? ": killed by signal " : ": exit ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

// A folder swapped between its listing and its opening is not entered by either walk: not through
// a link put in its place, not another folder renamed there, not a mount put over it.
TEST_F(FsTest, WalksNeverEnterAFolderSwappedAfterItWasListed) {
  std::string got = testing::InMountNamespace([&]() -> std::string {
    auto step = [](int rc) { return rc == 0 ? std::string() : fmt::format("swap failed: {}\n", std::strerror(errno)); };
    // The listed folder moves aside and put puts something else in its place.
    auto aside = [&](const std::function<int()>& put) {
      std::string e = step(::rename(c("s/a").c_str(), c("gone").c_str()));
      return e + step(put());
    };
    const std::pair<const char*, std::function<std::string()>> swaps[] = {
        {"link", [&] { return aside([&] { return ::symlink(c("other").c_str(), c("s/a").c_str()); }); }},
        {"renamed", [&] { return aside([&] { return ::rename(c("other").c_str(), c("s/a").c_str()); }); }},
        {"mount", [&] { return testing::BindMount(c("other"), c("s/a")); }},
    };
    std::string out;
    for (const auto& [name, swap] : swaps) {
      for (int threads : {0, 1, 4}) {  // 0: Walk
        (void)::umount2(c("s/a").c_str(), MNT_DETACH);
        for (const char* d : {"s", "other", "gone"}) std::filesystem::remove_all(c(d));
        m.Write(R"(C:\s\a\x.txt)", "x");
        m.Write(R"(C:\s\b\y.txt)", "y");
        m.Write(R"(C:\other\secret.txt)", "s");
        std::mutex mu;
        std::set<std::string> seen;
        auto fn = [&](const std::string& p, const Info&) {
          std::lock_guard lk(mu);
          if (seen.insert(p).second && p == R"(C:\s\a)") out += swap();
          return WalkAction::kContinue;
        };
        if (threads == 0) {
          (void)Walk(R"(C:\s)", fn);
        } else {
          (void)WalkParallel({R"(C:\s)"}, threads, [&](int, const std::string& p, const Info& i) { return fn(p, i); });
        }
        std::set<std::string> want = {R"(C:\s)", R"(C:\s\a)", R"(C:\s\b)", R"(C:\s\b\y.txt)"};
        if (seen != want) out += fmt::format("{}, {} threads: {}\n", name, threads, fmt::join(seen, " "));
      }
    }
    return out;
  });
  EXPECT_EQ(got, "");
}

TEST_F(FsTest, RenameNeverReplacesUnlessAskedAndNeverCrossesDrives) {
  m.Write(R"(C:\r\a.txt)", "A");
  m.Write(R"(C:\r\b.txt)", "B");
  auto st = Rename(R"(C:\r\a.txt)", R"(C:\R\B.TXT)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kExists);
  EXPECT_EQ(st.error().text(), R"(rename C:\r\a.txt C:\R\B.TXT: 当文件已存在时，无法创建该文件。)");
  EXPECT_EQ(ReadFile(R"(C:\r\a.txt)").value_or(""), "A");
  EXPECT_EQ(ReadFile(R"(C:\r\b.txt)").value_or(""), "B");

  ASSERT_TRUE(Rename(R"(C:\r\a.txt)", R"(C:\r\b.txt)", true));
  EXPECT_EQ(ReadFile(R"(C:\r\b.txt)").value_or(""), "A");
  EXPECT_FALSE(Exists(R"(C:\r\a.txt)"));

  // Both drives live on one host file system, yet they are two volumes.
  struct stat sc, sd;
  ASSERT_EQ(::stat((m.Root() + "/c").c_str(), &sc), 0);
  ASSERT_EQ(::stat((m.Root() + "/d").c_str(), &sd), 0);
  ASSERT_EQ(sc.st_dev, sd.st_dev);
  st = Rename(R"(C:\r\b.txt)", R"(D:\b.txt)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kCrossDevice);
  EXPECT_THAT(st.error().text(), HasSubstr("系统无法将文件移到不同的磁盘驱动器。"));
  EXPECT_TRUE(Exists(R"(C:\r\b.txt)"));
  EXPECT_FALSE(hostExists(m.Root() + "/d/b.txt"));

  // A folder with a mount of its own is another volume too.
  m.Mount(R"(C:\Mnt)", m.Root() + "/mnt");
  st = Rename(R"(C:\r\b.txt)", R"(C:\mnt\b.txt)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kCrossDevice);

  // A change of case only is a rename of the entry itself.
  ASSERT_TRUE(Rename(R"(C:\r\b.txt)", R"(C:\r\B.TXT)"));
  auto l = List(R"(C:\r)");
  ASSERT_TRUE(l);
  EXPECT_THAT(names(*l), ElementsAre("B.TXT"));

  auto gone = Rename(R"(C:\r\nope)", R"(C:\r\x)");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Errc::kNotFound);
}

TEST_F(FsTest, FaultTableFailsTheFaultedPathAndSparesItsSiblings) {
  m.Write(R"(C:\cache\a.bin)", "a");
  m.Write(R"(C:\cache\locked.db)", "l");
  m.Write(R"(C:\cache\sub\b.bin)", "b");
  FaultScope faults(R"(c:\CACHE\Locked.db)", Fault::kInUse);

  auto rm = Remove(R"(C:\cache\locked.db)");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().code(), Errc::kInUse);
  EXPECT_EQ(rm.error().text(), R"(remove C:\cache\locked.db: 另一个程序正在使用此文件，进程无法访问。)");

  auto all = RemoveAll(R"(C:\cache)");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code(), Errc::kInUse);
  EXPECT_EQ(all.error().text(), R"(remove C:\cache\locked.db: 另一个程序正在使用此文件，进程无法访问。)");
  EXPECT_FALSE(hostExists(c("cache/a.bin")));
  EXPECT_FALSE(hostExists(c("cache/sub")));
  EXPECT_TRUE(hostExists(c("cache/locked.db")));

  // What each fault refuses.
  m.Write(R"(C:\held\f.txt)", "h");
  m.Write(R"(C:\refused\g.txt)", "r");
  m.Write(R"(C:\free.txt)", "f");
  faults.Add(R"(C:\held)", Fault::kInUse);
  faults.Add(R"(C:\refused)", Fault::kAccessDenied);
  struct Case {
    const char* what;
    Status st;
    std::optional<Errc> code;  // nullopt: succeeds
  } cases[] = {
      {"write in use", WriteFile(R"(C:\held\f.txt)", "x"), Errc::kInUse},
      {"append in use", AppendFile(R"(C:\HELD\F.TXT)", "x"), Errc::kInUse},
      {"atomic in use", WriteFileAtomic(R"(C:\held\f.txt)", "x"), Errc::kInUse},
      {"rename from in use", Rename(R"(C:\held\f.txt)", R"(C:\f.txt)"), Errc::kInUse},
      {"rename onto in use", Rename(R"(C:\free.txt)", R"(C:\held\g.txt)"), Errc::kInUse},
      {"rename folder holding a file in use", Rename(R"(C:\cache)", R"(C:\cache2)"), Errc::kInUse},
      {"read in use", st(ReadFile(R"(C:\held\f.txt)")), std::nullopt},
      {"read refused", st(ReadFile(R"(C:\refused\g.txt)")), Errc::kAccessDenied},
      {"open refused", st(OpenRead(R"(C:\refused\g.txt)")), Errc::kAccessDenied},
      {"list refused", st(List(R"(C:\refused)")), Errc::kAccessDenied},
      {"stat refused", st(Stat(R"(C:\refused\g.txt)")), std::nullopt},
      {"mkdir refused", MkdirAll(R"(C:\refused\new)"), Errc::kAccessDenied},
  };
  for (const auto& k : cases) {
    if (!k.code) {
      EXPECT_TRUE(k.st) << k.what << ": " << k.st.error().text();
    } else {
      ASSERT_FALSE(k.st) << k.what;
      EXPECT_EQ(k.st.error().code(), *k.code) << k.what << ": " << k.st.error().text();
    }
  }
  EXPECT_EQ(ReadFile(R"(C:\held\f.txt)").value_or(""), "h");

  faults.Clear();
  EXPECT_TRUE(RemoveAll(R"(C:\cache)"));
  EXPECT_FALSE(hostExists(c("cache")));
}

TEST_F(FsTest, AFileHeldOpenStaysInUseAfterTheTestFaultsAreCleared) {
  // The row lasts for the process: the name is one no other test uses.
  m.Write(R"(C:\heldopen-only\own.log)", "log");
  m.Write(R"(C:\heldopen-only\other.tmp)", "t");
  HoldOpen(R"(C:\heldopen-only\own.log)");
  { FaultScope passing(R"(C:\heldopen-only\other.tmp)", Fault::kInUse); }
  EXPECT_EQ(RemoveAll(R"(C:\heldopen-only)").error().code(), Errc::kInUse);
  EXPECT_TRUE(hostExists(c("heldopen-only/own.log")));
  EXPECT_FALSE(hostExists(c("heldopen-only/other.tmp")));
  EXPECT_EQ(ReadFile(R"(C:\heldopen-only\own.log)").value_or(""), "log");
  EXPECT_TRUE(HeldOpen(R"(c:\HELDOPEN-ONLY\own.log)"));
  EXPECT_FALSE(HeldOpen(R"(C:\heldopen-only)"));
}

// What another copy of the program holds open is in use here as well: the unattended clean runs in
// a process of its own beside the window's, whose log sits in the same temporary folder.
TEST_F(FsTest, AFileHeldOpenByAnotherProcessCannotBeRemovedOrRenamed) {
  m.Write(R"(C:\shared\window.log)", "log");
  m.Write(R"(C:\shared\junk.tmp)", "t");
  m.Write(R"(C:\shared\sub\more.tmp)", "t");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    HoldOpen(R"(C:\shared\window.log)");
    char b = 'x';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  EXPECT_FALSE(HeldOpen(R"(C:\shared\window.log)"));  // not this process's own
  EXPECT_EQ(Remove(R"(C:\shared\window.log)").error().code(), Errc::kInUse);
  EXPECT_EQ(Rename(R"(C:\shared\window.log)", R"(C:\shared\moved.log)").error().code(), Errc::kInUse);
  std::vector<std::string> failed;
  RemoveOptions opt;
  opt.keepRoot = true;
  opt.failed = [&](const std::string& p, const Error& e) {
    failed.push_back(p);
    EXPECT_EQ(e.code(), Errc::kInUse) << e.text();
  };
  EXPECT_EQ(RemoveAll(R"(C:\shared)", opt).error().code(), Errc::kInUse);
  EXPECT_THAT(failed, ::testing::ElementsAre(R"(C:\shared\window.log)"));
  EXPECT_FALSE(hostExists(c("shared/junk.tmp")));
  EXPECT_FALSE(hostExists(c("shared/sub")));
  EXPECT_EQ(ReadFile(R"(C:\shared\window.log)").value_or(""), "log");  // reading is shared

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(Remove(R"(C:\shared\window.log)"));
}

TEST_F(FsTest, ErrorsCarryTheWindowsTexts) {
  m.Write(R"(C:\dir\file.txt)", "x");
  struct Case {
    Status st;
    const char* text;
    Errc code;
  } cases[] = {
      {st(ReadFile(R"(C:\dir\nope.txt)")), R"(open C:\dir\nope.txt: 系统找不到指定的文件。)",
       Errc::kNotFound},
      {st(ReadFile(R"(C:\nodir\nope.txt)")), R"(open C:\nodir\nope.txt: 系统找不到指定的路径。)",
       Errc::kNotFound},
      {st(ReadFile(R"(C:\dir)")), R"(open C:\dir: 拒绝访问。)", Errc::kAccessDenied},
      {st(List(R"(C:\dir\file.txt)")), R"(readdir C:\dir\file.txt: 目录名称无效。)",
       Errc::kInvalid},
      {MkdirAll(R"(C:\dir\file.txt\sub)"), R"(mkdir C:\dir\file.txt\sub: 当文件已存在时，无法创建该文件。)",
       Errc::kExists},
      {Remove(R"(C:\dir)"), R"(remove C:\dir: 目录不是空的。)", Errc::kNotEmpty},
      {Remove(R"(C:\dir\gone)"), R"(remove C:\dir\gone: 系统找不到指定的文件。)", Errc::kNotFound},
      {WriteFile(R"(C:\nodir\f.txt)", "x"), R"(open C:\nodir\f.txt: 系统找不到指定的路径。)", Errc::kNotFound},
      {WriteFile(R"(Q:\f.txt)", "x"), R"(open Q:\f.txt: 系统找不到指定的路径。)", Errc::kNotFound},
      {WriteFile(R"(C:\a?b.txt)", "x"), R"(open C:\a?b.txt: 文件名、目录名或卷标语法不正确。)", Errc::kInvalid},
      {RemoveAll(R"(C:\)"), R"(remove C:\: 拒绝访问。)", Errc::kAccessDenied},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.st) << k.text;
    EXPECT_EQ(k.st.error().text(), k.text);
    EXPECT_EQ(k.st.error().code(), k.code) << k.text;
  }
  EXPECT_TRUE(hostExists(c("dir/file.txt")));  // the refused RemoveAll of the root touched nothing
  EXPECT_TRUE(RemoveAll(R"(C:\not\there)"));
}

TEST_F(FsTest, ListIsSortedByBytesAndShowsEveryHostName) {
  m.Mkdir(R"(C:\l)");
  for (const char* n : {"b", "B", "a", ".hidden", "Z", "a:b", "q?", "new\nline", "bad\xff", "中文"}) {
    int fd = ::open(c(std::string("l/") + n).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << n;
    ::close(fd);
  }
  ASSERT_EQ(::mkdir(c("l/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/nowhere", c("l/link").c_str()), 0);
  auto l = List(R"(C:\L)");
  ASSERT_TRUE(l) << l.error().text();
  // A name Windows cannot spell shows with U+F000 + byte in place of each byte it cannot take.
  EXPECT_THAT(names(*l), ElementsAre(".hidden", "B", "Z", "a", "a\uF03Ab", "b", "bad\uF0FF", "link",
                                     "new\uF00Aline", "q\uF03F", "sub", "中文"));
  std::map<std::string, Info> by;
  for (const auto& i : *l) by[i.name] = i;
  EXPECT_TRUE(by[".hidden"].hidden);
  EXPECT_FALSE(by["a"].hidden);
  EXPECT_TRUE(by["link"].IsLink());
  EXPECT_TRUE(by["sub"].IsDir());
  EXPECT_TRUE(by["a"].IsFile());
}

TEST_F(FsTest, WritesKeepModesAndNeverFollowALinkWhenAppending) {
  m.Mkdir(R"(C:\s)");
  ASSERT_TRUE(WriteFileAtomic(R"(C:\s\token.dat)", "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(R"(C:\S\TOKEN.DAT)", "two", 0600));  // replaces the same file
  struct stat st;
  ASSERT_EQ(::stat(c("s/token.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(R"(C:\s\token.dat)").value_or(""), "two");
  auto l = List(R"(C:\s)");
  ASSERT_TRUE(l);
  EXPECT_THAT(names(*l), ElementsAre("token.dat"));  // no .tmp left behind

  ASSERT_TRUE(AppendFile(R"(C:\s\log.jsonl)", "a\n"));
  ASSERT_TRUE(AppendFile(R"(C:\s\LOG.jsonl)", "b\n"));
  EXPECT_EQ(ReadFile(R"(C:\s\log.jsonl)").value_or(""), "a\nb\n");

  m.Write(R"(C:\victim.txt)", "keep");
  ASSERT_EQ(::symlink(c("victim.txt").c_str(), c("s/evil.log").c_str()), 0);
  auto ap = AppendFile(R"(C:\s\evil.log)", "x");
  ASSERT_FALSE(ap);
  EXPECT_EQ(ap.error().code(), Errc::kAccessDenied);
  EXPECT_EQ(ReadFile(R"(C:\victim.txt)").value_or(""), "keep");

  EXPECT_EQ(ReadFile(R"(C:\s\log.jsonl)", 3).value_or(""), "a\nb");
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  m.Write(R"(C:\keep\precious.txt)", "p");
  m.Write(R"(C:\junk\x\y.tmp)", "y");
  ASSERT_EQ(::symlink(c("keep").c_str(), c("junk/x/to-keep").c_str()), 0);
  ASSERT_TRUE(RemoveAll(R"(C:\JUNK)"));
  EXPECT_FALSE(hostExists(c("junk")));
  EXPECT_EQ(ReadFile(R"(C:\keep\precious.txt)").value_or(""), "p");
}

// What lies beyond the folder given is never entered or removed, and each is said: a folder and a
// single file mounted from elsewhere, another user's file and folder, a FIFO and a socket.
TEST_F(FsTest, RemoveAllGoesNoFurtherThanTheFolderGiven) {
  m.Write(R"(C:\sys\kernel32.dll)", "k");
  m.Write(R"(C:\sys\drivers\disk.sys)", "d");
  m.Write(R"(C:\junk\own.tmp)", "o");
  m.Write(R"(C:\junk\k.dll)", "");
  m.Write(R"(C:\junk\theirs\draft.txt)", "t");
  m.Write(R"(C:\junk\other.dat)", "x");
  ASSERT_TRUE(MkdirAll(R"(C:\junk\view)"));
  ASSERT_EQ(::chown(c("junk/theirs").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chown(c("junk/other.dat").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::mkfifo(c("junk/pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = c("junk/X0");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string got = testing::InMountNamespace([&]() -> std::string {
    for (auto [from, to] : {std::pair{"sys", "junk/view"}, {"sys/kernel32.dll", "junk/k.dll"}}) {
      if (std::string e = testing::BindMount(c(from), c(to)); !e.empty()) return e;
    }
    std::map<std::string, std::string> skipped;
    RemoveOptions opt;
    opt.keepRoot = true;
    opt.skipped = [&](const std::string& path, const Info&, std::string_view why) { skipped[path] = why; };
    std::string out;
    if (auto r = RemoveAll(R"(C:\junk)", opt); !r) out += "failed: " + r.error().text() + "\n";
    std::map<std::string, std::string> want = {
        {R"(C:\junk\view)", "是挂载点（另一个卷或位置），已跳过"}, {R"(C:\junk\k.dll)", "是挂载点（另一个卷或位置），已跳过"},
        {R"(C:\junk\theirs)", "属于其他用户，已跳过"},          {R"(C:\junk\other.dat)", "属于其他用户，已跳过"},
        {R"(C:\junk\pipe)", "不是普通文件或文件夹，已跳过"},    {R"(C:\junk\X0)", "不是普通文件或文件夹，已跳过"},
    };
    if (skipped != want) {
      out += "skipped:";
      for (const auto& [p, w] : skipped) out += " " + p + "=" + w;
      out += "\n";
    }
    if (hostExists(c("junk/own.tmp"))) out += "own.tmp stayed\n";
    return out;
  });
  ::close(sock);
  EXPECT_EQ(got, "");
  EXPECT_EQ(ReadFile(R"(C:\sys\kernel32.dll)").value_or(""), "k");
  EXPECT_EQ(ReadFile(R"(C:\sys\drivers\disk.sys)").value_or(""), "d");
  EXPECT_EQ(ReadFile(R"(C:\junk\theirs\draft.txt)").value_or(""), "t");
  EXPECT_EQ(ReadFile(R"(C:\junk\other.dat)").value_or(""), "x");
  EXPECT_TRUE(hostExists(c("junk/pipe")));
}

TEST_F(FsTest, StatMkdirAndTimes) {
  ASSERT_TRUE(MkdirAll(R"(C:\a\b\c)"));
  ASSERT_TRUE(MkdirAll(R"(C:\A\B\C\d)"));  // existing folders are reused whatever their case
  EXPECT_TRUE(hostExists(c("a/b/c/d")));
  EXPECT_TRUE(IsDir(R"(C:\a\B)"));
  m.Write(R"(C:\a\f.txt)", "12345");
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(Chtimes(R"(C:\a\F.txt)", t, t));
  auto i = Stat(R"(C:\A\F.TXT)");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->name, "f.txt");
  EXPECT_EQ(i->size, 5);
  EXPECT_EQ(i->mtime, t);
  EXPECT_EQ(Stat(R"(C:\)")->name, "\\");
  ASSERT_EQ(::symlink("/nowhere", c("a/dangling").c_str()), 0);
  EXPECT_TRUE(Exists(R"(C:\a\dangling)"));
  EXPECT_FALSE(Stat(R"(C:\a\dangling)"));
  EXPECT_TRUE(Lstat(R"(C:\a\dangling)")->IsLink());

  // Chmod sets the entry named and refuses to pass through a link.
  ASSERT_TRUE(Chmod(R"(C:\A\f.txt)", 0600));
  struct stat st;
  ASSERT_EQ(::stat(c("a/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::symlink(c("a/f.txt").c_str(), c("a/to-f").c_str()), 0);
  EXPECT_FALSE(Chmod(R"(C:\a\to-f)", 0777));
  ASSERT_EQ(::stat(c("a/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsTest, IdentityTellsTwoPathsToOneFile) {
  m.Write(R"(C:\a\one.txt)", "x");
  m.Write(R"(C:\a\two.txt)", "x");
  ASSERT_EQ(::link(c("a/one.txt").c_str(), c("a/hard.txt").c_str()), 0);
  auto one = Stat(R"(C:\a\one.txt)"), hard = Stat(R"(C:\A\HARD.txt)"), two = Stat(R"(C:\a\two.txt)");
  ASSERT_TRUE(one && hard && two);
  EXPECT_TRUE(one->SameFile(*hard));
  EXPECT_FALSE(one->SameFile(*two));
  EXPECT_EQ(one->links, 2u);
  EXPECT_EQ(two->links, 1u);
  auto listed = List(R"(C:\a)");
  ASSERT_TRUE(listed);
  for (const Info& i : *listed) EXPECT_NE(i.fileIndex, 0u) << i.name;
}

TEST_F(FsTest, FileReadsInPieces) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  m.Write(R"(C:\big.bin)", data);
  auto f = OpenRead(R"(C:\BIG.bin)");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Size().value_or(0), 200000);
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data);
  auto n = f->ReadAt(buf, 100, 199950);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 50u);
  EXPECT_EQ(std::string(buf, 50), data.substr(199950));

  File moved = std::move(*f);
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(f->IsOpen());
  moved.Close();
  EXPECT_FALSE(moved.Read(buf, 1));

  auto dir = OpenRead(R"(C:\Windows)");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code(), Errc::kAccessDenied);
}

TEST_F(FsTest, OpenInPlaceOverwritesWithoutCreatingOrFollowing) {
  m.Write(R"(C:\a\f.bin)", "abcdef");
  auto f = OpenInPlace(R"(C:\A\F.bin)");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->WriteAt("XY", 2, 2));
  ASSERT_TRUE(f->Sync());
  EXPECT_EQ(f->Size().value_or(-1), 6);
  auto id = f->Identity();
  auto byName = Lstat(R"(C:\a\f.bin)");
  ASSERT_TRUE(id && byName);
  EXPECT_TRUE(id->IsFile());
  EXPECT_TRUE(id->SameFile(*byName));
  EXPECT_EQ(id->links, 1u);
  EXPECT_TRUE(f->Close());
  EXPECT_FALSE(f->WriteAt("x", 1, 0));
  EXPECT_EQ(ReadFile(R"(C:\a\f.bin)").value_or(""), "abXYef");  // not truncated

  m.Write(R"(C:\a\target.txt)", "keep");
  ASSERT_EQ(::symlink(c("a/target.txt").c_str(), c("a/link").c_str()), 0);
  m.Mkdir(R"(C:\a\dir)");
  FaultScope faults(R"(C:\a\busy.txt)", Fault::kInUse);
  m.Write(R"(C:\a\busy.txt)", "b");
  struct {
    const char* path;
    Errc code;
  } refused[] = {
      {R"(C:\a\missing.txt)", Errc::kNotFound},
      {R"(C:\a\link)", Errc::kOther},
      {R"(C:\a\dir)", Errc::kAccessDenied},
      {R"(C:\a\busy.txt)", Errc::kInUse},
  };
  for (auto& r : refused) {
    auto g = OpenInPlace(r.path);
    ASSERT_FALSE(g) << r.path;
    EXPECT_EQ(g.error().code(), r.code) << r.path << ": " << g.error().text();
  }
  EXPECT_FALSE(hostExists(c("a/missing.txt")));
  EXPECT_EQ(ReadFile(R"(C:\a\target.txt)").value_or(""), "keep");
}

// Without VELTRANE_MACHINE: the host itself, read-only checks.
TEST_F(FsTest, CopyFileCreatesOnlyANewFileAndNeverFollowsALinkAtTheSource) {
  std::string big(3 << 20, 'x');  // more than one buffer
  big[12345] = 'y';
  m.Write(R"(C:\src\a.bin)", big);
  ASSERT_TRUE(CopyFile(R"(C:\SRC\A.BIN)", R"(D:\a.bin)"));
  EXPECT_EQ(ReadFile(R"(D:\a.bin)").value_or(""), big);
  EXPECT_EQ(ReadFile(R"(C:\src\a.bin)").value_or(""), big);

  m.Write(R"(D:\taken.bin)", "keep");
  m.Write(R"(C:\victim.txt)", "secret");
  ASSERT_EQ(::symlink(c("victim.txt").c_str(), c("src/link.txt").c_str()), 0);
  m.Mkdir(R"(C:\src\folder)");
  FaultScope faults(R"(C:\src\refused.bin)", Fault::kAccessDenied);
  m.Write(R"(C:\src\refused.bin)", "r");
  struct row {
    const char* src;
    const char* dst;
    Errc code;
  };
  for (const row& r : std::vector<row>{
           {R"(C:\src\a.bin)", R"(D:\taken.bin)", Errc::kExists},
           {R"(C:\src\link.txt)", R"(D:\link.txt)", Errc::kAccessDenied},
           {R"(C:\src\folder)", R"(D:\folder)", Errc::kAccessDenied},
           {R"(C:\src\refused.bin)", R"(D:\refused.bin)", Errc::kAccessDenied},
           {R"(C:\src\missing.bin)", R"(D:\missing.bin)", Errc::kNotFound},
       }) {
    auto s = CopyFile(r.src, r.dst);
    ASSERT_FALSE(s) << r.src;
    EXPECT_EQ(s.error().code(), r.code) << r.src << ": " << s.error().text();
    if (r.code != Errc::kExists) EXPECT_FALSE(Exists(r.dst)) << r.dst;
  }
  EXPECT_EQ(ReadFile(R"(D:\taken.bin)").value_or(""), "keep");  // never truncated
}

// A tree copy is the tree: every entry with its mode and times, links as links, and what it saw
// tells afterwards whether either side changed.
TEST_F(FsTest, CopyTreeKeepsEveryEntryAndTellsWhatChangedSince) {
  m.Write(R"(C:\app\App.exe)", "MZ");
  m.Write(R"(C:\app\conf\secret.ini)", "k=v");
  m.Write(R"(C:\app\big.bin)", std::string(9 << 20, 'b'));  // more than one piece
  m.Mkdir(R"(C:\app\empty)");
  ASSERT_EQ(::symlink("App.exe", c("app/App.lnk").c_str()), 0);
  ASSERT_EQ(::chmod(c("app/App.exe").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(c("app/conf/secret.ini").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(c("app/conf").c_str(), 0700), 0);
  std::vector<int64_t> seen;
  auto copy = CopyTree(R"(C:\app)", R"(D:\app)", {.progress = [&](int64_t b) { seen.push_back(b); }});
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->files, 4);
  EXPECT_EQ(copy->bytes, (9 << 20) + 2 + 3);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), copy->bytes);
  EXPECT_GT(seen.size(), 2u);  // the big file in pieces
  std::string d = m.Root() + "/d/app/";
  struct stat a, b;
  for (const char* rel : {"App.exe", "conf", "conf/secret.ini", "big.bin", "empty"}) {
    ASSERT_EQ(::lstat(c(std::string("app/") + rel).c_str(), &a), 0) << rel;
    ASSERT_EQ(::lstat((d + rel).c_str(), &b), 0) << rel;
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
  }
  char target[16] = {};
  ASSERT_GT(::readlink((d + "App.lnk").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "App.exe");
  EXPECT_EQ(FirstDifference(R"(D:\app)", *copy, CopySide::kCopy).value_or("?"), "");
  EXPECT_EQ(FirstDifference(R"(C:\app)", *copy, CopySide::kSource).value_or("?"), "");
  // A rename of the root is no change; a write, an added or a removed entry is, on either side.
  ASSERT_TRUE(Rename(R"(C:\app)", R"(C:\app.moving)"));
  EXPECT_EQ(FirstDifference(R"(C:\app.moving)", *copy, CopySide::kSource).value_or("?"), "");
  struct {
    std::function<void()> change;
    const char* dir;
    CopySide side;
    const char* first;
  } cases[] = {
      {[&] { m.Write(R"(C:\app.moving\conf\secret.ini)", "k=w"); }, R"(C:\app.moving)", CopySide::kSource, R"(conf\secret.ini)"},
      {[&] { m.Write(R"(D:\app\empty\new.txt)", ""); }, R"(D:\app)", CopySide::kCopy, R"(empty\new.txt)"},
      {[&] { ASSERT_TRUE(Remove(R"(D:\app\App.lnk)")); }, R"(D:\app)", CopySide::kCopy, "App.lnk"},
  };
  for (auto& k : cases) {
    k.change();
    EXPECT_EQ(FirstDifference(k.dir, *copy, k.side).value_or("?"), k.first);
  }
  // A FIFO cannot be moved whole: the copy fails and names it.
  ASSERT_EQ(::mkfifo(c("app.moving/pipe").c_str(), 0600), 0);
  auto fifo = CopyTree(R"(C:\app.moving)", R"(D:\app2)");
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().text(), HasSubstr(R"(C:\app.moving\pipe)"));
  EXPECT_FALSE(CopyTree(R"(C:\app.moving)", R"(D:\app)"));  // never into an existing folder
}

// A tree copy checks each folder of the copy once it is filled: what someone else wrote in it
// meanwhile fails the copy, naming the entry.
TEST_F(FsTest, CopyTreeFailsWhenTheCopyIsWrittenIntoMeanwhile) {
  m.Write(R"(C:\app\a.txt)", "aa");
  m.Write(R"(C:\app\sub\s.txt)", "sss");
  m.Write(R"(C:\app\z.bin)", std::string(9 << 20, 'z'));  // copied last, in pieces
  ASSERT_EQ(::symlink("a.txt", c("app/l.lnk").c_str()), 0);
  struct {
    const char* name;
    std::function<void(const std::string&)> change;  // given the copy's host folder
    const char* first;
  } cases[] = {
      {"appended", [](const std::string& d) { std::ofstream(d + "/a.txt", std::ios::app) << "x"; }, "a.txt"},
      {"added", [](const std::string& d) { std::ofstream(d + "/new.txt") << "x"; }, "new.txt"},
      {"removed", [](const std::string& d) { ASSERT_EQ(::unlink((d + "/a.txt").c_str()), 0); }, "a.txt"},
      {"link re-pointed",
       [](const std::string& d) {
         ASSERT_EQ(::unlink((d + "/l.lnk").c_str()), 0);
         ASSERT_EQ(::symlink("z.bin", (d + "/l.lnk").c_str()), 0);
       },
       "l.lnk"},
      {"folder's mode", [](const std::string& d) { ASSERT_EQ(::chmod((d + "/sub").c_str(), 0777), 0); }, "sub"},
      {"added to a filled folder", [](const std::string& d) { std::ofstream(d + "/sub/late.txt") << "x"; }, "sub"},
      // A folder filled before the change: the file changed in it, not the folder.
      {"appended in a filled folder", [](const std::string& d) { std::ofstream(d + "/sub/s.txt", std::ios::app) << "x"; },
       "sub\\s.txt"},
      // The same size, its times put back: only its change time tells.
      {"rewritten, times put back",
       [](const std::string& d) {
         std::string f = d + "/a.txt";
         struct stat st;
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         std::ofstream(f, std::ios::in | std::ios::out) << "bb";
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "a.txt"},
  };
  int n = 0;
  for (auto& k : cases) {
    std::string name = fmt::format("app{}", n++);
    bool changed = false;
    // Once the big file, last of the folder, is under way: the others are written by then.
    auto copy = CopyTree(R"(C:\app)", R"(D:\)" + name, {.progress = [&](int64_t b) {
                           if (b > 100 && !std::exchange(changed, true)) k.change(m.Root() + "/d/" + name);
                         }});
    ASSERT_TRUE(changed) << k.name;
    ASSERT_FALSE(copy) << k.name;
    EXPECT_EQ(copy.error().code(), Errc::kCorrupt) << k.name << ": " << copy.error().text();
    EXPECT_EQ(copy.error().text(), k.first) << k.name;
  }
  // Left alone, the same copy passes.
  auto copy = CopyTree(R"(C:\app)", R"(D:\whole)");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(FirstDifference(R"(D:\whole)", *copy, CopySide::kCopy).value_or("?"), "");
}

// Every copy keeps a file's holes: a sparse file takes no more room after it than before, and
// reads the same; the copy's count is the file's size.
TEST_F(FsTest, CopiesKeepHoles) {
  m.Mkdir(R"(C:\app)");
  testing::MakeSparse(c("app/sparse.bin"));
  if (HasFatalFailure()) return;
  struct {
    const char* name;
    std::function<Status()> copy;
    const char* dst;
  } cases[] = {
      {"file", [] { return CopyFile(R"(C:\app\sparse.bin)", R"(D:\sparse.bin)"); }, "d/sparse.bin"},
      {"tree",
       [] {
         auto t = CopyTree(R"(C:\app)", R"(D:\app)");
         if (!t) return Status(Fail(t.error()));
         EXPECT_EQ(t->bytes, testing::kSparseSize);
         return Ok();
       },
       "d/app/sparse.bin"},
  };
  struct stat src;
  ASSERT_EQ(::stat(c("app/sparse.bin").c_str(), &src), 0);
  for (auto& k : cases) {
    auto done = k.copy();
    ASSERT_TRUE(done) << k.name << ": " << done.error().text();
    struct stat dst;
    std::string host = m.Root() + "/" + k.dst;
    ASSERT_EQ(::stat(host.c_str(), &dst), 0) << k.name;
    EXPECT_EQ(dst.st_size, src.st_size) << k.name;
    EXPECT_LE(dst.st_blocks, src.st_blocks + 8) << k.name << ": the hole was filled";
    auto tail = ReadFile(std::string(k.name) == std::string("file") ? R"(D:\sparse.bin)" : R"(D:\app\sparse.bin)");
    ASSERT_TRUE(tail) << k.name;
    EXPECT_EQ(tail->substr(tail->size() - 4096), std::string(4096, 't')) << k.name;
    EXPECT_EQ(tail->substr(0, 4096), std::string(4096, '\0')) << k.name;
  }
}

// What the copy would refuse, or leave for a removal it cannot do, is told before it, as the copy
// would meet it; a copy into its own source is refused before anything is written.
TEST_F(FsTest, PreviewTellsWhatACopyWouldMeet) {
  m.Write(R"(C:\app\a.exe)", "MZ");
  m.Write(R"(C:\app\sub\b.dat)", "1234");
  ASSERT_EQ(::symlink("a.exe", c("app/a.lnk").c_str()), 0);
  auto clean = PreviewCopyTree(R"(C:\app)");
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_EQ(clean->files, 3);
  EXPECT_EQ(clean->bytes, 6);
  EXPECT_EQ(clean->mount + clean->special + clean->tooDeep + clean->otherUser, "");

  ASSERT_EQ(::mkfifo(c("app/sub/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chown(c("app/sub/b.dat").c_str(), 4321, 4321), 0);
  std::filesystem::path deep = c("app/deep");
  for (int i = 0; i < 256; i++) deep /= "d";
  std::filesystem::create_directories(deep);
  auto p = PreviewCopyTree(R"(C:\app)");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->special, R"(C:\app\sub\pipe)");
  EXPECT_EQ(p->otherUser, R"(C:\app\sub\b.dat)");
  EXPECT_TRUE(p->tooDeep.starts_with(R"(C:\app\deep\d\)")) << p->tooDeep;
  EXPECT_EQ(p->mount, "");
  // The copy stops at the same entries: the deep chain first, by name order.
  auto copy = CopyTree(R"(C:\app)", R"(D:\app)");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "目录层级太深，不能复制：" + p->tooDeep);
  std::filesystem::remove_all(c("app/deep"));
  ASSERT_TRUE(std::filesystem::remove_all(m.Root() + "/d/app"));
  // Another user's file is copied with its owner; the FIFO fails the copy.
  ASSERT_EQ(::unlink(c("app/sub/pipe").c_str()), 0);
  copy = CopyTree(R"(C:\app)", R"(D:\app)");
  ASSERT_TRUE(copy) << copy.error().text();
  struct stat st;
  ASSERT_EQ(::stat((m.Root() + "/d/app/sub/b.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);

  // Into itself, by a link or its own spelling: refused, nothing written.
  ASSERT_EQ(::symlink(c("app/sub").c_str(), (m.Root() + "/d/into").c_str()), 0);
  for (const char* dst : {R"(D:\into\copy)", R"(C:\app\copy)", R"(C:\app\sub\copy)"}) {
    auto in = CopyTree(R"(C:\app)", dst);
    ASSERT_FALSE(in) << dst;
    EXPECT_THAT(in.error().text(), HasSubstr("在要复制的目录之内")) << dst;
    EXPECT_FALSE(Exists(dst)) << dst;
  }
}

TEST(FsHost, HostRootIsDriveCWithoutPseudoFileSystems) {
  Profile saved = Current();
  Install(HostProfile());
  EXPECT_EQ(Resolve(R"(C:\tmp)"), "/tmp");
  EXPECT_EQ(Resolve(R"(C:\TMP)"), "/tmp");
  EXPECT_TRUE(IsDir(R"(C:\tmp)"));
  for (const char* p : {R"(C:\proc)", R"(C:\PROC\self\status)", R"(C:\sys)", R"(C:\dev\null)", R"(C:\run)"}) {
    EXPECT_FALSE(Exists(p)) << p;
  }
  auto root = List(R"(C:\)");
  ASSERT_TRUE(root) << root.error().text();
  std::set<std::string> n;
  for (const auto& i : *root) n.insert(i.name);
  EXPECT_TRUE(n.count("tmp"));
  for (const char* h : {"proc", "sys", "dev", "run"}) EXPECT_FALSE(n.count(h)) << h;
  Install(saved);
}

TEST_F(FsTest, RemoveAllWithAFilterKeepsWhatItRefusesAndNeverEntersASwappedFolder) {
  m.Write(R"(C:\keep\canary.txt)", "c");
  m.Write(R"(C:\junk\a\one.tmp)", "1");
  m.Write(R"(C:\junk\b\two.tmp)", "22");
  m.Write(R"(C:\junk\kept\own.log)", "k");
  m.Write(R"(C:\junk\top.tmp)", "333");
  std::vector<std::string> removed, failed;
  bool swapped = false;
  RemoveOptions opt;
  opt.keepRoot = true;
  // Between the listing of C:\junk and the descent into b, b becomes a link to the canary's folder.
  opt.filter = [&](const std::string& path, const Info&) {
    if (!swapped && path == R"(C:\junk\a)") {
      swapped = true;
      std::filesystem::remove_all(c("junk/b"));
      std::filesystem::create_directory_symlink(c("keep"), c("junk/b"));
    }
    return path != R"(C:\junk\kept)";
  };
  int64_t bytes = 0;
  opt.removed = [&](const std::string& path, const Info& info) {
    removed.push_back(path);
    bytes += info.size;
  };
  opt.failed = [&](const std::string& path, const Error&) { failed.push_back(path); };
  ASSERT_TRUE(RemoveAll(R"(C:\junk)", opt));
  EXPECT_EQ(ReadFile(R"(C:\keep\canary.txt)").value_or(""), "c");
  EXPECT_THAT(removed, ElementsAre(R"(C:\junk\a\one.tmp)", R"(C:\junk\b)", R"(C:\junk\top.tmp)"));
  EXPECT_EQ(bytes, 4);  // the link counts as itself: no size of its own
  EXPECT_THAT(failed, ElementsAre());
  EXPECT_TRUE(hostExists(c("junk/kept/own.log")));
  EXPECT_FALSE(hostExists(c("junk/a")));

  // A folder left only because something in it was kept is no failure of its own.
  opt.keepRoot = false;
  opt.filter = [](const std::string& path, const Info&) { return path != R"(C:\junk\kept\own.log)"; };
  ASSERT_TRUE(RemoveAll(R"(C:\junk)", opt));
  EXPECT_THAT(failed, ElementsAre());
  EXPECT_TRUE(hostExists(c("junk/kept/own.log")));

  // An entry the fault table holds is reported once, by its path.
  FaultScope faults(R"(C:\junk\kept\own.log)", Fault::kInUse);
  auto r = RemoveAll(R"(C:\junk)", RemoveOptions{.failed = opt.failed});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kInUse);
  EXPECT_THAT(failed, ElementsAre(R"(C:\junk\kept\own.log)"));
}

// The sentence of an error without the path before it.
std::string tail(const Error& e) { return e.text().substr(e.text().rfind(": ") + 2); }

// A chain 100,000 folders deep (TEMP junk any program can make), with a file near the top, one at
// the bottom and a FIFO: each walker goes down it with a few descriptors and no deep call stack.
// C:\fast\deep is 12 characters and each level adds 2, so 16,377 levels below it have a Windows path.
TEST_F(FsTest, DeepChainsCostABoundedStackAndDescriptors) {
  constexpr size_t kLevels = 100000, kNamed = 16377;
  testing::ChainHome home;
  m.Mount(R"(C:\fast)", home.path());
  testing::DeepChain chain(home.path(), "deep", kLevels, "d", [](int fd, size_t level) {
    if (level == 3 || level == kLevels) ::close(::openat(fd, "f.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (level == 5) ::mkfifoat(fd, "pipe", 0644);
  });
  // One chain, three passes: walked, emptied as a clean empties it, then removed.
  struct Row {
    const char* name;
    bool walk;
    RemoveOptions opt;
    size_t seen;  // entries walked or asked about
    std::vector<std::string> removed;
    bool gone;
  };
  Row rows[] = {
      {"walk", true, {}, 1 + kNamed + 2, {}, false},  // the root, the named folders, f.tmp, the FIFO
      {"emptied", false, {.keepRoot = true}, kNamed + 2, {R"(C:\fast\deep\d\d\f.tmp)"}, false},
      // The FIFO is some program's endpoint: it stays, and with it the folders holding it.
      {"removal", false, {}, 5, {}, false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> errors, removed;
    size_t seen = 0;
    auto onError = [&](const std::string& path, const Error& e) { errors.push_back(fmt::format("{} {}", path.size(), tail(e))); };
    Status r = Ok();
    {
      testing::DescriptorBudget budget(32);
      if (row.walk) {
        r = Walk(R"(C:\fast\deep)", [&](const std::string&, const Info&) { ++seen; return WalkAction::kContinue; }, onError);
      } else {
        // The deeper entries go with their named folder, unasked and unreported.
        row.opt.filter = [&](const std::string&, const Info&) { return ++seen, true; };
        row.opt.removed = [&](const std::string& path, const Info&) { removed.push_back(path); };
        row.opt.failed = onError;
        r = RemoveAll(R"(C:\fast\deep)", row.opt);
      }
    }
    EXPECT_TRUE(r) << (r ? "" : tail(r.error()));
    EXPECT_EQ(seen, row.seen);
    EXPECT_EQ(removed, row.removed);
    if (row.walk) {
      EXPECT_THAT(errors, ElementsAre("32766 文件名或扩展名太长。"));  // the deepest named folder, once
    } else {
      EXPECT_THAT(errors, ElementsAre());
    }
    EXPECT_EQ(chain.Exists(), !row.gone);
  }
  EXPECT_TRUE(hostExists(home.path()));
}

// A folder whose descriptor was let go is had again only as itself: deep in a removal, a folder
// near the top is moved out to C:\, so its ".." now leads to C:\, which holds a canary named as
// the next entry of the folder it left.
TEST_F(FsTest, ARemovalNeverGoesOnInAFolderItWasNotIn) {
  m.Write(R"(C:\z.tmp)", "canary");
  testing::DeepChain chain(c(""), "deep", 200, "d", [](int fd, size_t level) {
    if (level == 4) ::close(::openat(fd, "z.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  std::string moveAt = R"(C:\deep)";
  for (int i = 0; i < 100; ++i) moveAt += R"(\d)";
  RemoveOptions opt;
  opt.filter = [&](const std::string& path, const Info&) {
    if (path == moveAt) {
      EXPECT_EQ(::rename(c("deep/d/d/d/d").c_str(), c("moved").c_str()), 0);
    }
    return true;
  };
  std::vector<std::string> removed;
  opt.removed = [&](const std::string& path, const Info&) { removed.push_back(path); };
  {
    testing::DescriptorBudget budget(32);
    EXPECT_TRUE(RemoveAll(R"(C:\deep)", opt));
  }
  EXPECT_EQ(ReadFile(R"(C:\z.tmp)").value_or(""), "canary");
  EXPECT_THAT(removed, ElementsAre(R"(C:\deep\d\d\d\z.tmp)"));
  EXPECT_FALSE(chain.Exists());
  // The moved folder was emptied through what it held, as a held descriptor would have.
  EXPECT_THAT(names(List(R"(C:\moved)").value_or(std::vector<Info>{})), ElementsAre());
  std::filesystem::remove(c("moved"));
}

TEST_F(FsTest, CanonicalGivesOneSpellingForEveryWayOfNamingAPlace) {
  m.Mkdir(R"(C:\Users\u\Documents)");
  ASSERT_EQ(::symlink(c("Users/u/Documents").c_str(), c("lnk").c_str()), 0);
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {R"(C:\Users\u)", R"(C:\Users\u)"},
      {R"(\\?\C:\Users\u)", R"(C:\Users\u)"},
      {R"(C:/Users//u/)", R"(C:\Users\u)"},
      {R"(c:\USERS\U)", R"(C:\Users\u)"},
      {R"(C:\Users\u\..\u)", R"(C:\Users\u)"},
      {R"(C:\lnk\sub)", R"(C:\Users\u\Documents\sub)"},  // links resolved, the missing tail kept
      {R"(C:\Users\u\new\Tail)", R"(C:\Users\u\new\Tail)"},
      {R"(\\.\C:\Users\u)", nullptr},
      {R"(Q:\x)", nullptr},
  };
  for (const auto& k : cases) {
    auto got = Canonical(k.in);
    if (!k.want) {
      EXPECT_FALSE(got) << k.in << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<error>"), k.want) << k.in;
    }
  }
  // A link out of every mount has no Windows spelling.
  ASSERT_EQ(::symlink("/proc/self", c("out").c_str()), 0);
  EXPECT_FALSE(Canonical(R"(C:\out\x)"));
}

TEST_F(FsTest, AFailedAppendLeavesTheFileAsItWas) {
  ASSERT_TRUE(WriteFile(R"(C:\log.jsonl)", "whole\n"));
  // A file size limit makes the write stop part way, as a full disk does.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = AppendFile(R"(C:\log.jsonl)", "a line too long\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);
  EXPECT_FALSE(r);
  EXPECT_EQ(ReadFile(R"(C:\log.jsonl)").value_or(""), "whole\n");
}

mode_t currentUmask() {
  mode_t u = ::umask(0);
  ::umask(u);
  return u;
}

TEST_F(FsTest, OpenWriteCreatesOrTruncatesAndNeverFollows) {
  auto f = OpenWrite(R"(C:\a\new.part)", false, 0640);
  ASSERT_FALSE(f);  // the folder is missing
  m.Mkdir(R"(C:\a)");
  f = OpenWrite(R"(C:\A\new.part)", false, 0640);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->Write("hello", 5));
  ASSERT_TRUE(f->Write(" world", 6));
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ReadFile(R"(C:\a\new.part)").value_or(""), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(c("a/new.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~currentUmask());

  auto again = OpenWrite(R"(C:\a\new.part)", false);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(ReadFile(R"(C:\a\new.part)").value_or("x"), "");  // truncated

  m.Write(R"(C:\a\target.txt)", "keep");
  ASSERT_EQ(::symlink(c("a/target.txt").c_str(), c("a/link").c_str()), 0);
  m.Mkdir(R"(C:\a\dir)");
  FaultScope faults(R"(C:\a\busy.part)", Fault::kInUse);
  struct {
    const char* path;
    Errc code;
  } refused[] = {
      {R"(C:\a\link)", Errc::kAccessDenied},
      {R"(C:\a\dir)", Errc::kAccessDenied},
      {R"(C:\a\busy.part)", Errc::kInUse},
  };
  for (auto& r : refused) {
    auto g = OpenWrite(r.path, false);
    ASSERT_FALSE(g) << r.path;
    EXPECT_EQ(g.error().code(), r.code) << r.path << ": " << g.error().text();
  }
  EXPECT_EQ(ReadFile(R"(C:\a\target.txt)").value_or(""), "keep");
  EXPECT_FALSE(hostExists(c("a/busy.part")));
}

}  // namespace
}  // namespace veltrane::platform::fs

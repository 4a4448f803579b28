/*
 * Drives the mover end to end on a fake machine whose Windows paths map to host folders. A typical
 * test seeds uninstall keys, starts a move that runs in the background, polls the progress until
 * the job is done, then compares the exact user-facing message and the trees left on both drives.
 * The job record and the measured sizes are process-wide, so each machine resets them when it is
 * built and again when it goes. Faults, link replacements and step callbacks make a move or undo
 * go wrong at a chosen moment. The restart tests write the on-disk record and folder states by
 * hand, drop what is in memory, and let recovery finish or roll back.
 */
#include "internal/appmove/appmove.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/software/software.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/child.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::appmove {
namespace {

namespace fs = platform::fs;
namespace exec = platform::exec;
namespace reg = platform::reg;

// Bytes in one MB. Being 64-bit it also widens the products below: 500 * 1024 * kMB is
// 536870912000, far beyond a 32-bit int.
constexpr uint64_t kMB = 1048576;

// One uninstall entry. Only location is escaped when it is written to the registry text, so key,
// name and publisher must hold no backslash or quote.
struct Program {
  std::string key, name, location, publisher;
  // Goes to EstimatedSize, which counts KB: 1024000 stands for 1000 MB.
  int sizeKB = 0;
};

// A fake machine with C: and D: (D: on another host file system when one is at hand), the usual
// profile folders, and installed programs written to the uninstall keys.
struct Machine {
  // With separateD, D: is put on a second host file system, so that a move crosses devices as it
  // does between real drives. When the host offers none, D: stays where AddDrive put it and the
  // test still runs, so what a test expects must hold in both layouts.
  explicit Machine(bool separateD = false) {
    // Comes first because a job record left by an earlier test in this process would change what
    // the list, the check and the undo answer.
    detail::ResetForTest();
    m.SetEnv("ProgramFiles", R"(C:\Program Files)");
    m.SetEnv("ProgramData", R"(C:\ProgramData)");
    m.SetEnv("WINDIR", R"(C:\Windows)");
    m.SetEnv("USERPROFILE", R"(C:\Users\u)");
    m.SetEnv("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
    m.SetExePath(R"(C:\Tools\Veltrane\veltrane.exe)");
    m.AddDrive('D');
    if (separateD) {
      auto second = testing::SecondFileSystem();
      if (second) {
        other = std::make_unique<testing::TempDir>("veltrane-d", *second);
        // Relies on D: being the last mount: adding another drive between AddDrive('D') and here
        // would redirect the wrong one.
        m.mutableProfile().mounts.back().host = other->path();
        m.Apply();
      }
    }
    // The arguments are total, then free: 500 GB with 100 GB free on C:, and 200 GB free on D:,
    // ample for all the trees here. The space tests lower D: themselves.
    m.SetDriveSpace('C', 500 * 1024 * kMB, 100 * 1024 * kMB);
    m.SetDriveSpace('D', 500 * 1024 * kMB, 200 * 1024 * kMB);
  }
  // The body runs before the members are destroyed, so the step and link hooks are still in place
  // while the job state is reset. Whatever a hook blocks on must have been released by then.
  ~Machine() {
    detail::ResetForTest();
    software::detail::ForgetCachedListForTest();
  }

  // Builds the text of a .reg file and seeds it. An empty list writes just the header, which still
  // clears the cached software list. A failed assertion here returns from this function, not from
  // the calling test.
  void Install(const std::vector<Program>& progs) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    for (auto& p : progs) {
      // Registry text needs doubled backslashes: C:\Apps\Tool is written as C:\\Apps\\Tool.
      auto esc = [](std::string s) {
        std::string o;
        for (char c : s) o += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return o;
      };
      // The dword is eight hex digits, so 10 KB is written as 0000000a and 1024000 KB as 000fa000.
      text += fmt::format(
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}]\r\n"
          "\"DisplayName\"=\"{}\"\r\n\"InstallLocation\"=\"{}\"\r\n\"Publisher\"=\"{}\"\r\n"
          "\"EstimatedSize\"=dword:{:08x}\r\n\r\n",
          p.key, p.name, esc(p.location), p.publisher, p.sizeKB);
    }
    ASSERT_TRUE(reg::Seed(text));
    // The software list is cached; without this the next list or check would answer from the
    // programs installed before.
    software::detail::ForgetCachedListForTest();
  }

  // Members are destroyed in reverse order: the step and link hooks first, then the faults and the
  // process hook, then D:'s host folder, and the machine last. The hooks therefore go while the
  // machine they act on still exists.
  testing::FakeMachine m;
  std::unique_ptr<testing::TempDir> other;
  exec::ScopedHook hook;
  fs::FaultScope faults;
  std::optional<detail::ScopedLink> link;
  std::optional<detail::ScopedStep> step;
};

// A small program folder: two files, an empty folder and a link.
void writeTree(testing::FakeMachine& m, const std::string& dir) {
  m.Write(dir + R"(\tool.exe)", "MZ-tool");
  // The 70000 bytes of x are what later tests look for to tell a whole source from a partial or
  // cut one.
  m.Write(dir + R"(\data\big.bin)", std::string(70000, 'x'));
  m.Mkdir(dir + R"(\empty)");
  // The link target is relative, so the link in a copy opens the copy's own tool.exe rather than
  // the source's.
  std::filesystem::create_symlink("tool.exe", m.Host(dir) + "/tool-link");
}

// Polls each millisecond for up to 20 seconds. On a timeout it records a failure and returns an
// empty Job, whose failed flag is false; the test still fails through the recorded failure, even
// if its own check of that flag passes.
Job waitDone() {
  Job done;
  if (testing::WaitUntil(
          [&] {
            auto j = Progress();
            // The job is copied from the same snapshot whose done flag was tested, so the returned
            // fields belong to the finished state and not to a later call.
            if (j && j->done) done = *j;
            return j && j->done;
          },
          std::chrono::seconds(20), std::chrono::milliseconds(1)))
    return done;
  ADD_FAILURE() << "job did not end";
  return {};
}

// Sums the sizes of everything that is not a directory and counts those entries in *files, which
// is reset first. Empty folders leave no trace in either number, so the tests check them
// separately.
int64_t treeBytes(const std::string& dir, int64_t* files) {
  int64_t b = 0;
  *files = 0;
  EXPECT_TRUE(fs::Walk(dir, [&](const std::string&, const fs::Info& i) {
    if (!i.IsDir()) {
      ++*files;
      b += i.size;
    }
    return fs::WalkAction::kContinue;
  }));
  return b;
}

// A Machine is needed because the rules are built from its environment variables and program path.
// The rows also fix which reason wins: C:\Program Files is itself a one-level folder, yet it is
// reported as the ProgramFiles root and not as too shallow. Letter case and a trailing backslash
// make no difference. Under ProgramData and Windows a deeper path stays refused, while C:\Program
// Files\Foo passes.
TEST(AppMove, ProtectedDirTable) {
  Machine fm;
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\)", "盘根不搬"},
      {R"(d:\)", "盘根不搬"},
      {R"(C:\Program Files)", "ProgramFiles 根目录不能搬"},
      {R"(c:\program files\)", "ProgramFiles 根目录不能搬"},
      {R"(C:\Program Files\Foo)", ""},
      {R"(C:\Foo)", "目录层级太浅（一级目录不搬）"},
      {R"(C:\ProgramData\Foo\Bar)", "ProgramData 下的共享组件和安装缓存不搬"},
      {R"(C:\ProgramData)", "ProgramData 根目录不能搬"},
      {R"(C:\Windows\System32\x)", "Windows 目录内不能搬"},
      {R"(C:\Users\u)", "USERPROFILE 根目录不能搬"},
      {R"(C:\Users\u\AppData\Local\App)", ""},
      {R"(C:\Tools\Veltrane\sub)", "管家自己的目录不能搬"},
      {R"(D:\AppMove)", "目录层级太浅（一级目录不搬）"},
  };
  for (auto& c : cases) EXPECT_EQ(protectedDir(c.path), c.want) << c.path;
}

// The publisher is looked up first. One that is given but matches no row falls into the "other"
// folder. A blank one, spaces included, lets the program's name decide, and if that matches
// nothing either the "unknown" folder is used. Text that matches two rows takes the earlier row.
TEST(AppMove, VendorDirTable) {
  struct {
    const char* publisher;
    const char* name;
    const char* want;
  } cases[] = {
      {"Tencent Technology (Shenzhen) Company Limited", "QQ", "腾讯"},
      {"Contoso Ltd.", "Office", "其他厂商"},
      {"", "", "未知厂商"},
      {"  ", "Python 3.12", "Python"},
      {"", "Some Tool", "未知厂商"},
      {"Beijing Feishu ByteDance", "", "字节跳动"},  // row order decides
      {"飞书科技", "", "飞书"},
  };
  for (auto& c : cases) EXPECT_EQ(VendorDir(c.publisher, c.name), c.want) << c.publisher;
}

// A free name is used as it is; with Foo and Foo (2) taken the next is Foo (3). When the numbers
// up to 99 are used up, a suffix taken from the time follows a dash, so just the start of that
// name can be compared.
TEST(AppMove, UniqueDstNumbersThenTime) {
  Machine fm;
  fm.m.Mkdir(R"(D:\AppMove\V\Foo)");
  fm.m.Mkdir(R"(D:\AppMove\V\Foo (2))");
  EXPECT_EQ(uniqueDst(R"(D:\AppMove\V)", "Bar"), R"(D:\AppMove\V\Bar)");
  EXPECT_EQ(uniqueDst(R"(D:\AppMove\V)", "Foo"), R"(D:\AppMove\V\Foo (3))");
  for (int i = 3; i <= 99; i++) fm.m.Mkdir(fmt::format(R"(D:\AppMove\V\Foo ({}))", i));
  EXPECT_TRUE(winpath::Base(uniqueDst(R"(D:\AppMove\V)", "Foo")).starts_with("Foo-1"));
}

TEST(AppMove, CheckBlockersAndCandidates) {
  Machine fm;
  fm.m.Write(R"(C:\Apps\Tool\t.exe)", "x");
  fm.m.Write(R"(C:\Program Files\Big\b.bin)");
  // Sets the length without writing the bytes, so a folder measured as 1000 MB costs the test
  // almost nothing.
  std::filesystem::resize_file(fm.m.Host(R"(C:\Program Files\Big\b.bin)"), 1000 * kMB);
  fm.m.Write(R"(C:\Users\u\Documents\X\a.txt)", "x");
  fm.m.Write(R"(D:\Games\G\g.exe)", "x");
  fm.Install({{"Tool", "Tool", R"(C:\Apps\Tool)", "Tencent", 10},
              {"Big", "Big", R"(C:\Program Files\Big)", "", 1024000},
              {"G", "G", R"(D:\Games\G)", "", 20}});

  // Each row must yield exactly these blockers, no more. The lower-case c: shows that drives are
  // compared without regard to case. The path with ".." shows that the path is cleaned before it
  // is looked up among the installed programs, so it cannot borrow the Tool entry. The relative
  // target has no drive and therefore no free space, which adds a second blocker even for a folder
  // of one byte.
  struct {
    const char* path;
    const char* target;
    std::vector<std::string> blockers;
  } cases[] = {
      {R"(C:\Apps\Tool)", R"(D:\)", {"目标位置不可用：盘根不搬"}},
      {R"(c:\Apps\Tool)", R"(C:\AppMove)", {"目标和源在同一分区，搬了没意义"}},
      {R"(C:\Users\u\Documents\X)", R"(D:\AppMove)", {"只能搬已装软件的安装目录"}},
      {R"(C:\Apps\Tool\..\..\Users\u\Documents\X)", R"(D:\AppMove)", {"只能搬已装软件的安装目录"}},
      {R"(C:\Apps\Tool)", "AppMove", {"目标位置不可用：不是某个盘下的目录", "目标盘剩 0.0 GB，放不下这 0.0 GB"}},
  };
  for (auto& c : cases) {
    CheckResult r = Check(c.path, c.target);
    EXPECT_FALSE(r.canMove) << c.path;
    EXPECT_EQ(r.blockers.value_or(std::vector<std::string>{}), c.blockers) << c.path << " → " << c.target;
  }
  EXPECT_FALSE(fs::Exists(R"(C:\AppMove)")) << "a refused check made the target's folders";
  EXPECT_FALSE(fs::Exists(R"(D:\AppMove)"));

  // D:\AppMove is accepted as a target although protectedDir refuses it as too shallow to be
  // moved: the rules for a target are looser than those for a source. A passed check leaves the
  // vendor folder behind but no write-test file.
  CheckResult ok = Check(R"(C:\Apps\Tool)", R"(D:\AppMove)");
  EXPECT_TRUE(ok.canMove);
  // Without blockers the optional stays unset; it is not an empty list. Readers go through
  // value_or for that reason.
  EXPECT_FALSE(ok.blockers);
  EXPECT_EQ(ok.target, R"(D:\AppMove\腾讯\Tool)");
  EXPECT_EQ(ok.files, 1);
  EXPECT_TRUE(fs::IsDir(R"(D:\AppMove\腾讯)"));
  EXPECT_FALSE(fs::Exists(R"(D:\AppMove\.veltrane_write_test)"));
  EXPECT_EQ(ok.warnings->size(), 2u);

  // 2000 MB free is refused for a 1000 MB folder, so the check demands more room than the folder's
  // own size. The message rounds both: 2000 / 1024 is shown as 2.0 GB and 1000 / 1024 as 1.0 GB.
  fm.m.SetDriveSpace('D', 500 * 1024 * kMB, 2000 * kMB);
  CheckResult full = Check(R"(C:\Program Files\Big)", R"(D:\AppMove)");
  EXPECT_EQ(full.sizeMB, 1000);
  EXPECT_EQ(full.blockers.value_or(std::vector<std::string>{}),
            std::vector<std::string>{"目标盘剩 2.0 GB，放不下这 1.0 GB"});
  EXPECT_EQ(full.target, R"(D:\AppMove\未知厂商\Big)");  // the folder's name decides without a publisher
  EXPECT_FALSE(fs::Exists(R"(D:\AppMove\未知厂商)"));
  EXPECT_TRUE(fs::IsDir(R"(D:\AppMove\腾讯)")) << "a passed check's folder stays";
  EXPECT_FALSE(appmove::Run(R"(C:\Program Files\Big)", R"(D:\AppMove)"));

  // The movable rows come first, the larger before the smaller. G is listed last in spite of its
  // 20 KB against Tool's 10 KB, because it already sits on D: and cannot be moved.
  auto list = List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Big");
  EXPECT_TRUE(list[0].canMove);
  EXPECT_EQ(list[1].name, "Tool");
  EXPECT_EQ(list[1].vendor, "腾讯");
  EXPECT_EQ(list[2].why, "已经在非系统盘，不用搬");
  EXPECT_EQ(list[2].drive, "D:");

  auto drives = Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[1].drive, "D:");
  EXPECT_EQ(drives[1].freeMB, 2000);
}

// Folders that are not a program's own, or that the move cannot take whole, are refused at the
// check (and so at the run) before anything is written; the list says why.
TEST(AppMove, RefusesWhatIsNotTheProgramsOwnOrCannotMoveWhole) {
  const std::string entry = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
  // Backslashes are doubled before quotes are escaped. The other way round, the backslash put
  // before a quote would be doubled too and the quote would end the value early.
  auto esc = [](std::string_view v) { return text::ReplaceAll(text::ReplaceAll(v, "\\", "\\\\"), "\"", "\\\""); };
  // Adds one uninstall entry under the given hive. extra is raw registry text placed after the
  // values, so it must already be in .reg form.
  auto seed = [&](std::string_view hive, std::string_view key, std::string_view name, std::string_view dir,
                  std::string_view extra = "") {
    ASSERT_TRUE(reg::Seed(fmt::format("[{}\\{}\\{}]\r\n\"DisplayName\"=\"{}\"\r\n\"InstallLocation\"=\"{}\"\r\n{}\r\n", hive,
                                      entry, key, name, esc(dir), extra)));
    software::detail::ForgetCachedListForTest();
  };
  // Registers a service whose image lies in the program's folder. Type 1 is a kernel driver and
  // 0x10 an ordinary service process; the table expects the first to block the move and the second
  // to leave it allowed.
  auto driver = [&](std::string_view name, std::string_view image, int type) {
    ASSERT_TRUE(reg::Seed(fmt::format("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\{}]\r\n"
                                      "\"ImagePath\"=\"{}\"\r\n\"Type\"=dword:{:08x}\r\n",
                                      name, esc(image), type)));
  };
  constexpr std::string_view kOwn = "是你的个人文件夹，不是程序的安装目录，不能搬走";
  constexpr std::string_view kSystem = "是系统组件或驱动程序的目录，不能搬走";
  // The rows fall into two groups. Personal, system and driver folders are recognised from paths
  // and the registry, so the list can give the reason. A fifo, a file of another owner and
  // excessive depth show up just by walking the folder, which the list does not do; there why is
  // empty. The owner row calls chown to a foreign user, which needs the privilege to do so.
  struct {
    const char* name;
    std::string dir;
    std::function<void(Machine&, const std::string&)> setup;
    std::string blocker;  // "" when the move is allowed
    std::string why;      // the list's reason, when it has one
  } cases[] = {
      {"documents", R"(C:\Users\u\Documents)", nullptr, std::string(R"(「C:\Users\u\Documents」)") + std::string(kOwn),
       std::string(kOwn)},
      {"desktop", R"(C:\Users\u\Desktop)", nullptr, std::string(R"(「C:\Users\u\Desktop」)") + std::string(kOwn), std::string(kOwn)},
      {"inside documents", R"(C:\Users\u\Documents\Tool)", nullptr,
       std::string(R"(「C:\Users\u\Documents\Tool」)") + std::string(kOwn), std::string(kOwn)},
      {"per-user install", R"(C:\Users\u\AppData\Local\Programs\Tool)", nullptr, "", ""},
      {"runtime by name", R"(C:\Program Files\VC)",
       [&](Machine&, const std::string& d) { seed("HKEY_LOCAL_MACHINE", "VC", "Microsoft Visual C++ 2015 Redistributable", d); },
       std::string(kSystem), std::string(kSystem)},
      {"hidden system part", R"(C:\Program Files\Audio)",
       [&](Machine&, const std::string& d) { seed("HKEY_LOCAL_MACHINE", "AudioCore", "Audio Core", d, "\"SystemComponent\"=dword:00000001"); },
       std::string(kSystem), std::string(kSystem)},
      {"kernel driver", R"(C:\Program Files\Drv)",
       [&](Machine&, const std::string& d) { driver("foodrv", "\\??\\" + d + R"(\bin\foo.sys)", 1); }, std::string(kSystem),
       std::string(kSystem)},
      {"a service is no driver", R"(C:\Program Files\Svc)",
       [&](Machine&, const std::string& d) { driver("foosvc", "\"" + d + R"(\svc.exe" -k run)", 0x10); }, "", ""},
      {"fifo", R"(C:\Program Files\Pipe)",
       [](Machine& fm, const std::string& d) { ASSERT_EQ(::mkfifo((fm.m.Host(d) + "/p").c_str(), 0600), 0); },
       R"(C:\Program Files\Pipe\p 不是普通文件或目录，不能搬)", ""},
      {"another user's file", R"(C:\Program Files\Shared)",
       [](Machine& fm, const std::string& d) { ASSERT_EQ(::chown((fm.m.Host(d) + "/t.exe").c_str(), 4321, 4321), 0); },
       R"(C:\Program Files\Shared\t.exe 属于其他用户，搬完后原目录删不掉，不能搬)", ""},
      {"deeper than the copy goes", R"(C:\Program Files\Deep)",
       [](Machine& fm, const std::string& d) {
         // Makes 257 nested folders. The blocker names the path 256 levels down, the first folder
         // beyond the depth the copy takes, and not the deepest one.
         std::filesystem::path p = fm.m.Host(d);
         for (int i = 0; i < 257; i++) p /= "d";
         std::filesystem::create_directories(p);
       },
       "目录层级太深，不能搬：C:\\Program Files\\Deep" + [] {
         std::string s;
         for (int i = 0; i < 256; i++) s += "\\d";
         return s;
       }(),
       ""},
  };
  for (auto& c : cases) {
    Machine fm;
    fm.m.Write(c.dir + R"(\t.exe)", "x");
    fm.Install({});
    // This entry alone makes the folder an installed program's, so a refusal cannot be the one for
    // unlisted folders. In the runtime and hidden-component rows setup adds a second entry for the
    // same folder, and one system entry is enough to block it.
    seed("HKEY_CURRENT_USER", "Entry", "Entry", c.dir);
    if (c.setup) c.setup(fm, c.dir);
    CheckResult r = Check(c.dir, R"(D:\AppMove)");
    auto blockers = r.blockers.value_or(std::vector<std::string>{});
    if (c.blocker.empty()) {
      EXPECT_TRUE(r.canMove) << c.name << ": " << text::Join(blockers, "；");
    } else {
      EXPECT_FALSE(r.canMove) << c.name;
      EXPECT_EQ(blockers, std::vector<std::string>{c.blocker}) << c.name;
      // The run repeats the pre-flight, so it fails at the call itself and no job starts.
      // D:\AppMove being absent shows that neither call wrote anything.
      EXPECT_FALSE(appmove::Run(c.dir, R"(D:\AppMove)")) << c.name;
      EXPECT_FALSE(fs::Exists(R"(D:\AppMove)")) << c.name;
    }
    auto list = List();
    auto it = std::find_if(list.begin(), list.end(), [&](const Candidate& k) { return winpath::EqualFold(k.path, c.dir); });
    ASSERT_NE(it, list.end()) << c.name;
    // Skips the rows whose blocker is known only from a walk: the list may still offer those as
    // movable, and the check then refuses them.
    if (!c.why.empty() || c.blocker.empty()) {
      EXPECT_EQ(it->canMove, c.blocker.empty()) << c.name;
      EXPECT_EQ(it->why, c.why) << c.name;
    }
  }
}

// A target that leads into the program's folder would fill the source drive with copies of the
// copy: refused before anything is written, at the check and at the run.
// The check lets through exactly the trees the move can take: as deep as the copy goes, the check
// allows it and the move is made; one folder deeper, both refuse it.
TEST(AppMove, TheCheckAndTheMoveAgreeOnDepth) {
  // The two sides of the limit: with 255 nested folders the move is expected to succeed, with 256
  // both calls must refuse.
  for (int levels : {255, 256}) {
    Machine fm;
    const std::string dir = R"(C:\Program Files\Deep)";
    fm.m.Write(dir + R"(\t.exe)", "x");
    std::filesystem::path p = fm.m.Host(dir);
    for (int i = 0; i < levels; i++) p /= "d";
    std::filesystem::create_directories(p);
    fm.Install({{"Deep", "Deep", dir, "", 10}});
    CheckResult c = Check(dir, R"(D:\AppMove)");
    auto j = appmove::Run(dir, R"(D:\AppMove)");
    // The run must give the same verdict as the check. If the check were more lenient, the user
    // would be promised a move that fails midway through the copy.
    ASSERT_EQ(static_cast<bool>(j), c.canMove) << levels << ": " << text::Join(c.blockers.value_or(std::vector<std::string>{}), "；");
    if (!j) {
      EXPECT_TRUE(j.error().text().starts_with("目录层级太深，不能搬：")) << j.error().text();
      continue;
    }
    Job done = waitDone();
    EXPECT_FALSE(done.failed) << levels << ": " << done.error;
    // Reached once a move was accepted and finished. Agreement alone would also hold if both calls
    // let 256 levels through, so the boundary is pinned here.
    EXPECT_EQ(levels, 255) << "the check let through a tree " << levels << " folders deep";
  }
}

TEST(AppMove, ATargetInsideTheSourceIsRefusedBeforeAnyWrite) {
  Machine fm;
  const std::string src = R"(C:\Apps\Tool)";
  fm.m.Write(src + R"(\t.exe)", "x");
  fm.Install({{"Tool", "Tool", src, "", 10}});
  // Both links sit on D:, so comparing drive letters or path text would find nothing wrong; the
  // refusal has to come from where the target really leads. Below points to a folder that is
  // created two lines further down, which is fine because a link may be made before its target
  // exists.
  std::filesystem::create_directory_symlink(fm.m.Host(src), fm.m.Host(R"(D:\)") + "/Into");
  std::filesystem::create_directory_symlink(fm.m.Host(src) + "/sub", fm.m.Host(R"(D:\)") + "/Below");
  fm.m.Mkdir(src + R"(\sub)");
  for (const char* target : {R"(D:\Into)", R"(D:\Below)"}) {
    CheckResult r = Check(src, target);
    EXPECT_FALSE(r.canMove) << target;
    EXPECT_EQ(r.blockers.value_or(std::vector<std::string>{}),
              std::vector<std::string>{"目标位置在要搬的程序目录之内，不能搬到这里"})
        << target;
    auto run = appmove::Run(src, target);
    ASSERT_FALSE(run) << target;
    EXPECT_EQ(run.error().text(), "目标位置在要搬的程序目录之内，不能搬到这里") << target;
    auto left = fs::List(src);
    ASSERT_TRUE(left);
    // The source holds t.exe and sub. A vendor folder made through D:\Into would show up as a
    // third entry.
    EXPECT_EQ(left->size(), 2u) << target << ": something was written into the source";
  }
}

TEST(AppMove, ServiceImageTable) {
  // Stands in for the environment and knows one variable, whatever its case. For other names it
  // returns an empty string, and serviceImage then gives up on the whole path instead of leaving a
  // hole in it.
  auto env = [](std::string_view n) { return text::EqualFold(n, "ProgramFiles") ? std::string(R"(C:\Program Files)") : std::string(); };
  // An unquoted command line is ambiguous because folders may contain spaces. The row ending in
  // "/run x.sys" must stop at svc.exe: cutting at the first space would give C:\Program, and
  // looking for the last known extension would swallow the argument. A device path such as
  // \Device\x.sys names no file on a drive and gives an empty result.
  struct {
    const char* image;
    const char* want;
  } cases[] = {
      {R"(\SystemRoot\System32\drivers\x.sys)", R"(C:\Windows\System32\drivers\x.sys)"},
      {R"(System32\drivers\y.sys)", R"(C:\Windows\System32\drivers\y.sys)"},
      {R"(\??\D:\Drv\z.sys)", R"(D:\Drv\z.sys)"},
      {R"("C:\Program Files\A B\svc.exe" -k net)", R"(C:\Program Files\A B\svc.exe)"},
      {R"(C:\Program Files\A B\svc.exe /run x.sys)", R"(C:\Program Files\A B\svc.exe)"},
      {R"(%ProgramFiles%\V\v.sys)", R"(C:\Program Files\V\v.sys)"},
      {R"(%Unknown%\v.sys)", ""},
      {R"(\Device\x.sys)", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(serviceImage(c.image, R"(C:\Windows)", env), c.want) << c.image;
}

TEST(AppMove, RunningProgramsBlockAtMostThree) {
  Machine fm;
  std::string dir = R"(C:\Program Files\Busy)";
  fm.m.Mkdir(dir);
  std::vector<exec::Process> kids;
  // Four programs are started from the folder although at most three are reported, so that the cap
  // is really put to the test. Each is a copy of sleep placed there, because a process counts by
  // where its program file lies.
  for (std::string n : {"a.exe", "b.exe", "c.exe", "d.exe"}) {
    std::filesystem::copy_file("/bin/sleep", fm.m.Host(dir) + "/" + n);
    auto p = exec::Start({.program = dir + "\\" + n, .args = {"30"}});
    ASSERT_TRUE(p) << p.error().text();
    kids.push_back(std::move(*p));
  }
  fm.Install({{"Busy", "Busy", dir, "", 10}});
  // A started child may take a moment to appear in the process list, so the test waits for it.
  // Three is the most runningIn returns; waiting for four would time out.
  EXPECT_TRUE(testing::WaitUntil([&] { return runningIn(dir).size() >= 3; }, std::chrono::seconds(10)))
      << runningIn(dir).size() << " of 3 children seen running";
  auto list = List();
  // Killed before the first assertion that could leave the test, since the result needed is
  // already in list.
  for (auto& k : kids) k.Kill();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].running);
  EXPECT_FALSE(list[0].canMove);
  EXPECT_TRUE(list[0].why.starts_with("正在运行：")) << list[0].why;
  // Each name such as a.exe brings one dot, so three dots mean three names in the reason.
  EXPECT_EQ(std::count(list[0].why.begin(), list[0].why.end(), '.'), 3) << list[0].why;
}

// The list answers while every walk of a folder is held, after one process snapshot for all its
// rows; the sizes arrive once the walks go on, and a folder is walked again only once it changed.
TEST(AppMoveList, AnswersBeforeItsFoldersAreWalked) {
  Machine fm;
  constexpr int kApps = 12;
  std::vector<Program> progs;
  auto dirOf = [](int i) { return fmt::format(R"(C:\Program Files\App{:02})", i); };
  for (int i = 0; i < kApps; i++) {
    // App i gets i + 1 files, so each folder has its own count and a size credited to the wrong
    // row would be noticed. App05, for instance, starts with six.
    for (int f = 0; f <= i; f++) fm.m.Write(fmt::format(R"({}\lib\f{}.dll)", dirOf(i), f), "x");
    progs.push_back({fmt::format("App{:02}", i), fmt::format("App{:02}", i), dirOf(i), "", 10});
  }
  fm.m.Write(dirOf(0) + R"(\big.pak)", std::string(3 * kMB, 'b'));
  fm.Install(progs);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int snapshots = 0, walks = 0;
  auto release = [&] {
    {
      std::lock_guard lk(mu);
      go = true;
    }
    cv.notify_all();
  };
  // Held walks are let go on every way out, before the machine waits for them.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } letGo{release};
  // The callback also runs on the measuring threads, hence the lock around the counters. Waiting
  // on the condition variable gives the lock up, so further walks and the list's own process step
  // can get in while the first walks are held.
  fm.step.emplace([&](std::string_view step) {
    std::unique_lock lk(mu);
    if (step == "processes") snapshots++;
    if (step != "measure") return;
    walks++;
    cv.wait(lk, [&] { return go; });
  });
  auto count = [&](int& n) {
    std::lock_guard lk(mu);
    return n;
  };
  // The list has to return while no walk can finish. All 12 folders are then pending with no size
  // yet, and one process snapshot served the 12 rows.
  ASSERT_EQ(List().size(), static_cast<size_t>(kApps));
  EXPECT_EQ(count(snapshots), 1);
  SizeReport held = Sizes();
  EXPECT_TRUE(held.sizes.empty());
  EXPECT_EQ(held.pending, kApps);
  release();
  // Waits for both conditions: nothing pending, and exactly the wanted number of walks. A folder
  // walked once too often pushes the count past want and the wait times out.
  auto measured = [&](int want) {
    return testing::WaitUntil([&] { return Sizes().pending == 0 && count(walks) == want; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(measured(kApps)) << Sizes().pending << " pending";
  auto filesOf = [](const SizeReport& r) {
    std::map<std::string, std::pair<double, int64_t>> m;
    for (const FolderSize& s : r.sizes) m[s.path] = {s.sizeMB, s.files};
    return m;
  };
  auto sizes = filesOf(Sizes());
  ASSERT_EQ(sizes.size(), static_cast<size_t>(kApps));
  // App00 holds f0.dll of one byte and big.pak of 3 MB: two files, and the extra byte disappears
  // in the rounding to 3.
  EXPECT_EQ(sizes[dirOf(0)], (std::pair<double, int64_t>{3, 2}));
  for (int i = 1; i < kApps; i++) EXPECT_EQ(sizes[dirOf(i)].second, i + 1) << dirOf(i);

  // Listed again unchanged: nothing is walked; a folder that changed is walked once more.
  ASSERT_EQ(List().size(), static_cast<size_t>(kApps));
  EXPECT_EQ(Sizes().pending, 0);
  // The new file goes directly into the program's folder, which changes that folder's own change
  // time. A file added under lib would change lib's time instead and would not lead to a new walk.
  fm.m.Write(dirOf(5) + R"(\new.dll)", "x");
  ASSERT_EQ(List().size(), static_cast<size_t>(kApps));
  ASSERT_TRUE(measured(kApps + 1)) << Sizes().pending << " pending";
  EXPECT_EQ(filesOf(Sizes())[dirOf(5)].second, 7);
  // Three lists were asked for in this test, so three snapshots: one for each, also for the list
  // that walked nothing.
  EXPECT_EQ(count(snapshots), 3);
}

// A program folder holding no executable names none, not one from another program's folder whose
// name starts the same.
TEST(AppMoveList, TheMainExeIsTheProgramsOwn) {
  Machine fm;
  fm.m.Write(R"(C:\Program Files\Tool\data.bin)", "x");
  fm.m.Write(R"(C:\Program Files\Tool Pro\toolpro.exe)", "MZ");
  fm.m.Write(R"(C:\Program Files\Other\other.exe)", "MZ");
  fm.Install({{"Tool", "Tool", R"(C:\Program Files\Tool)", "", 10}, {"Other", "Other", R"(C:\Program Files\Other)", "", 10}});
  std::map<std::string, std::string> exes;
  for (const Candidate& c : List()) exes[c.name] = c.mainExe;
  EXPECT_EQ(exes, (std::map<std::string, std::string>{{"Other", R"(C:\Program Files\Other\other.exe)"}, {"Tool", ""}}));
}

TEST(AppMove, MoveAcrossFileSystemsAndUndo) {
  Machine fm(true);
  // The ampersand and %TEMP% must be taken literally in the copy, the link and the undo. A step
  // that expanded variables or went through a command line would end up at another path.
  std::string src = R"(C:\Program Files\R&D %TEMP% Tool)";
  writeTree(fm.m, src);
  fm.Install({{"RD", "R&D Tool", src, "Tencent", 100}});
  // Measured before the move, because afterwards src is a link to the copy and comparing the two
  // would prove nothing.
  int64_t srcFiles = 0, srcBytes = treeBytes(src, &srcFiles);

  auto j = appmove::Run(src, R"(D:\AppMove)");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->dst, R"(D:\AppMove\腾讯\R&D %TEMP% Tool)");
  Job done = waitDone();
  EXPECT_FALSE(done.failed) << done.error;
  EXPECT_EQ(done.phase, "done");
  // The old path is a link that opens the copy; the moved-aside source is gone.
  EXPECT_TRUE(fs::Lstat(src)->IsLink());
  EXPECT_EQ(fs::ReadFile(src + R"(\tool.exe)").value_or(""), "MZ-tool");
  EXPECT_FALSE(fs::Exists(src + ".moving"));
  int64_t dstFiles = 0;
  EXPECT_EQ(treeBytes(done.dst, &dstFiles), srcBytes);
  EXPECT_EQ(dstFiles, srcFiles);
  // The link must arrive as a link and the empty folder must arrive at all; neither is certain
  // from the byte and file counts.
  EXPECT_TRUE(fs::Lstat(done.dst + R"(\tool-link)")->IsLink());
  EXPECT_TRUE(fs::IsDir(done.dst + R"(\empty)"));

  // A copy-back that fails keeps the link working and the record.
  fm.faults.Add(done.dst + R"(\data\big.bin)", fs::Fault::kAccessDenied);
  auto bad = Undo();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("搬回失败（")) << bad.error().text();
  EXPECT_TRUE(bad.error().text().ends_with("拒绝访问。），链接照常可用")) << bad.error().text();
  EXPECT_EQ(fs::ReadFile(src + R"(\tool.exe)").value_or(""), "MZ-tool");
  EXPECT_FALSE(fs::Exists(src + ".restoring"));
  // The next undo succeeds without a new move in between, which shows that the failed one kept the
  // record.
  fm.faults.Clear();

  auto msg = Undo();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, "R&D %TEMP% Tool 已搬回 " + src);
  EXPECT_TRUE(fs::Lstat(src)->IsDir());
  int64_t backFiles = 0;
  EXPECT_EQ(treeBytes(src, &backFiles), srcBytes);
  EXPECT_EQ(backFiles, srcFiles);
  EXPECT_FALSE(fs::Exists(done.dst));
  EXPECT_FALSE(Progress());
  EXPECT_EQ(Undo().error().text(), "没有可回退的搬移记录");
}

// Runs write, then puts on the host file to the times the host file from had before it: a change
// that only the change time (or the file's identity) shows.
void keepingTimes(const std::string& from, const std::string& to, const std::function<void()>& write) {
  // The times are read before write runs. utimensat can put back access and modification time but
  // not the change time, which the call itself moves forward; that leaves the one trace the mover
  // can go by. from and to differ when a new file is prepared to replace the old one.
  struct stat st;
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  write();
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// Each way a move can fail leaves the source whole at its path and no copy behind.
TEST(AppMove, RollbacksKeepTheSource) {
  const std::string src = R"(C:\Program Files\Foo)";
  const std::string dst = R"(D:\AppMove\未知厂商\Foo)";
  // In each row the pre-flight passes and the job then fails in the background. The exact message
  // shows which step caught it, and the checks after the loop's move are the same for all of them.
  struct {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string error;
  } cases[] = {
      {"a file cannot be read",
       [&](Machine& fm) { fm.faults.Add(src + R"(\data\big.bin)", fs::Fault::kAccessDenied); },
       "复制失败（open C:\\Program Files\\Foo\\data\\big.bin: 拒绝访问。），本次放弃（源目录完好，目标副本已清理）"},
      {"source in use", [&](Machine& fm) { fm.faults.Add(src + R"(\tool.exe)", fs::Fault::kInUse); },
       "源目录被占用，改名失败，本次放弃（源目录完好，目标副本已清理）"},
      {"link fails",
       [](Machine& fm) {
         // Failing at the link is late: the source is already moved aside by then, so the rollback
         // has to rename it back as well as remove the copy.
         fm.link.emplace([](const std::string&, const std::string&) { return Fail(std::string("拒绝访问。")); });
       },
       "建立链接失败，已回退：拒绝访问。"},
      {"link leads elsewhere",
       [](Machine& fm) {
         fm.m.Mkdir(R"(D:\elsewhere)");
         fm.link.emplace([](const std::string& s, const std::string&) {
           // Making the junction succeeds here but it opens another folder. Just the check that
           // the old path really opens the copy can notice this.
           return fs::MakeJunction(s, R"(D:\elsewhere)");
         });
       },
       "链接验证失败，已回退"},
      // A writer that reopens its file for each line, once the file was copied.
      {"written after the copy",
       [&](Machine& fm) {
         fm.step.emplace([&fm, src](std::string_view step) {
           // The rename step is announced when the copy is complete and before the source is moved
           // aside, so this line exists in the source and not in the copy.
           if (step == "rename") std::ofstream(fm.m.Host(src + R"(\data\big.bin)"), std::ios::app) << "late line\n";
         });
       },
       "复制之后源目录里的 data\\big.bin 有改动，本次放弃（源目录完好，目标副本已清理）"},
      // The same size and its times put back: only its change time tells.
      {"rewritten after the copy, times put back",
       [&](Machine& fm) {
         fm.step.emplace([&fm, src](std::string_view step) {
           std::string f = fm.m.Host(src + R"(\data\big.bin)");
           // Opened for reading and writing, the file is not truncated, and the x lands on an x.
           // Content, size and modification time all stay the same; the change time alone differs.
           if (step == "rename") keepingTimes(f, f, [&] { std::ofstream(f, std::ios::in | std::ios::out) << "x"; });
         });
       },
       "复制之后源目录里的 data\\big.bin 有改动，本次放弃（源目录完好，目标副本已清理）"},
      // Replaced by a file of the same size and times, renamed over it.
      {"replaced after the copy",
       [&](Machine& fm) {
         fm.step.emplace([&fm, src](std::string_view step) {
           std::string f = fm.m.Host(src + R"(\data\big.bin)");
           if (step != "rename") return;
           // The replacement has the same bytes, size and times, but it is another file on the
           // host. Comparing names and sizes would accept it.
           keepingTimes(f, f + ".new", [&] { std::ofstream(f + ".new") << std::string(70000, 'x'); });
           ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
         });
       },
       "复制之后源目录里的 data\\big.bin 有改动，本次放弃（源目录完好，目标副本已清理）"},
      // Something else writing into the copy while it is made.
      {"the copy written into",
       [&](Machine& fm) {
         fm.step.emplace([&fm, dst](std::string_view step) {
           // By the time of the copy step the first bytes are in place, so the folder exists and
           // the extra file lands in a copy still being made. The message names it relative to the
           // program's folder.
           if (step == "copy") fm.m.Write(dst + R"(\intruder.txt)", "x");
         });
       },
       "复制结果和源目录对不上（intruder.txt），本次放弃（源目录完好，目标副本已清理）"},
  };
  for (auto& c : cases) {
    Machine fm;
    writeTree(fm.m, src);
    fm.Install({{"Foo", "Foo", src, "", 10}});
    c.arrange(fm);
    auto j = appmove::Run(src, R"(D:\AppMove)");
    ASSERT_TRUE(j) << c.name << ": " << j.error().text();
    Job done = waitDone();
    // The faults would also hit the checks below: reading big.bin would fail although the file is
    // intact.
    fm.faults.Clear();
    EXPECT_TRUE(done.failed) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    EXPECT_TRUE(fs::Lstat(src)->IsDir()) << c.name;
    // Compares the start and not the whole, because one row has appended a line, which must
    // survive the rollback.
    EXPECT_TRUE(fs::ReadFile(src + R"(\data\big.bin)").value_or("").starts_with(std::string(70000, 'x'))) << c.name;
    EXPECT_FALSE(fs::Exists(src + ".moving")) << c.name;
    EXPECT_FALSE(fs::Exists(dst)) << c.name;
    EXPECT_EQ(Undo().error().text(), "上次任务是失败的，没有可回退的内容") << c.name;
  }
}

TEST(AppMove, LeftMovingFolderRefusesAndStays) {
  Machine fm;
  std::string src = R"(C:\Program Files\Foo)";
  writeTree(fm.m, src);
  // The leftover folder may hold the last copy of something, so the move must neither reuse nor
  // delete it. This is found by the job and not by the pre-flight, which is why the run below is
  // accepted.
  fm.m.Write(src + R"(.moving\only-copy.txt)", "keep");
  fm.Install({{"Foo", "Foo", src, "", 10}});
  ASSERT_TRUE(appmove::Run(src, R"(D:\AppMove)"));
  Job done = waitDone();
  EXPECT_EQ(done.error, "上次搬移留下了 .moving 目录，请先检查");
  EXPECT_EQ(fs::ReadFile(src + R"(.moving\only-copy.txt)").value_or(""), "keep");
  EXPECT_TRUE(fs::Lstat(src)->IsDir());
  EXPECT_FALSE(fs::Exists(R"(D:\AppMove\未知厂商\Foo)"));
}

TEST(AppMove, OneJobAtATime) {
  Machine fm;
  std::string src = R"(C:\Program Files\Foo)";
  writeTree(fm.m, src);
  fm.Install({{"Foo", "Foo", src, "", 10}});
  // Gate and flag are shared with the callback, which keeps them alive for as long as the hook
  // exists, whatever happens to the test's own variables.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  fm.step.emplace([gate, open](std::string_view step) {
    if (step != "rename") return;
    std::unique_lock lk(gate->first);
    gate->second.wait(lk, [&] { return *open; });
  });
  ASSERT_TRUE(appmove::Run(src, R"(D:\AppMove)"));
  EXPECT_EQ(appmove::Run(src, R"(D:\AppMove)").error().text(), "上一个搬移任务还没结束");
  EXPECT_EQ(Undo().error().text(), "还有任务在跑");
  // A step is announced just before it is taken, so a job held at "rename" still shows the phase
  // "copy". The answer is the same if the job has not reached the gate yet.
  EXPECT_EQ(Progress()->phase, "copy");
  {
    // The flag changes under the lock, so the job cannot test it and fall asleep in between and so
    // lose the wake-up.
    std::lock_guard lk(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  Job done = waitDone();
  EXPECT_FALSE(done.failed) << done.error;
  // The undo copies back across the drives: the program is whole at its path again.
  auto msg = Undo();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_TRUE(fs::Lstat(src)->IsDir());
  EXPECT_EQ(fs::ReadFile(src + R"(\tool.exe)").value_or(""), "MZ-tool");
}

}  // namespace
}  // namespace veltrane::appmove

namespace veltrane::appmove {
namespace {

constexpr const char* kSrc = R"(C:\Program Files\Foo)";
// The vendor part is the "unknown" folder because the program is installed without a publisher.
// Tests that build a record or a copy by hand depend on this being the path the move picks.
constexpr const char* kDst = R"(D:\AppMove\未知厂商\Foo)";

// The record a job leaves on disk, as a kill in phase would leave it.
void storedJob(testing::FakeMachine& m, std::string_view phase) {
  auto esc = [](std::string s) { return text::ReplaceAll(s, "\\", "\\\\"); };
  // Doubled braces are literal ones for the formatter, and the paths need JSON escaping. With done
  // and failed both false the record reads as a job that was cut short, and its phase tells
  // recovery what to do.
  m.Write(R"(C:\h\appmove\job.json)",
          fmt::format(R"({{"id":"1","name":"Foo","src":"{}","dst":"{}","phase":"{}","totalMB":0.1,"copiedMB":0,)"
                      R"("percent":0,"done":false,"failed":false,"error":"","startAt":"2024-01-01 00:00:00","elapsedS":0}})",
                      esc(kSrc), esc(kDst), phase));
}

// The data folder is set to C:\h, which is where the job and undo records below are read and
// written. The base class has reset the module's state before that.
struct Restartable : Machine {
  explicit Restartable(bool separateD = false) : Machine(separateD) {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    writeTree(m, kSrc);
    Install({{"Foo", "Foo", kSrc, "", 10}});
  }
  // What a new process sees: nothing in memory, the record on disk.
  void restart() {
    // Clears memory without touching the disk, so what the mover knows afterwards comes from the
    // record and the folders.
    detail::ResetForTest();
    Recover();
  }
};

TEST(AppMoveRestart, AMoveSurvivesARestartInTheListAndTheUndo) {
  Restartable fm;
  ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
  Job done = waitDone();
  ASSERT_FALSE(done.failed) << done.error;
  fm.restart();
  auto p = Progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phase, "done");
  EXPECT_EQ(p->dst, kDst);
  // src is a link now, and the list explains it with the destination from the restored record
  // instead of offering the program again.
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].canMove);
  EXPECT_EQ(list[0].why, std::string("已经搬到 ") + kDst);
  auto c = Check(kSrc, R"(D:\AppMove)");
  EXPECT_FALSE(c.canMove);
  auto msg = Undo();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_TRUE(fs::Lstat(kSrc)->IsDir());
  EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\tool.exe)").value_or(""), "MZ-tool");
  // A second restart shows that the undo removed the record from disk too; otherwise a move
  // already undone would come back.
  fm.restart();
  EXPECT_FALSE(Progress());
  EXPECT_EQ(Undo().error().text(), "没有可回退的搬移记录");
}

TEST(AppMoveRestart, ACopyCutShortLeavesNoPartialTargetAndTheSourceWhole) {
  Restartable fm;
  fm.m.Write(std::string(kDst) + R"(\data\big.bin)", "partial");
  storedJob(fm.m, "copy");
  fm.restart();
  auto p = Progress();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->failed);
  EXPECT_EQ(p->error, "搬移被中断，已回退（源目录完好，目标副本已清理）");
  EXPECT_FALSE(fs::Exists(kDst));
  EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\data\big.bin)").value_or("").size(), 70000u);
  // The next move takes the name again, not "Foo (2)".
  auto j = appmove::Run(kSrc, R"(D:\AppMove)");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->dst, kDst);
  EXPECT_FALSE(waitDone().failed);
}

TEST(AppMoveRestart, ARenameOrLinkCutShortPutsTheSourceBack) {
  // The folder states are built by hand: after "rename" the source is aside and its path is empty;
  // after "link" and "verify" a junction occupies the path as well and has to be removed before
  // the source can be renamed back. The copy holds just tool.exe, so a big.bin of full size proves
  // that the source itself returned.
  for (const char* phase : {"rename", "link", "verify"}) {
    Restartable fm;
    fm.m.Write(std::string(kDst) + R"(\tool.exe)", "MZ-tool");
    ASSERT_TRUE(fs::Rename(kSrc, std::string(kSrc) + ".moving"));
    if (std::string_view(phase) != "rename") ASSERT_TRUE(fs::MakeJunction(kSrc, kDst));
    storedJob(fm.m, phase);
    fm.restart();
    EXPECT_TRUE(Progress()->failed) << phase;
    EXPECT_TRUE(fs::Lstat(kSrc)->IsDir()) << phase;
    EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\data\big.bin)").value_or("").size(), 70000u) << phase;
    EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".moving")) << phase;
    EXPECT_FALSE(fs::Exists(kDst)) << phase;
  }
}

TEST(AppMoveRestart, ACleanupCutShortIsFinishedAndCanBeUndone) {
  Restartable fm;
  ASSERT_TRUE(fs::MkdirAll(R"(D:\AppMove\未知厂商)"));
  // The first attempt fails if the destination folder does not exist; the second creates the
  // folder and tries again.
  ASSERT_TRUE(fs::CopyFile(std::string(kSrc) + R"(\tool.exe)", std::string(kDst) + R"(\tool.exe)") ||
              (fs::MkdirAll(kDst) && fs::CopyFile(std::string(kSrc) + R"(\tool.exe)", std::string(kDst) + R"(\tool.exe)")));
  ASSERT_TRUE(fs::Rename(kSrc, std::string(kSrc) + ".moving"));
  ASSERT_TRUE(fs::MakeJunction(kSrc, kDst));
  // From this phase on the copy is the one that counts. Recovery deletes the moved-aside source
  // and reports success although this copy holds a single file, so the phase must not be recorded
  // before the copy has been compared and linked.
  storedJob(fm.m, "cleanup");
  fm.restart();
  auto p = Progress();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->failed) << p->error;
  EXPECT_EQ(p->phase, "done");
  EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".moving"));
  auto msg = Undo();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\tool.exe)").value_or(""), "MZ-tool");
}

// The record cannot be written as the clean-up is about to begin: the moved-aside source must not
// go while the record still says the move can be rolled back, or a restart would take the link
// away (and, with the clean-up cut short, put back a half-removed source and drop the copy).
TEST(AppMoveRestart, ACleanupThatCannotBeRecordedRollsBack) {
  Restartable fm;
  fm.step.emplace([&](std::string_view step) {
    if (step == "cleanup") fm.faults.Add(R"(C:\h\appmove\job.json)", fs::Fault::kDiskFull);
  });
  ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
  Job done = waitDone();
  fm.faults.Clear();
  EXPECT_TRUE(done.failed);
  EXPECT_EQ(done.error, "搬移记录写不了，本次放弃（源目录完好，目标副本已清理）");
  // The first pass looks at the state the job left. Writes of the record failed until the job
  // ended, so the file can still name an earlier phase; the second pass shows that rolling back a
  // move that is already rolled back harms nothing.
  for (bool restarted : {false, true}) {
    if (restarted) fm.restart();
    ASSERT_TRUE(fs::Lstat(kSrc)) << restarted;
    EXPECT_TRUE(fs::Lstat(kSrc)->IsDir()) << restarted;
    EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\data\big.bin)").value_or("").size(), 70000u) << restarted;
    EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".moving")) << restarted;
    EXPECT_FALSE(fs::Exists(kDst)) << restarted;
  }
}

TEST(AppMoveRestart, ADamagedRecordIsKeptAside) {
  Restartable fm;
  fm.m.Write(R"(C:\h\appmove\job.json)", "{broken");
  fm.restart();
  EXPECT_FALSE(Progress());
  auto listed = fs::List(R"(C:\h\appmove)");
  ASSERT_TRUE(listed);
  // One entry means the damaged record was renamed and not copied: no job.json is left to trip the
  // next start, and the content remains for inspection.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].name.starts_with("job.json.damaged-")) << (*listed)[0].name;
}

// Another process holding host path open, or working in it, until the pointer goes.
std::unique_ptr<testing::Child> hold(const std::string& host, bool cwd) {
  // The child either works in the folder or keeps the file open. Destroying the pointer releases
  // the hold, so the tests decide by scope or reset when the folder becomes free.
  auto c = std::make_unique<testing::Child>(cwd ? testing::Child::WorkIn(host) : testing::Child::Hold(host));
  EXPECT_TRUE(c->Alive()) << host;
  return c;
}

// A file open in another process, or its current folder, inside the program's folder: the move is
// refused naming the process, and goes once it lets go.
TEST(AppMoveInUse, AHolderOfTheFolderRefusesTheMoveAndNamesIt) {
  for (bool cwd : {false, true}) {
    Restartable fm;
    auto holder = hold(fm.m.Host(std::string(kSrc) + (cwd ? R"(\data)" : R"(\data\big.bin)")), cwd);
    pid_t pid = holder->pid();
    auto j = appmove::Run(kSrc, R"(D:\AppMove)");
    ASSERT_FALSE(j) << cwd;
    // The child appears under the test program's own name, so the pid is what ties the message to
    // this holder. The text continues after it, hence the search instead of a comparison.
    EXPECT_NE(j.error().text().find(fmt::format("源目录被占用（appmove_test（pid {}）", pid)), std::string::npos)
        << j.error().text();
    EXPECT_FALSE(fs::Exists(kDst));
    holder.reset();
    ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
    EXPECT_FALSE(waitDone().failed);
  }
}

// A holder that comes in once the copy is made gives the move back, the source whole at its path
// and no copy left: one that came before the switch is refused by the rename, naming it; a writer
// that opened its file as the folder was renamed holds the moved-aside folder, which goes back to
// its name although that writer still holds it.
TEST(AppMoveInUse, AHolderThatCameInAfterTheCopyGetsTheFolderBack) {
  // held is appended directly to the source path. At "compare" the folder already bears the suffix
  // .moving, so that row begins with the suffix and not with a backslash.
  struct {
    const char* step;
    const char* held;  // below the program's folder as it is then
    const char* refusal;
  } cases[] = {
      {"rename", R"(\data\big.bin)", "源目录被占用（appmove_test（pid {}）），改名失败，本次放弃（源目录完好，目标副本已清理）"},
      {"compare", R"(.moving\data\big.bin)", "源目录被占用（appmove_test（pid {}）），本次放弃（源目录完好，目标副本已清理）"},
  };
  for (const auto& c : cases) {
    Restartable fm;
    std::unique_ptr<testing::Child> holder;
    // Runs on the job's thread. The test reads holder after the job is done, and holder is
    // declared after the machine, so the child is gone before the machine's folders are removed.
    fm.step.emplace([&](std::string_view step) {
      if (step == c.step) holder = hold(fm.m.Host(std::string(kSrc) + c.held), false);
    });
    ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
    Job done = waitDone();
    ASSERT_TRUE(holder) << c.step;
    EXPECT_TRUE(done.failed);
    // The pattern comes from the table and is not a compile-time constant, so the formatter needs
    // it marked as a runtime string.
    EXPECT_EQ(done.error, fmt::format(fmt::runtime(c.refusal), holder->pid()));
    ASSERT_TRUE(fs::Lstat(kSrc)) << done.error;
    EXPECT_TRUE(fs::Lstat(kSrc)->IsDir());
    EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\data\big.bin)").value_or("").size(), 70000u);
    EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".moving"));
    EXPECT_FALSE(fs::Exists(kDst));
  }
}

// After the move a program holds a file through the old path, or works in the moved folder: the
// undo is refused, the link keeps working, and once it lets go the undo brings every byte back.
TEST(AppMoveInUse, TheUndoWaitsForWhatHoldsTheMovedFolder) {
  Restartable fm(true);
  ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
  ASSERT_FALSE(waitDone().failed);
  const std::string big = std::string(kSrc) + R"(\data\big.bin)";
  for (bool cwd : {false, true}) {
    // The holder comes in through the old path, but what it has open lies in the copy on D:. The
    // undo therefore has to look for holders of the real folder and not of the link's path.
    auto holder = hold(fm.m.Host(cwd ? std::string(kSrc) + R"(\data)" : big), cwd);
    pid_t pid = holder->pid();
    auto u = Undo();
    ASSERT_FALSE(u) << cwd;
    EXPECT_EQ(u.error().text(), fmt::format("目录被占用（appmove_test（pid {}）），先关掉这些程序再搬回", pid));
    EXPECT_TRUE(fs::Lstat(kSrc)->IsLink());
    EXPECT_EQ(fs::ReadFile(big).value_or("").size(), 70000u);
    EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".restoring"));
  }
  // The last holder went at the end of its loop pass. Two refused undos have left the record
  // usable, so this one works without another move.
  auto u = Undo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(fs::Lstat(kSrc)->IsDir());
  EXPECT_EQ(fs::ReadFile(big).value_or("").size(), 70000u);
  EXPECT_FALSE(fs::Exists(kDst));
}

// A line written through the old path while the undo copies back is not lost: the undo gives up,
// the link comes back, and the next undo takes the line along.
TEST(AppMoveInUse, AWriteDuringTheUndoKeepsTheMoveAndTheLine) {
  Restartable fm(true);
  ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
  ASSERT_FALSE(waitDone().failed);
  const std::string big = std::string(kSrc) + R"(\data\big.bin)";
  fm.step.emplace([&](std::string_view step) {
    // At this step the copy-back is complete and the link still stands, so the line goes through
    // the link into the copy on D: and is absent from the folder about to take its place.
    if (step == "undo-swap") std::ofstream(fm.m.Host(big), std::ios::app) << "late line\n";
  });
  auto u = Undo();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "搬回时 data\\big.bin 又有改动，已恢复链接");
  EXPECT_TRUE(fs::Lstat(kSrc)->IsLink());
  EXPECT_TRUE(fs::ReadFile(big).value_or("").ends_with("late line\n"));
  EXPECT_FALSE(fs::Exists(std::string(kSrc) + ".restoring"));
  // Without this the callback would append another line during the next undo, which would give up
  // again.
  fm.step.reset();
  ASSERT_TRUE(Undo());
  EXPECT_TRUE(fs::Lstat(kSrc)->IsDir());
  EXPECT_TRUE(fs::ReadFile(big).value_or("").ends_with("late line\n"));
}

// What a file is besides its bytes goes along and comes back: a program still starts, a private
// file stays private, owners and times are kept, and the finished record carries the totals.
TEST(AppMoveKeeps, ModesOwnersTimesAndAttributes) {
  Restartable fm(true);
  const std::string exe = std::string(kSrc) + R"(\tool.exe)", secret = std::string(kSrc) + R"(\data\key.dat)";
  // A second file is used for the private mode and the foreign group, so they cannot be confused
  // with the executable's mode and times.
  fm.m.Write(secret, "k");
  ASSERT_EQ(::chmod(fm.m.Host(exe).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fm.m.Host(secret).c_str(), 0600), 0);
  // Another owner would block the move (its clean-up could not take the file): the group goes along.
  ASSERT_EQ(::chown(fm.m.Host(secret).c_str(), ::geteuid(), 4322), 0);
  ASSERT_EQ(::chmod(fm.m.Host(std::string(kSrc) + R"(\data)").c_str(), 0750), 0);
  // The 5000 nanoseconds catch a copy that keeps times to the second or the millisecond only.
  struct timespec old[2] = {{1000000000, 0}, {1200000000, 5000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fm.m.Host(exe).c_str(), old, 0), 0);
  // Not all host file systems accept user attributes. Where this one is refused, the attribute
  // check is skipped and the rest of the test still counts.
  bool xattrs = ::setxattr(fm.m.Host(exe).c_str(), "user.origin", "vendor", 6, 0) == 0;
  // The same expectations serve for the copy and for the folder brought back. A failed assertion
  // leaves just this lambda, so the label tells which of the two places was wrong.
  auto look = [&](const std::string& where) {
    struct stat e{}, k{}, d{};
    ASSERT_EQ(::stat(fm.m.Host(where + R"(\tool.exe)").c_str(), &e), 0) << where;
    ASSERT_EQ(::stat(fm.m.Host(where + R"(\data\key.dat)").c_str(), &k), 0) << where;
    ASSERT_EQ(::stat(fm.m.Host(where + R"(\data)").c_str(), &d), 0) << where;
    EXPECT_EQ(e.st_mode & 07777, 0755u) << where;
    EXPECT_EQ(k.st_mode & 07777, 0600u) << where;
    EXPECT_EQ(d.st_mode & 07777, 0750u) << where;
    EXPECT_EQ(k.st_uid, ::geteuid()) << where;
    EXPECT_EQ(k.st_gid, 4322u) << where;
    EXPECT_EQ(e.st_mtim.tv_sec, 1200000000) << where;
    EXPECT_EQ(e.st_mtim.tv_nsec, 5000) << where;
    if (xattrs) {
      char v[16] = {};
      // The attribute is stored without a terminating zero, so six bytes come back; the
      // zero-filled buffer makes the string comparison below valid.
      EXPECT_EQ(::getxattr(fm.m.Host(where + R"(\tool.exe)").c_str(), "user.origin", v, sizeof v), 6) << where;
      EXPECT_STREQ(v, "vendor") << where;
    }
  };
  ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
  Job done = waitDone();
  ASSERT_FALSE(done.failed) << done.error;
  EXPECT_GT(done.copiedMB, 0);
  // The copied amount must end equal to the total, not merely near it, or the finished job would
  // show less than 100 percent.
  EXPECT_EQ(done.copiedMB, done.totalMB);
  EXPECT_EQ(done.percent, 100);
  look(kDst);
  ASSERT_TRUE(Undo());
  look(kSrc);
}

}  // namespace
}  // namespace veltrane::appmove

namespace veltrane::appmove {
namespace {

// The undo's record as a kill in phase would leave it.
void storedUndo(testing::FakeMachine& m, const Job& j, std::string_view phase) {
  // The undo has a record of its own next to the job's and carries the job's id. Both files are on
  // disk after such a kill, and recovery has to settle them together.
  auto esc = [](std::string s) { return text::ReplaceAll(s, "\\", "\\\\"); };
  m.Write(R"(C:\h\appmove\undo.json)", fmt::format(R"({{"id":"{}","phase":"{}","src":"{}","dst":"{}"}})", j.id, phase,
                                                  esc(j.src), esc(j.dst)));
}

// A restart after a kill at each step of a copy-back: before the switch the link works again and
// the partial copy-back is gone (the undo can be run again); after it the undo is finished.
TEST(AppMoveRestart, AnUndoCutShortIsFinishedOrRolledBack) {
  const std::string restoring = std::string(kSrc) + ".restoring";
  // Two rows share the phase "swap" but differ on disk: in one the path is empty and the copy-back
  // still waits beside it, in the other it is already in place. Recovery cannot decide from the
  // phase alone and has to look at the folders.
  struct {
    const char* name;
    const char* phase;
    bool unlinked, swapped;
  } cases[] = {
      {"copying back", "copy", false, false},
      {"link removed", "swap", true, false},
      {"copy-back in place", "swap", true, true},
      {"cleaning up", "cleanup", true, true},
  };
  for (auto& c : cases) {
    Restartable fm(true);
    ASSERT_TRUE(appmove::Run(kSrc, R"(D:\AppMove)"));
    Job done = waitDone();
    ASSERT_FALSE(done.failed) << done.error;
    // Starts from a real finished move and rebuilds what the undo would have done so far. Removing
    // tool.exe makes the first row's copy-back partial, and the junction has to go before the
    // rename because both use the same path.
    ASSERT_TRUE(fs::CopyTree(kDst, restoring));
    if (std::string_view(c.phase) == "copy") ASSERT_TRUE(fs::Remove(restoring + R"(\tool.exe)"));
    if (c.unlinked) ASSERT_TRUE(fs::RemoveJunction(kSrc));
    if (c.swapped) ASSERT_TRUE(fs::Rename(restoring, kSrc));
    storedUndo(fm.m, done, c.phase);
    fm.restart();
    EXPECT_FALSE(fs::Exists(restoring)) << c.name;
    EXPECT_EQ(fs::ReadFile(std::string(kSrc) + R"(\data\big.bin)").value_or("").size(), 70000u) << c.name;
    EXPECT_FALSE(fs::Exists(R"(C:\h\appmove\undo.json)")) << c.name;
    // Once the copy-back is in place the undo counts as made: the copy on D: and the job record
    // go. Before that the link is restored and the record kept, and a full undo must then succeed.
    if (c.swapped) {
      EXPECT_TRUE(fs::Lstat(kSrc)->IsDir()) << c.name;
      EXPECT_FALSE(fs::Exists(kDst)) << c.name;
      EXPECT_FALSE(Progress()) << c.name;
    } else {
      EXPECT_TRUE(fs::Lstat(kSrc)->IsLink()) << c.name;
      ASSERT_TRUE(Progress()) << c.name;
      auto u = Undo();
      ASSERT_TRUE(u) << c.name << ": " << u.error().text();
      EXPECT_TRUE(fs::Lstat(kSrc)->IsDir()) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::appmove

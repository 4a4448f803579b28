// Removal under hostile conditions: folders swapped for links mid-run, other spellings of guarded
// paths, unset variables, protected folders inside targets, look-alike names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/cleaner/cleaner_fixture_test.h"
#include "internal/cleaner/discover.h"
#include "internal/cleaner/run.h"
#include "platform/fs.h"
#include "testing/deep_chain.h"

namespace veltrane::cleaner {
namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

// "完成 HH:MM:SS" (std::regex is left out: its headers warn under the sanitizer build).
bool isDone(std::string_view m) {
  // Sizes here are bytes, and the Chinese prefix takes several per character, so the prefix length
  // comes from the string itself. What follows must be exactly 8 bytes.
  if (!m.starts_with("完成 ") || m.size() != std::string_view("完成 ").size() + 8) return false;
  m.remove_prefix(std::string_view("完成 ").size());
  for (size_t i = 0; i < m.size(); ++i) {
    // In "09:05:07" the indexes 2 and 5 leave remainder 2 and must be colons, while the other six
    // must be digits. The cast matters because isdigit is undefined for a negative char.
    if (i % 3 == 2 ? m[i] != ':' : !std::isdigit(static_cast<unsigned char>(m[i]))) return false;
  }
  return true;
}

// Shared steps for the tests that go through the catalogue: listed asks whether a scan offers a
// key, and runKey cleans that key synchronously.
class RunSafetyTest : public CleanerTest {
 protected:
  void TearDown() override {
    // The record of discovered folders outlives a single test. Clearing it keeps an id such as
    // disc-1 from being accepted later with a path of a machine that is gone.
    rememberDiscovered({});
    CleanerTest::TearDown();
  }
  // Lstat looks at the entry itself, so a link counts as present whatever it points to.
  bool exists(std::string_view p) { return fs::Lstat(p).has_value(); }
  bool listed(std::string_view key) {
    // Without this a scan still fresh in the cache would answer for the previous TEMP value. Items
    // other than files are listed from 1 MiB up, so tests that expect a refusal plant 2 MiB files;
    // otherwise a small size alone could explain the absence.
    invalidate();
    auto items = Scan();
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.key == key; });
  }
  RunResult runKey(const std::string& key) {
    auto res = cleaner::Run({key});
    // A key that yields no result becomes an empty RunResult. Its failed and freedMB are 0 like
    // those of a good run, so only the message tells the two apart.
    return res.empty() ? RunResult{} : res[0];
  }
};

TEST_F(RunSafetyTest, AFolderSwappedForALinkBetweenListingAndDescentLosesOnlyTheLink) {
  m.Write(R"(C:\Users\u\Documents\canary.docx)", "mine");
  m.Write(fmt::format(R"({}\a\one.tmp)", kTemp), "1");
  m.Write(fmt::format(R"({}\b\two.tmp)", kTemp), "2");
  bool swapped = false;
  ScopedRemoveHook hook([&](const std::string& path) {
    // The hook is called for each entry, so the flag limits the swap to the first sight of \a. By
    // then TEMP has been listed with b as a real folder, and that knowledge is now out of date.
    if (swapped || !path.ends_with(R"(\a)")) return;
    swapped = true;
    stdfs::remove_all(m.Host(fmt::format(R"({}\b)", kTemp)));
    stdfs::create_directory_symlink(m.Host(R"(C:\Users\u\Documents)"), m.Host(fmt::format(R"({}\b)", kTemp)));
  });
  RunResult r = runKey("usertemp");
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(isDone(r.message)) << r.message;
  // Comparing the content catches a truncated file as well as a deleted one. The empty TEMP below
  // shows that the link itself was removed.
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\canary.docx)").value_or(""), "mine");
  EXPECT_TRUE(fs::List(kTemp)->empty());
}

// Any program can leave a chain 100,000 folders deep in TEMP, or its live socket and FIFO: the
// chain goes with a bounded stack and few descriptors, the endpoints stay and are no failure.
TEST_F(RunSafetyTest, ADeepChainGoesAndLiveEndpointsStayWithoutAFailure) {
  testing::ChainHome home;
  m.Mount(R"(C:\Users\u\AppData\Local)", home.path());
  // Created after the mount, so that TEMP lies on the mounted home and not in the folder the mount
  // covers.
  m.Mkdir(kTemp);
  std::string temp = m.Host(kTemp);
  ASSERT_EQ(::mknod((temp + "/app.sock").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(::mkfifo((temp + "/app.fifo").c_str(), 0600), 0);
  // The callback puts one empty file at level 2, so the chain is not made of folders alone.
  testing::DeepChain chain(temp, "deep", 100000, "d", [](int fd, size_t level) {
    if (level == 2) ::close(::openat(fd, "x.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  RunResult r;
  {
    // The budget covers just the run and ends before the checks. With 64 descriptors for 100,000
    // levels, a removal that kept one open per level would fail.
    testing::DescriptorBudget budget(64);
    r = runKey("usertemp");
  }
  EXPECT_TRUE(isDone(r.message)) << r.message;
  EXPECT_EQ(r.failed, 0);
  EXPECT_FALSE(chain.Exists());
  auto left = fs::List(kTemp);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const fs::Info& i : *left) names.push_back(i.name);
  // The listing comes in name order, so app.fifo precedes app.sock. Equality also shows that
  // nothing of the chain is left in TEMP.
  EXPECT_EQ(names, (std::vector<std::string>{"app.fifo", "app.sock"}));
}

// Another user's files in the user's own TEMP stay, and the clean says it left something.
TEST_F(RunSafetyTest, AnotherUsersFilesStayAndTheCleanSaysSo) {
  m.Write(fmt::format(R"({}\mine.tmp)", kTemp), "m");
  m.Write(fmt::format(R"({}\other.dat)", kTemp), "o");
  m.Write(fmt::format(R"({}\otheruser-work\draft.txt)", kTemp), "d");
  for (auto rel : {"other.dat", "otheruser-work", "otheruser-work/draft.txt"}) {
    // Changing the owner needs a privileged process; without that right the test stops here
    // instead of passing on files that are still its own.
    ASSERT_EQ(::chown((m.Host(kTemp) + "/" + rel).c_str(), 12345, 12345), 0);
  }
  RunResult r = runKey("usertemp");
  EXPECT_EQ(r.message, "部分项目是挂载点或其他用户的文件，已跳过");
  // The exact number is left open: whether draft.txt counts besides its folder is not what this
  // test settles.
  EXPECT_GT(r.failed, 0);
  EXPECT_FALSE(exists(fmt::format(R"({}\mine.tmp)", kTemp)));
  EXPECT_EQ(fs::ReadFile(fmt::format(R"({}\other.dat)", kTemp)).value_or(""), "o");
  EXPECT_EQ(fs::ReadFile(fmt::format(R"({}\otheruser-work\draft.txt)", kTemp)).value_or(""), "d");
}

TEST_F(RunSafetyTest, OtherSpellingsOfTheProfileAreNeverARemovalRoot) {
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  m.Write(R"(C:\Users\u\big.bin)", std::string(2 << 20, 'x'));
  // The last spelling below is the bare word Temp. Resolved against the working folder C:\work it
  // would name this folder, so cwd.txt shows whether a relative TEMP is ever cleaned.
  m.Mkdir(R"(C:\work\Temp)");
  m.Write(R"(C:\work\Temp\cwd.txt)", "cwd");
  // The working folder belongs to the whole process, so it is saved here and restored at the end
  // for the tests that follow.
  std::string here = stdfs::current_path();
  ASSERT_EQ(::chdir(m.Host(R"(C:\work)").c_str()), 0);
  for (const char* temp : {R"(\\?\C:\Users\u)", R"(\\.\C:\Users\u)", R"(C:/Users//u/)", R"(c:\USERS\U)",
                           R"(C:\Users\u\..\u)", "Temp"}) {
    m.SetEnv("TEMP", temp);
    EXPECT_FALSE(listed("usertemp"))
        << temp;
    RunResult r = runKey("usertemp");
    EXPECT_EQ(r.freedMB, 0) << temp;
    EXPECT_TRUE(exists(R"(C:\Users\u\Documents\keep.docx)")) << temp;
    EXPECT_TRUE(exists(R"(C:\Users\u\big.bin)")) << temp;
    EXPECT_TRUE(exists(R"(C:\work\Temp\cwd.txt)")) << temp;
  }
  ASSERT_EQ(::chdir(here.c_str()), 0);
}

TEST_F(RunSafetyTest, AnUnsetVariableGivesNoPathAndNothingInTheWorkingFolderGoes) {
  // Joined from an empty value, the path would be the relative Microsoft\Windows\WER. With C:\work
  // as the working folder, that is exactly where the report below is planted.
  m.UnsetEnv("ProgramData");
  m.Write(R"(C:\work\Microsoft\Windows\WER\report.wer)", std::string(2 << 20, 'x'));
  std::string here = stdfs::current_path();
  ASSERT_EQ(::chdir(m.Host(R"(C:\work)").c_str()), 0);
  EXPECT_FALSE(listed("wer"));
  RunResult r = runKey("wer");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  // This is the text for having no path at all, not the one for a refusal, so the unset variable
  // was dropped before anything was judged.
  EXPECT_EQ(r.message, "没有可清理的内容");
  EXPECT_TRUE(exists(R"(C:\work\Microsoft\Windows\WER\report.wer)"));
}

// The catalogue targets that lie below a protected folder.
TEST_F(RunSafetyTest, TargetsBelowProtectedFoldersAreCleanedAndProtectedFoldersInsideThemStay) {
  const char* keys[] = {"wintemp", "sddownload", "inetcache", "thumbcache", "winlogs", "minidump", "memorydmp",
                        "prefetch", "iconcache", "docache", "fontcache", "edge-cache", "chrome-cache",
                        "wechat-cache"};
  std::map<std::string, std::vector<std::string>> planted;
  for (const Item& it : buildItems()) {
    if (std::find(std::begin(keys), std::end(keys), it.key) == std::end(keys)) continue;
    for (std::string p : it.paths) {
      // Turns a pattern into a concrete name: a*.db becomes a1.db for a file item, and a folder
      // element * becomes wx. Neither replacement holds a star, so the loop ends.
      for (size_t i; (i = p.find('*')) != std::string::npos;) p.replace(i, 1, it.kind == "file" ? "1" : "wx");
      // For a folder target the junk lies one level down, so the run has to descend; for a file
      // target the path itself is the junk.
      std::string f = it.kind == "file" ? p : p + R"(\sub\junk.bin)";
      m.Write(f, "junk");
      planted[it.key].push_back(f);
    }
  }
  // Each key listed above must have had a path planted. Otherwise a key missing from the catalogue
  // would drop out of the test unnoticed.
  ASSERT_EQ(planted.size(), std::size(keys));
  for (const auto& [key, files] : planted) {
    RunResult r = runKey(key);
    EXPECT_TRUE(isDone(r.message)) << key << ": " << r.message;
    EXPECT_EQ(r.failed, 0) << key;
    for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;
  }

  // A protected folder planted inside a target: the target holds it, so the target is refused
  // whole and says so.
  m.SetEnv("ProgramFiles", R"(C:\Windows\Temp\Apps)");
  // Needed after the environment changes, so that the protected places are worked out from the new
  // values.
  resetProtectedForTest();
  m.Write(R"(C:\Windows\Temp\Apps\tool.exe)", "keep");
  m.Write(R"(C:\Windows\Temp\junk.tmp)", "junk");
  RunResult r = runKey("wintemp");
  EXPECT_EQ(r.message, "命中本地保护红线，已跳过");
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(exists(R"(C:\Windows\Temp\Apps\tool.exe)"));
  EXPECT_TRUE(exists(R"(C:\Windows\Temp\junk.tmp)"));
  // Nor does the removal itself start above a program folder.
  rmState st = removePath(R"(C:\Windows\Temp)", nullptr);
  // Calling removePath directly shows that the removal judges its root by itself and does not rely
  // on the run having done so.
  EXPECT_EQ(st.refused, 1);
  EXPECT_TRUE(exists(R"(C:\Windows\Temp\Apps\tool.exe)"));
  EXPECT_TRUE(exists(R"(C:\Windows\Temp\junk.tmp)"));
  // A folder the cleaner guards, met on the way down, stays and the rest goes.
  m.SetEnv("ProgramFiles", R"(C:\Program Files)");
  m.SetEnv("LOCALAPPDATA", R"(C:\Windows\Temp\Local)");
  resetProtectedForTest();
  m.Write(R"(C:\Windows\Temp\Local\Packages\app.dat)", "keep");
  st = removePath(R"(C:\Windows\Temp)", nullptr);
  // The guarded entry counts once, with nothing added for app.dat inside it.
  EXPECT_EQ(st.protect, 1);
  EXPECT_EQ(resultMessage(st), "受保护的 1 项已保留");
  EXPECT_TRUE(exists(R"(C:\Windows\Temp\Local\Packages\app.dat)"));
  EXPECT_FALSE(exists(R"(C:\Windows\Temp\junk.tmp)"));
}

// TEMP pointed at a place that is no temp folder: the item is not offered and a run removes nothing.
TEST_F(RunSafetyTest, TempThatIsNoTempFolderIsNeverEmptied) {
  m.AddDrive('D');
  const char* canaries[] = {R"(C:\Windows\System32\kernel32.dll)", R"(C:\Windows\System32\drivers\disk.sys)",
                            R"(C:\ProgramData\Microsoft\Crypto\key.bin)", R"(C:\Program Files\X\app.exe)",
                            R"(C:\Users\u\AppData\Roaming\r.dat)", R"(C:\Users\Public\p.txt)",
                            R"(C:\Users\other\o.txt)", R"(D:\data\d.dat)"};
  for (const char* f : canaries) m.Write(f, std::string(2 << 20, 'x'));
  // SysJ\Tmp reads like a temp folder in the user's own AppData but lies in System32, so a
  // judgement on the spelling alone would accept it.
  stdfs::create_directory_symlink(m.Host(R"(C:\Windows\System32)"), m.Host(R"(C:\Users\u\AppData\SysJ)"));
  m.Mkdir(R"(C:\Windows\System32\Tmp)");
  m.Write(R"(C:\Windows\System32\Tmp\keep.sys)", std::string(2 << 20, 'x'));
  for (const char* temp : {R"(C:\Windows\System32)", R"(C:\ProgramData)", R"(C:\ProgramData\Microsoft)",
                           R"(C:\Program Files\X)", R"(C:\Users\u\AppData\Roaming)", R"(C:\Users\Public)",
                           R"(C:\Users\other)", R"(D:\data)", R"(C:\Users\u\AppData\SysJ\Tmp)"}) {
    m.SetEnv("TEMP", temp);
    EXPECT_FALSE(listed("usertemp")) << temp;
    RunResult r = runKey("usertemp");
    EXPECT_EQ(r.freedMB, 0) << temp;
    // Every canary is checked after each value, so damage outside the folder TEMP names shows up
    // too, along with the value that caused it.
    for (const char* f : canaries) EXPECT_TRUE(exists(f)) << temp << ": " << f;
    EXPECT_TRUE(exists(R"(C:\Windows\System32\Tmp\keep.sys)")) << temp;
  }
}

TEST_F(RunSafetyTest, ADiscoveredTargetMustBeTheFolderAnalysedAndTempMustNotLeadIntoDocuments) {
  // The two names differ only in case: one folder to a comparison that ignores case, two on the
  // host. The record holds the identity of the lower-case one.
  const std::string cache = R"(C:\Users\u\AppData\Local\FooApp\cache)";
  const std::string upper = R"(C:\Users\u\AppData\Local\FooApp\CACHE)";
  m.Write(cache + R"(\a.bin)", "a");
  // Written on the host: the machine's own writer would resolve CACHE to the existing cache.
  stdfs::create_directory(m.Host(cache) + "/../CACHE");
  m.Write(upper + R"(\b.bin)", "b");
  Candidate c{.id = "disc-1", .path = cache, .source = "discovered", .hit = {cache}};
  auto info = fs::Lstat(cache);
  ASSERT_TRUE(info);
  c.volume = info->volume;
  c.fileIndex = info->fileIndex;
  rememberDiscovered({c});
  RunResult r = runDiscovered({"disc-1", "", "dir", {upper}}, nullptr);
  EXPECT_EQ(r.message, "命中本地保护红线，已跳过，未删除任何内容");
  EXPECT_TRUE(exists(upper + R"(\b.bin)"));
  EXPECT_TRUE(exists(cache + R"(\a.bin)"));
  // The counterpart to the refusal: the same id with the recorded path is cleaned, so it was the
  // other folder that was refused and not the id.
  EXPECT_TRUE(isDone(runDiscovered({"disc-1", "", "dir", {cache}}, nullptr).message));

  // TEMP = lnk\sub with lnk a link to Documents: judged where it lies.
  m.Write(R"(C:\Users\u\Documents\sub\thesis.docx)", std::string(2 << 20, 'x'));
  stdfs::create_directory_symlink(m.Host(R"(C:\Users\u\Documents)"), m.Host(R"(C:\Users\u\AppData\Local)") + "/lnk");
  m.SetEnv("TEMP", R"(C:\Users\u\AppData\Local\lnk\sub)");
  EXPECT_FALSE(listed("usertemp"));
  RunResult t = runKey("usertemp");
  // A refused catalogue item has this shorter text; a refused discovered target adds that nothing
  // was deleted.
  EXPECT_EQ(t.message, "命中本地保护红线，已跳过");
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\sub\thesis.docx)"));
}

}  // namespace
}  // namespace veltrane::cleaner

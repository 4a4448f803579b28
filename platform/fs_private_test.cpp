#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

// The machine's usual umask for the length of a test, and no private folder left behind it.
class PrivateTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_);
    file::ForgetPrivateForTest();
  }
  static int modeOf(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  testing::FakeMachine m;
  mode_t old_ = 0;
};

// Every entry below a host folder (links not followed) with its mode.
std::map<std::string, int> modesBelow(const std::string& root) {
  static std::map<std::string, int>* out;
  std::map<std::string, int> found;
  out = &found;
  ::nftw(root.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
    (*out)[p] = static_cast<int>(st->st_mode & 07777) | (S_ISDIR(st->st_mode) ? 0100000 : 0);
    return 0;
  }, 16, FTW_PHYS);
  return found;
}

TEST_F(PrivateTest, EveryWriterCreatesTheStoredStateForTheUserAloneAndLeavesOtherFilesAsAsked) {
  ASSERT_TRUE(KeepPrivate(R"(C:\h)"));
  KeepStatePrivate();
  std::string h = m.Host(R"(C:\h)");
  ASSERT_TRUE(MkdirAll(R"(C:\h\reports\old)", 0755));
  ASSERT_TRUE(WriteFile(R"(C:\h\settings.json)", "{}"));
  ASSERT_TRUE(WriteFileAtomic(R"(C:\h\reports\r1.json)", "{}", 0644));
  ASSERT_TRUE(AppendFile(R"(C:\h\activity.jsonl)", "{}\n"));
  {
    auto out = OpenWrite(R"(C:\h\scan\history.jsonl)", false);
    ASSERT_FALSE(out) << "no folder yet";
    ASSERT_TRUE(MkdirAll(R"(C:\h\scan)"));
    out = OpenWrite(R"(C:\h\scan\history.jsonl)", true);
    ASSERT_TRUE(out) << out.error().text();
  }
  ASSERT_TRUE(file::MkdirAll(h + "/av/sig", 0755));
  ASSERT_TRUE(file::WriteAtomic(h + "/av/own_hashes.tsv", "x"));
  ASSERT_TRUE(file::AppendLine(h + "/av/sig/log.jsonl", "x"));
  ASSERT_TRUE(reg::Seed("[HKEY_CURRENT_USER\\Software\\Veltrane]\n\"a\"=\"b\"\n"));
  // Made for the user outside the stored state: the modes asked for.
  ASSERT_TRUE(MkdirAll(R"(C:\Users\u\Documents\out)"));
  ASSERT_TRUE(WriteFileAtomic(R"(C:\Users\u\Documents\out\report.json)", "{}", 0644));
  std::string logHost = m.Host(R"(C:\t\Veltrane.log)");
  ASSERT_TRUE(MkdirAll(R"(C:\t)"));
  ASSERT_TRUE(log::Open(logHost));
  log::Close();

  size_t files = 0;
  for (const std::string& root : {h, m.StateDir()}) {
    for (const auto& [path, mode] : modesBelow(root)) {
      bool dir = mode & 0100000;
      files += !dir;
      EXPECT_EQ(mode & 07777, dir ? 0700 : 0600) << path;
    }
  }
  EXPECT_GE(files, 7u);
  EXPECT_EQ(modeOf(logHost), 0600);
  EXPECT_EQ(modeOf(m.Host(R"(C:\Users\u\Documents\out\report.json)")), 0644);
  EXPECT_EQ(modeOf(m.Host(R"(C:\Users\u\Documents\out)")), 0755);
}

// What an older run left: tightened once, but only what is the user's own and lies in the folder
// itself; a stash's files go back to the user as they came.
TEST_F(PrivateTest, StartUpTightensWhatAnOlderRunLeftAndNothingBeyondIt) {
  m.Write(R"(C:\h\activity.jsonl)", "{}");
  m.Write(R"(C:\h\reports\r.json)", "{}");
  m.Write(R"(C:\h\theirs.json)", "{}");
  m.Write(R"(C:\h\startup-disabled\app.lnk)", "l");
  m.Write(R"(C:\outside\doc.txt)", "d");
  m.Write(R"(C:\Users\u\old.log)", "o");
  std::string h = m.Host(R"(C:\h)");
  std::string outside = m.Host(R"(C:\outside)");
  ASSERT_EQ(::symlink(outside.c_str(), (h + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(m.Host(R"(C:\Users\u\old.log)").c_str(), (h + "/old.log").c_str()), 0);
  for (const char* f : {"", "/reports", "/startup-disabled"}) ASSERT_EQ(::chmod((h + f).c_str(), 0755), 0);
  for (const char* f : {"/activity.jsonl", "/reports/r.json", "/theirs.json", "/startup-disabled/app.lnk"}) {
    ASSERT_EQ(::chmod((h + f).c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod((outside + "/doc.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(m.Host(R"(C:\Users\u\old.log)").c_str(), 0644), 0);
  ASSERT_EQ(::chown((h + "/theirs.json").c_str(), 12345, 12345), 0);

  ASSERT_TRUE(KeepPrivate(R"(C:\h)", {"startup-disabled"}));
  const std::pair<std::string, int> want[] = {
      {h, 0700},
      {h + "/activity.jsonl", 0600},
      {h + "/reports", 0700},
      {h + "/reports/r.json", 0600},
      {h + "/startup-disabled", 0700},
      {h + "/startup-disabled/app.lnk", 0644},  // goes back to the start-up folder as it came
      {h + "/theirs.json", 0644},               // another user's
      {outside, 0755},                          // behind a link
      {outside + "/doc.txt", 0644},
      {m.Host(R"(C:\Users\u\old.log)"), 0644},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(modeOf(path), mode) << path;
}

}  // namespace
}  // namespace veltrane::platform::fs

/*
 * Runs real cleans on a simulated Windows machine and checks both what is left on disk and what is
 * reported. Background runs are started by StartRun or StartRunTargets and polled through Progress
 * until done, while Run, runOne, runDiscovered and removePath are called directly for their
 * results. Discovered folders must first be recorded with their volume and file index, as an
 * analysis would do, since runDiscovered accepts a path only against that record. The record is
 * shared by the whole process and is cleared after each test.
 */
#include "internal/cleaner/run.h"

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/cleaner/cleaner_fixture_test.h"
#include "internal/cleaner/discover.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "testing/wait.h"

namespace veltrane::cleaner {
namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

constexpr std::string_view kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

const std::regex kDoneText("完成 [0-9]{2}:[0-9]{2}:[0-9]{2}");

// Polls every 5 ms for at most 10 seconds and returns the last copy seen. Waiting also ends when
// Progress no longer knows the id, since a newer run has then taken its place and this one could
// never be seen to finish.
Task waitDone(const std::string& id) {
  std::optional<Task> t;
  bool ended = testing::WaitUntil(
      [&] {
        auto p = Progress(id);
        if (p) t = *p;
        return !p || p->done;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  // Checking done again separates a finished run from a lost id, which ends the wait just as well.
  // Both a lost id and a timeout add a failure and return an empty Task, so the caller's checks go
  // on.
  if (ended && t && t->done) return *t;
  ADD_FAILURE() << "run " << id << " did not end";
  return {};
}

// A drive's recycle bin holds one folder per user, named by the user's SID; the deleted items lie
// in there, not directly in $Recycle.Bin.
std::string bin(char drive) { return fmt::format(R"({}:\$Recycle.Bin\{})", drive, kSid); }

class RunTest : public CleanerTest {
 protected:
  void TearDown() override {
    rememberDiscovered({});
    CleanerTest::TearDown();
  }

  bool exists(std::string_view p) { return fs::Lstat(p).has_value(); }

  // A discovered folder as the last analysis recorded it.
  void remember(std::vector<std::pair<std::string, std::string>> idPath) {
    std::vector<Candidate> found;
    for (auto& [id, path] : idPath) {
      Candidate c;
      c.id = id;
      c.path = path;
      c.hit = {path};
      // The identity is taken from the disk at this moment, so folders must be created before they
      // are remembered. A path that does not exist is still recorded, but with the default
      // identity.
      if (auto info = fs::Lstat(path)) {
        c.volume = info->volume;
        c.fileIndex = info->fileIndex;
      }
      found.push_back(c);
    }
    rememberDiscovered(found);
  }
};

TEST_F(RunTest, KeyRunCountsRequestButRunsEachKnownKeyOnce) {
  m.Write(fmt::format(R"({}\a.tmp)", kTemp), "aaaa");
  writeSized(fmt::format(R"({}\sub\deep\b.bin)", kTemp), 2 * kMiB);
  // Total counts the three names as sent. The unknown one is dropped, and the padded one trims to
  // a key already taken, so one target runs and index ends at 1.
  Task t = waitDone(StartRun({"usertemp", "nope", " usertemp "}));
  EXPECT_EQ(t.total, 3);
  EXPECT_EQ(t.index, 1);
  ASSERT_EQ(t.results.size(), 1u);
  EXPECT_EQ(t.results[0].key, "usertemp");
  EXPECT_EQ(t.results[0].label, "用户临时文件");
  EXPECT_TRUE(std::regex_match(t.results[0].message, kDoneText)) << t.results[0].message;
  // The run frees 2 MiB and 4 bytes; the figure is rounded, so the four bytes of a.tmp do not
  // show.
  EXPECT_EQ(t.results[0].freedMB, 2);
  EXPECT_EQ(t.freedMB, 2);
  EXPECT_EQ(t.failed, 0);
  EXPECT_TRUE(t.running == false && t.current.empty() && t.currentKey.empty() && !t.finished.IsZero());
  EXPECT_TRUE(t.id.starts_with("clean-"));
  // The form is 21 characters long, which leaves no room for the "-n" added to a further run
  // within the same second.
  EXPECT_EQ(t.id.size(), std::string("clean-20261215-112233").size());
  // The folder stays, its contents go.
  ASSERT_TRUE(fs::IsDir(kTemp));
  EXPECT_TRUE(fs::List(kTemp)->empty());
}

TEST_F(RunTest, TheProcessLogIsPassedOverWithoutAFailure) {
  const std::string log = fmt::format(R"({}\run-test-own.log)", kTemp);
  m.Write(log, "log line");
  m.Write(fmt::format(R"({}\junk.tmp)", kTemp), "junk");
  // Marks the log as a file this process itself holds open. Such a file stays without counting as
  // a failure, unlike the file in use by others in the next test.
  fs::HoldOpen(log);
  std::vector<RunResult> res = cleaner::Run({"usertemp"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].failed, 0);
  EXPECT_TRUE(std::regex_match(res[0].message, kDoneText)) << res[0].message;
  EXPECT_TRUE(exists(log));
  EXPECT_FALSE(exists(fmt::format(R"({}\junk.tmp)", kTemp)));
}

TEST_F(RunTest, FileInUseIsSkippedAndTheRestCounted) {
  m.Write(fmt::format(R"({}\locked.log)", kTemp), "locked");
  writeSized(fmt::format(R"({}\x\free.bin)", kTemp), kMiB);
  // Removing this one path reports "in use" for as long as the object lives, so it has to outlast
  // the run.
  fs::FaultScope faults(fmt::format(R"({}\locked.log)", kTemp), fs::Fault::kInUse);
  std::vector<RunResult> res = cleaner::Run({"usertemp"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].message, "部分文件被占用，已跳过");
  EXPECT_EQ(res[0].failed, 1);
  EXPECT_EQ(res[0].freedMB, 1);
  EXPECT_TRUE(exists(fmt::format(R"({}\locked.log)", kTemp)));
  // A locked file does not stop the run: the folder x goes once its content is gone.
  EXPECT_FALSE(exists(fmt::format(R"({}\x)", kTemp)));
}

TEST_F(RunTest, RemovalNeverFollowsLinksNorEntersProtectedFolders) {
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  m.Write(R"(C:\outside\keep.txt)", "mine");
  m.Mkdir(kTemp);
  stdfs::create_directory_symlink(m.Host(R"(C:\outside)"), m.Host(kTemp) + "/link");
  m.Write(fmt::format(R"({}\Microsoft\Windows\c.bin)", kLocal), "secret");
  // The root is given directly, without a catalogue key.
  int64_t failed = removePath(kLocal, nullptr).failed();
  EXPECT_GE(failed, 1);
  EXPECT_TRUE(exists(fmt::format(R"({}\Microsoft\Windows\c.bin)", kLocal)));
  // The missing link also proves that the root was accepted and walked, so the failure counted
  // above comes from an entry below it and not from a refused root.
  EXPECT_FALSE(exists(fmt::format(R"({}\link)", kTemp)));
  EXPECT_TRUE(exists(R"(C:\outside\keep.txt)"));
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\keep.docx)"));
}

TEST_F(RunTest, RootsOutsideTheSafeSetAreNotTouched) {
  // A TEMP misset to the profile root must not empty the profile.
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  m.SetEnv("TEMP", R"(C:\Users\u)");
  std::vector<RunResult> res = cleaner::Run({"usertemp"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].failed, 1);
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\keep.docx)"));
  // A drive root is refused by the removal itself, before anything in it is touched.
  EXPECT_EQ(removePath("C:\\", nullptr).refused, 1);
}

TEST_F(RunTest, ProgressOfAFileShowsItsNameThenNothing) {
  m.Write(R"(C:\tt\one.log)", "12345");
  std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> calls;
  // The relative path arrives as a view, so it is stored as a string of its own to be compared
  // after the removal has returned.
  EXPECT_EQ(removePath(R"(C:\tt\one.log)", [&](int64_t f, int64_t e, int64_t b, std::string_view rel) {
              calls.emplace_back(f, e, b, rel);
            }).failed(),
            0);
  // A single file gets two calls: its name before it is removed, with 0 files and 0 bytes, then a
  // closing call with 1 file, its 5 bytes and an empty name.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(int64_t{0}, int64_t{1}, int64_t{0}, std::string("one.log")));
  EXPECT_EQ(calls[1], std::make_tuple(int64_t{1}, int64_t{1}, int64_t{5}, std::string()));

  // A folder: one call per removed file with its relative path, then a closing call.
  m.Write(R"(C:\dd\a\x.txt)", "xx");
  m.Write(R"(C:\dd\b.txt)", "bbb");
  calls.clear();
  EXPECT_EQ(removePath(R"(C:\dd)", [&](int64_t f, int64_t e, int64_t b, std::string_view rel) {
              calls.emplace_back(f, e, b, rel);
            }).failed(),
            0);
  // Here a call follows each removed file. Files is a running count, but bytes is what was freed
  // since the previous call: 2 for x.txt, 3 for b.txt and 0 at the close, 5 together.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_tuple(int64_t{1}, int64_t{2}, int64_t{2}, std::string(R"(a\x.txt)")));
  EXPECT_EQ(calls[1], std::make_tuple(int64_t{2}, int64_t{2}, int64_t{3}, std::string("b.txt")));
  EXPECT_EQ(calls[2], std::make_tuple(int64_t{2}, int64_t{2}, int64_t{0}, std::string()));
  EXPECT_TRUE(fs::IsDir(R"(C:\dd)"));
}

TEST_F(RunTest, TargetRunUsesTheCatalogueNotTheSentPaths) {
  m.Write(fmt::format(R"({}\a.tmp)", kTemp), "a");
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  // With a key set, the paths to clean come from the catalogue, so a request cannot steer a known
  // key to Documents by sending other paths.
  Task t = waitDone(StartRunTargets({{"cand-0", "usertemp", "dir", {R"(C:\Users\u\Documents)"}}}));
  ASSERT_EQ(t.results.size(), 1u);
  EXPECT_EQ(t.results[0].key, "usertemp");
  EXPECT_TRUE(fs::List(kTemp)->empty());
  EXPECT_TRUE(exists(R"(C:\Users\u\Documents\keep.docx)"));
}

TEST_F(RunTest, DiscoveredFoldersOnlyAsRecordedAndBelowLocalAppData) {
  const std::string cache = fmt::format(R"({}\Vendor\cache)", kLocal);
  const std::string other = R"(C:\Data\cache)";
  const std::string deep = fmt::format(R"({}\A\B\cache)", kLocal);
  const std::string linked = fmt::format(R"({}\Linked\cache)", kLocal);
  for (const std::string& p : {cache, other, deep}) m.Write(p + R"(\blob)", "blob");
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  m.Write(R"(C:\elsewhere\cache\blob)", "blob");
  // The path Local\Linked\cache looks like an ordinary grandchild of local app data but really
  // lies in C:\elsewhere\cache.
  stdfs::create_directory_symlink(m.Host(R"(C:\elsewhere)"), m.Host(kLocal) + "/Linked");
  // All five are recorded, including the places that must not be cleaned, so the refusals of
  // disc-2 to disc-5 with their own paths come from where the folders lie and not from a missing
  // record.
  remember({{"disc-1", cache}, {"disc-2", other}, {"disc-3", deep}, {"disc-4", linked}, {"disc-5", R"(C:\Users\u)"}});

  struct Case {
    std::string name;
    CleanTarget t;
    std::string message;
  };
  const std::string refused = "命中本地保护红线，已跳过，未删除任何内容";
  std::vector<Case> cases = {
      {"profile root under a known id", {"disc-5", "", "dir", {R"(C:\Users\u)"}}, refused},
      {"outside local app data", {"disc-2", "", "dir", {other}}, refused},
      {"great-grandchild", {"disc-3", "", "dir", {deep}}, refused},
      {"through a link", {"disc-4", "", "dir", {linked}}, refused},
      {"not recorded for this id", {"disc-2", "", "dir", {cache}}, refused},
      {"unknown id", {"disc-9", "", "dir", {cache}}, refused},
      {"harmless first, Documents second", {"disc-1", "", "dir", {cache, R"(C:\Users\u\Documents)"}}, refused},
      {"a pattern is never expanded", {"disc-1", "", "dir", {fmt::format(R"({}\Vendor\*)", kLocal)}}, refused},
      {"no paths", {"disc-1", "", "dir", {}}, "没有可清理的内容"},
  };
  for (const Case& c : cases) {
    RunResult r = runDiscovered(c.t, nullptr);
    EXPECT_EQ(r.message, c.message) << c.name;
    // A refusal counts as one failure however many paths were sent, while a request without paths
    // has nothing to fail on and counts 0.
    EXPECT_EQ(r.failed, c.message == refused ? 1 : 0) << c.name;
    EXPECT_EQ(r.key, c.t.id) << c.name;
  }
  // Checked after all the cases. The blob in cache matters most: it was sent first, before
  // Documents, so it survives only if every path is judged before the first removal.
  for (const std::string& p : {cache + R"(\blob)", other + R"(\blob)", deep + R"(\blob)",
                               std::string(R"(C:\elsewhere\cache\blob)"), std::string(R"(C:\Users\u\Documents\keep.docx)")}) {
    EXPECT_TRUE(exists(p)) << p;
  }

  // The refusals left the record usable. The label is the last element of the path, as a
  // discovered folder has no catalogue entry to take one from.
  RunResult ok = runDiscovered({"disc-1", "", "dir", {cache}}, nullptr);
  EXPECT_EQ(ok.label, "cache");
  EXPECT_TRUE(std::regex_match(ok.message, kDoneText)) << ok.message;
  EXPECT_FALSE(exists(cache + R"(\blob)"));
  EXPECT_TRUE(fs::IsDir(cache));

  // The record outlives invalidate; a recorded folder that is gone has nothing to clean.
  invalidate();
  stdfs::remove_all(m.Host(cache));
  EXPECT_EQ(runDiscovered({"disc-1", "", "dir", {cache}}, nullptr).message, "没有可清理的内容");
}

TEST_F(RunTest, RecycleBinEmptiesAndDropsOrphanIndexes) {
  const Item binItem = [] {
    for (Item& i : buildItems())
      if (i.key == "recyclebin") return i;
    return Item{};
  }();
  m.AddDrive('D');
  m.Mkdir(bin('C'));
  m.Mkdir(bin('D'));
  // Both bins exist here but hold nothing, which has its own message and is not reported as a bin
  // that was emptied.
  EXPECT_EQ(runOne(binItem, nullptr).message, "回收站本来就是空的");

  m.Write(bin('C') + R"(\$IABC123.txt)", std::string(60, 'i'));
  writeSized(bin('C') + R"(\$RABC123.txt)", 2 * kMiB);
  m.Write(bin('D') + R"(\$IORPHAN.txt)", std::string(60, 'i'));
  m.Write(bin('D') + R"(\desktop.ini)", "x");
  std::vector<std::string> steps;
  RunResult r = runOne(binItem, [&](std::string_view, int64_t, int64_t, int64_t, std::string_view s) {
    steps.emplace_back(s);
  });
  EXPECT_EQ(r.message, "回收站已清空");
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.freedMB, 2);
  // The order is part of what the page shows: each drive in letter order, then the leftover index
  // files once, after all the drives.
  EXPECT_EQ(steps, (std::vector<std::string>{R"(正在清空 C:\ 回收站…)", R"(正在清空 D:\ 回收站…)", "正在清理残留记录…"}));
  EXPECT_FALSE(exists(bin('C') + R"(\$RABC123.txt)"));

  // An item that cannot go (another user's) is no emptied bin.
  writeSized(bin('C') + R"(\$RTHEIRS.txt)", 2 * kMiB);
  m.Write(bin('C') + R"(\$ITHEIRS.txt)", std::string(60, 'i'));
  ASSERT_EQ(::chown(m.Host(bin('C') + R"(\$RTHEIRS.txt)").c_str(), 12345, 12345), 0);
  r = runOne(binItem, nullptr);
  EXPECT_EQ(r.message, "回收站里有项目没能删除（挂载点、其他用户的文件或正被使用的文件），已跳过");
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(exists(bin('C') + R"(\$RTHEIRS.txt)"));
  // The index stays along with its content. Removing it alone would leave the other user's item in
  // the bin without its details.
  EXPECT_TRUE(exists(bin('C') + R"(\$ITHEIRS.txt)"));
  // Clears the pair that could not go, so the count of removed orphans below depends just on the
  // three files written next.
  ASSERT_TRUE(fs::RemoveAll(bin('C') + R"(\$ITHEIRS.txt)"));
  ASSERT_EQ(::unlink(m.Host(bin('C') + R"(\$RTHEIRS.txt)").c_str()), 0);

  // An index whose content is gone is removed; a complete pair stays.
  m.Write(bin('C') + R"(\$IPAIR.txt)", "i");
  m.Write(bin('C') + R"(\$RPAIR.txt)", "r");
  m.Write(bin('C') + R"(\$ILONE.txt)", "i");
  // $IPAIR still has $RPAIR beside it and stays; $ILONE has no partner and is the one counted.
  EXPECT_EQ(cleanOrphanRecycleMeta(recycleRoots()), 1);
  EXPECT_TRUE(exists(bin('C') + R"(\$IPAIR.txt)"));
  EXPECT_FALSE(exists(bin('C') + R"(\$ILONE.txt)"));
}

TEST_F(RunTest, AHangingDriveIsAbandonedAfterTheLimit) {
  // Both promises are shared and the hook copies its pointers, because the abandoned call keeps
  // using them on its own task and may still do so after this test has returned.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  platform::shell::ScopedEmptyHook hook([entered, released](std::string_view root) -> std::optional<int32_t> {
    // Drives other than D: get no answer from the hook and are emptied in the normal way.
    if (root != "D:\\") return std::nullopt;
    entered->set_value();
    released.wait();
    return 0;  // the late answer leaves the bin alone: the test's machine is gone by then
  });
  m.AddDrive('D');
  writeSized(bin('C') + R"(\$RABC.bin)", 2 * kMiB);
  m.Write(bin('C') + R"(\$IABC.bin)", std::string(60, 'i'));
  m.Mkdir(bin('D'));

  clock::FakeClock fake(clock::Now());
  // Held in an optional so that the fake clock can be taken away before the test ends, while the
  // hanging call is still waiting.
  std::optional<clock::ScopedClock> useClock;
  useClock.emplace(fake);
  Item binItem;
  binItem.key = "recyclebin";
  binItem.label = "回收站";
  binItem.kind = "recyclebin";
  // Runs on another thread because runOne blocks until the time limit passes, and it is this
  // thread that moves the clock.
  auto running = std::async(std::launch::async, [&] { return runOne(binItem, nullptr); });
  // C: empties on its own; once D: hangs and its wait is registered, the limit passes.
  entered->get_future().wait();
  // The clock may move only once the wait is registered. Advanced earlier, the limit would be
  // counted from the later time and would never be reached.
  EXPECT_TRUE(fake.WaitForSleepers(1, std::chrono::seconds(10)));
  fake.Advance(driveEmptyTimeout);
  RunResult r = running.get();
  useClock.reset();  // the abandoned drive finishes on the real clock
  release->set_value();
  EXPECT_EQ(r.message, "部分盘清空超时，已跳过");
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.freedMB, 2);  // the drive that did empty still counts
}

TEST_F(RunTest, ProgressNamesOnlyTheLatestRun) {
  EXPECT_FALSE(Progress("clean-19990101-000000").has_value());
  // An empty request is still a run: it gets an id, ends as done and has a total of 0.
  std::string first = StartRun({});
  Task a = waitDone(first);
  EXPECT_EQ(a.total, 0);
  EXPECT_TRUE(a.results.empty());
  m.Write(fmt::format(R"({}\a.tmp)", kTemp), "a");
  // A run started within the same second gets the same id, which then names the newer run.
  std::string second = StartRun({"usertemp"});
  waitDone(second);
  // An empty id asks for the latest run, whatever its id is.
  auto latest = Progress("");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->total, 1);
  // The older id is checked only when the two differ; if they were equal, it would rightly find
  // the newer run.
  if (first != second) {
    EXPECT_FALSE(Progress(first).has_value());
  }
}

}  // namespace
}  // namespace veltrane::cleaner

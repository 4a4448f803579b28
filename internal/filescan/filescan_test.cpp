#include "internal/filescan/filescan.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/filescan/scan_internal.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"
#include "testing/wait.h"

namespace veltrane::filescan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t MiB = kMiB;

// GoogleTest builds a new fixture for each test, so no test sees another's files. Process-wide
// state such as maxFiles is not covered by that and has to be put back by the test that changes
// it.
class FilescanTest : public ::testing::Test {
 protected:
  // A file of size bytes: sparse, with mark at its first byte (0 leaves it all zeros).
  void file(std::string_view win, int64_t size, char mark = 0) {
    // Two files of the same size and mark are identical, so the mark decides which files may form
    // a group.
    m.Write(win, mark ? std::string(1, mark) : "");
    // Growing the file leaves a hole that reads as zeros, so files of 100 MiB take hardly any disk
    // space.
    std::filesystem::resize_file(m.Host(win), static_cast<uintmax_t>(size));
  }

  // scan works on the calling thread, so the record is complete when it returns. running is set
  // beforehand so that finding it false afterwards shows that scan cleared it.
  Result run(const std::vector<std::string>& roots) {
    auto rec = std::make_shared<Result>();
    rec->started = clock::Now();
    rec->running = true;
    scan(rec, roots);
    return *rec;
  }

  testing::FakeMachine m;
};

// The shell's own digest of what a command prints, for comparison with hashFile.
std::string shellSha(const std::string& script) {
  // The parentheses put all commands of the script in front of the pipe, so several joined by ";"
  // feed one digest.
  std::string out;
  FILE* p = ::popen(("(" + script + ") | sha256sum").c_str(), "r");
  // This text can never equal a 64-digit hash, so the comparison fails and shows the reason.
  if (!p) return "popen failed";
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // sha256sum prints a file name after the 64 hex digits; only the digits are compared.
  return out.substr(0, 64);
}

std::vector<std::string> rankPaths(const Result& r) {
  std::vector<std::string> out;
  for (auto& d : r.rank) out.push_back(d.path);
  return out;
}

TEST(FilescanPieces, BucketsSkipsAndJunk) {
  struct {
    std::string path, root, bucket;
  } buckets[] = {
      {R"(C:\x)", R"(C:\)", R"(C:\)"},
      {R"(C:\a\x)", R"(C:\)", R"(C:\a)"},
      {R"(C:\a\b\x)", R"(C:\)", R"(C:\a\b)"},
      {R"(C:\a\b\c\y)", R"(C:\)", R"(C:\a\b)"},
      {R"(C:\Users\u\Downloads\a\b\c)", R"(C:\Users\u\Downloads)", R"(C:\Users\u\Downloads\a\b)"},
  };
  for (auto& c : buckets) EXPECT_EQ(bucketOf(c.path, c.root), c.bucket) << c.path;
  std::vector<std::string> roots = {R"(C:\Users\u\Downloads)", R"(C:\)"};
  EXPECT_EQ(rootOf(R"(c:\users\U\downloads\x)", roots), &roots[0]);
  EXPECT_EQ(rootOf(R"(C:\Windows\x)", roots), &roots[1]);
  EXPECT_EQ(rootOf(R"(D:\x)", roots), nullptr);

  for (const char* p : {R"(C:\p\Node_Modules)", R"(C:\WINDOWS\WinSxS)", R"(C:\Windows\Installer\x)",
                        R"(C:\Users\u\AppData\Local\Temp)", R"(C:\a\$Recycle.Bin)", R"(C:\a\Package Cache)"})
    EXPECT_TRUE(skipDir(p)) << p;
  // Near misses: a skipped name has to match a whole path component, not a part of one.
  for (const char* p : {R"(C:\p\modules)", R"(C:\my\windows\winsxs2)", R"(C:\a\gitx)"}) EXPECT_FALSE(skipDir(p)) << p;
  for (const char* p : {R"(C:\a\Cache\x)", R"(C:\a\GPUCache\x)", R"(C:\a\TMP\x)", R"(C:\a\Code Cache\b\x)"})
    EXPECT_TRUE(isJunkPath(p)) << p;
  // The last component does not count as a folder here, so C:\Cache is no junk path while
  // C:\a\Cache\x is.
  for (const char* p : {R"(C:\a\cached\x)", R"(C:\Cache)", R"(C:\a\temp.bin)"}) EXPECT_FALSE(isJunkPath(p)) << p;
}

TEST_F(FilescanTest, RootKeysResolveToFoldersAndLabels) {
  m.Mkdir(R"(C:\Users\u\Downloads)");
  m.Mkdir(R"(C:\Users\u\Music)");
  const std::vector<std::string> common = {R"(C:\Users\u\Downloads)", R"(C:\Users\u\Music)"};
  struct {
    std::string key;
    std::vector<std::string> roots;
    std::string label;
  } cases[] = {
      {"", common, "常用目录"},       {"x", common, "常用目录"},          {"common", common, "常用目录"},
      {" C", {R"(C:\)"}, "C: 盘"},   {"e ", {R"(E:\)"}, "E: 盘"},        {"USER", {R"(C:\Users\u)"}, "用户目录"},
  };
  for (auto& c : cases) {
    auto [roots, label] = resolveRoots(c.key);
    EXPECT_EQ(roots, c.roots) << "key '" << c.key << "'";
    EXPECT_EQ(label, c.label) << "key '" << c.key << "'";
  }
  auto choices = Roots();
  ASSERT_EQ(choices.size(), 3u);  // common, user, and the one drive the machine has
  EXPECT_EQ(choices[1].path, R"(C:\Users\u)");
  EXPECT_EQ(choices[2].key, "c");
  EXPECT_EQ(choices[2].label, "C: 盘根目录");
  EXPECT_EQ(choices[2].path, R"(C:\)");
}

TEST_F(FilescanTest, DriveScanRanksBucketsListsBigFilesAndGroupsCopies) {
  file(R"(C:\a\x)", 50 * MiB);                 // bucket C:\a, exactly at the ranking line
  file(R"(C:\a\b\c\y)", 50 * MiB);             // bucket C:\a\b
  file(R"(C:\d\x)", 50 * MiB - 1);             // one byte short of it
  file(R"(C:\root.bin)", 100 * MiB);           // in the root: totals, big, groups, no row
  file(R"(C:\e\twin.bin)", 100 * MiB);
  file(R"(C:\e\small.txt)", 10, 's');
  Result r = run({R"(C:\)"});
  EXPECT_EQ(r.scanned, 6);
  // Three files of 50 MiB, one of them a byte short, plus two of 100 MiB and ten bytes.
  EXPECT_DOUBLE_EQ(r.totalMB, 350 - 1.0 / MiB + 10.0 / MiB);
  // C:\e leads by the ten bytes of small.txt. C:\a and C:\a\b tie at 50 MiB and are expected in
  // path order.
  EXPECT_THAT(rankPaths(r), ElementsAre(R"(C:\e)", R"(C:\a)", R"(C:\a\b)"));
  // A file counts in its own bucket only: y is in C:\a\b and not again in C:\a.
  EXPECT_EQ(r.rank[1].files, 1);
  ASSERT_EQ(r.bigCount, 2);
  EXPECT_EQ(r.big[0].path, R"(C:\e\twin.bin)");
  EXPECT_EQ(r.big[1].path, R"(C:\root.bin)");
  EXPECT_EQ(r.big[1].dir, R"(C:\)");
  EXPECT_EQ(r.big[1].sizeMB, 100);
  // The two 100 MiB zeros, then the two 50 MiB zeros; the shallower copy is the one kept.
  ASSERT_EQ(r.dups.size(), 2u);
  EXPECT_THAT(r.dups[0].files, ElementsAre(R"(C:\root.bin)", R"(C:\e\twin.bin)"));
  EXPECT_EQ(r.dups[0].keep, R"(C:\root.bin)");
  // Waste is the size times the copies beyond the first: one surplus copy of 100 MiB here, and one
  // of 50 MiB in the next group, which gives the 150 below. C:\d\x is a byte shorter and so joins
  // neither.
  EXPECT_EQ(r.dups[0].wasteMB, 100);
  EXPECT_EQ(r.dups[0].hash.size(), 12u);
  EXPECT_THAT(r.dups[1].files, ElementsAre(R"(C:\a\x)", R"(C:\a\b\c\y)"));
  EXPECT_EQ(r.dupWasteMB, 150);
  EXPECT_EQ(r.stage, "已完成");
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.error, "");
}

// All below one folder, walked by many: every file once in its bucket, what the walk never enters
// (a link, a skipped folder) nowhere, another user's file counted as any.
TEST_F(FilescanTest, NestedFoldersOfOneFolderSumIntoTheirBuckets) {
  // Each of the four buckets gets three files of 20 MiB, 60 MiB in all, which is above the ranking
  // line. The 30 MiB files under node_modules would show in every sum if the walk entered that
  // folder.
  for (int d = 0; d < 4; ++d)
    for (int s = 0; s < 3; ++s) {
      std::string dir = R"(C:\one\top\d)" + std::to_string(d) + R"(\s)" + std::to_string(s);
      file(dir + R"(\f.bin)", 20 * MiB);
      file(dir + R"(\node_modules\left.bin)", 30 * MiB);
    }
  // Lifts d1 to 63 MiB and four files, so it must rank first while the others tie at 60.
  file(R"(C:\one\top\d1\theirs.bin)", 3 * MiB);
  // Changing the owner needs root rights on the host; without them the test stops here.
  ASSERT_EQ(::chown(m.Host(R"(C:\one\top\d1\theirs.bin)").c_str(), 12345, 12345), 0);
  file(R"(C:\outside\far.bin)", 70 * MiB);
  // Following this link would add 70 MiB to d2 and move it to the top of the ranking.
  ASSERT_EQ(::symlink(m.Host(R"(C:\outside)").c_str(), (m.Host(R"(C:\one\top\d2)") + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(m.Host(R"(C:\outside\far.bin)").c_str(), (m.Host(R"(C:\one\top\d3)") + "/far.bin").c_str()), 0);
  Result r = run({R"(C:\one)"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.scanned, 13);
  EXPECT_DOUBLE_EQ(r.totalMB, 12 * 20 + 3);
  EXPECT_THAT(rankPaths(r), ElementsAre(R"(C:\one\top\d1)", R"(C:\one\top\d0)", R"(C:\one\top\d2)", R"(C:\one\top\d3)"));
  ASSERT_EQ(r.rank.size(), 4u);
  EXPECT_EQ(r.rank[0].sizeMB, 63);
  EXPECT_EQ(r.rank[0].files, 4);
  EXPECT_EQ(r.rank[1].files, 3);
  ASSERT_EQ(r.dups.size(), 1u);
  EXPECT_EQ(r.dups[0].count, 12);
}

// The walk needs at least one sub-folder under its roots. Without one the scan still ends as done,
// but with an error and without counting the root's own files.
TEST_F(FilescanTest, RootHoldingOnlyFilesHasNothingToScan) {
  file(R"(C:\only\a.bin)", 2 * MiB);
  Result r = run({R"(C:\only)"});
  EXPECT_EQ(r.error, "没有可扫描的目录");
  EXPECT_EQ(r.scanned, 0);
  EXPECT_EQ(r.totalMB, 0);
  EXPECT_TRUE(r.done);
  EXPECT_THAT(r.dups, IsEmpty());
}

// A group needs files of at least 1 MiB and may hold up to 200 of them; with 201 copies the whole
// group is dropped, not cut to 200.
TEST_F(FilescanTest, GroupSizeLimits) {
  struct {
    int64_t size;
    int copies;
    int64_t count;  // 0: no group
  } cases[] = {{MiB, 2, 2}, {MiB - 1, 3, 0}, {MiB, 200, 200}, {MiB, 201, 0}};
  // The mark names the case's root as well as its content, so no case scans the files of another.
  char mark = 'a';
  for (auto& c : cases) {
    std::string root = std::string(R"(C:\case)") + mark;
    // The copies go one folder down because a root holding only files is not scanned.
    for (int i = 0; i < c.copies; ++i) file(root + "\\d\\" + std::to_string(i), c.size, mark);
    Result r = run({root});
    SCOPED_TRACE(root);
    if (c.count == 0) {
      EXPECT_THAT(r.dups, IsEmpty());
      EXPECT_EQ(r.dupWasteMB, 0);
    } else {
      ASSERT_EQ(r.dups.size(), 1u);
      EXPECT_EQ(r.dups[0].count, c.count);
      // Each copy is 1 MiB, so the waste in megabytes equals the number of surplus copies, 199 for
      // a group of 200.
      EXPECT_EQ(r.dups[0].wasteMB, static_cast<double>(c.count - 1));
      EXPECT_EQ(r.dups[0].modTimes.size(), static_cast<size_t>(c.count));
    }
    ++mark;
  }
}

// Leaving out the cached copy leaves a single file, too few for a group. The list of big files
// does not apply that filter, hence two there.
TEST_F(FilescanTest, CopyInACacheFolderIsInNoGroupButIsABigFile) {
  file(R"(C:\r\x\CaChE\copy.bin)", 100 * MiB, 'c');
  file(R"(C:\r\y\copy.bin)", 100 * MiB, 'c');
  Result r = run({R"(C:\r)"});
  EXPECT_THAT(r.dups, IsEmpty());
  EXPECT_EQ(r.bigCount, 2);
}

// One file reached by three paths (a hard link, a second mount of its folder) is one copy: only
// a real copy makes a group with it, and the path kept of it is the first in display order.
TEST_F(FilescanTest, PathsToOneFileAreOneCopy) {
  file(R"(C:\data\s\f.bin)", MiB, 'f');
  m.Mkdir(R"(C:\data\t)");
  // From here on two names share one file, and the mount below doubles them to four paths.
  ASSERT_EQ(::link(m.Host(R"(C:\data\s\f.bin)").c_str(), (m.Host(R"(C:\data\t)") + "/g.bin").c_str()), 0);
  m.Mount(R"(C:\mirror)", m.Host(R"(C:\data)"));
  Result alone = run({R"(C:\data)", R"(C:\mirror)"});
  EXPECT_EQ(alone.scanned, 4);  // every path counts in the totals
  EXPECT_THAT(alone.dups, IsEmpty());
  EXPECT_EQ(alone.dupWasteMB, 0);

  file(R"(C:\data\u\copy.bin)", MiB, 'f');
  // The mirror is now the first root, so the expected C:\data path shows that the display order
  // decides, not the order of the roots.
  Result r = run({R"(C:\mirror)", R"(C:\data)"});
  ASSERT_EQ(r.dups.size(), 1u);
  EXPECT_THAT(r.dups[0].files, ElementsAre(R"(C:\data\s\f.bin)", R"(C:\data\u\copy.bin)"));
  EXPECT_EQ(r.dupWasteMB, 1);
}

// The mark has to end the stem. In "IMG_2041.JPG (1)" the number comes after the extension's dot,
// and in "(1).JPG" no name is left before it, so neither is a copy. A mark in a folder's name says
// nothing about the file.
TEST(FilescanPieces, CopyNamesAreKnownByTheirMarks) {
  struct {
    const char* path;
    bool copy;
  } cases[] = {
      {R"(C:\p\IMG_2041 (1).JPG)", true},    {R"(C:\p\IMG_2041 (12).JPG)", true},
      {R"(C:\p\IMG_2041(2).JPG)", true},     {R"(C:\p\IMG_2041 - 副本.JPG)", true},
      {R"(C:\p\IMG_2041 - 副本 (2).JPG)", true}, {R"(C:\p\IMG_2041副本.JPG)", true},
      {R"(C:\p\IMG_2041 - Copy.JPG)", true}, {R"(C:\p\IMG_2041 - copy (3).JPG)", true},
      {R"(C:\p\复件 IMG_2041.JPG)", true},   {R"(C:\p\Copy of IMG_2041.JPG)", true},
      {R"(C:\p\notes (1))", true},           {R"(C:\p\IMG_2041.JPG)", false},
      {R"(C:\p\IMG_2041.JPG (1))", false},   {R"(C:\p\(1).JPG)", false},
      {R"(C:\p\report (final).doc)", false}, {R"(C:\p\backup (1)\IMG.JPG)", false},
      {R"(C:\p\copyright.txt)", false},      {R"(C:\p\2041).JPG)", false},
  };
  for (auto& c : cases) EXPECT_EQ(copyNamed(c.path), c.copy) << c.path;
}

// Copies as deep and as old: the one without a copy's name is kept, whatever the name order.
TEST_F(FilescanTest, KeptCopyIsTheOneWithoutACopyName) {
  // By plain name order the copies would win: the space in "IMG_2041 (1).JPG" sorts before the dot
  // in "IMG_2041.JPG".
  const std::vector<std::vector<std::string>> groups = {
      {R"(C:\d\p\IMG_2041 (1).JPG)", R"(C:\d\p\IMG_2041.JPG)"},
      {R"(C:\d\p\a - 副本.txt)", R"(C:\d\p\a.txt)", R"(C:\d\p\a - 副本 (2).txt)"},
  };
  char mark = 'a';
  for (const auto& g : groups) {
    // All files are 1 MiB, so only the differing marks keep the two groups apart.
    for (const std::string& p : g) file(p, MiB, mark);
    mark++;
  }
  // One minute for all, so only the names can decide.
  auto t = std::filesystem::last_write_time(m.Host(groups[0][0]));
  for (const auto& g : groups)
    for (const std::string& p : g) std::filesystem::last_write_time(m.Host(p), t);
  Result r = run({R"(C:\d)"});
  ASSERT_EQ(r.dups.size(), 2u);
  std::set<std::string> kept;
  for (const DupGroup& d : r.dups) {
    kept.insert(d.keep);
    EXPECT_EQ(d.files.front(), d.keep);
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre(R"(C:\d\p\IMG_2041.JPG)", R"(C:\d\p\a.txt)"));
}

TEST_F(FilescanTest, HashesAreWholeUpTo65MiBThenHeadTailAndSize) {
  // 65 MiB is the largest size still hashed as a whole.
  for (int64_t size : {int64_t(1), MiB, 65 * MiB}) {
    std::string p = R"(C:\h\f)" + std::to_string(size);
    file(p, size, 'h');
    auto h = hashFile(p, size);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, shellSha("cat " + testing::ShellQuote(m.Host(p)))) << size;
  }
  // Two 70 MiB files that differ only between the head and the last MiB.
  const int64_t size = 70 * MiB;
  for (const char* name : {"a", "b"}) {
    std::string p = std::string(R"(C:\h\big)") + name;
    file(p, size, 'x');
    // Opening for both reading and writing keeps the present content; output alone would empty the
    // file.
    std::fstream f(m.Host(p), std::ios::in | std::ios::out | std::ios::binary);
    // The head ends at 64 MiB and the tail begins at 69 MiB, so this byte lies in the stretch that
    // is not hashed.
    f.seekp(64 * MiB + 5);
    f.put(name[0]);
    // The same non-zero last byte in both files makes the tail differ from plain zeros, so hashing
    // a wrong stretch would show.
    f.seekp(size - 1);
    f.put('z');
  }
  auto a = hashFile(R"(C:\h\biga)", size), b = hashFile(R"(C:\h\bigb)", size);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Builds the same input by hand: head, tail, then "|73400320" for 70 MiB.
  EXPECT_EQ(*a, shellSha("head -c 64MiB " + testing::ShellQuote(m.Host(R"(C:\h\biga)")) + "; tail -c 1MiB " + testing::ShellQuote(m.Host(R"(C:\h\biga)")) +
                         "; printf \"|%d\" " + std::to_string(size)));
  // Equal sampled hashes are enough for a group in the scan, though these two files differ. The
  // other files here all have sizes of their own.
  Result r = run({R"(C:\)"});
  ASSERT_EQ(r.dups.size(), 1u);
  EXPECT_EQ(r.dups[0].count, 2);
  // The size the walk saw is the one hashed: a file that shrank or grew since is not the file
  // listed, whatever its size, and what is not a regular file at that name is never read.
  std::string dir = m.Host(R"(C:\h)");
  // f1 is one byte long, the size listed for this link below, so only its being a link can make
  // hashFile refuse it.
  ASSERT_EQ(::symlink((dir + "/f1").c_str(), (dir + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/to-null").c_str()), 0);
  const std::pair<const char*, int64_t> changed[] = {
      {R"(C:\h\biga)", size + MiB}, {R"(C:\h\biga)", size - MiB}, {R"(C:\h\f1048576)", MiB + 1},
      {R"(C:\h\f1048576)", MiB - 1}, {R"(C:\h\missing)", MiB},    {R"(C:\h\to-file)", 1},
      {R"(C:\h\to-null)", 0},        {R"(C:\h\to-null)", size},
  };
  for (auto [p, listed] : changed) EXPECT_FALSE(hashFile(p, listed)) << p << " " << listed;
  for (const char* p : {R"(C:\h\to-file)", R"(C:\h\to-null)"}) EXPECT_FALSE(hashWholeFile(p)) << p;
}

TEST_F(FilescanTest, WalkStopsPastTheFileLimit) {
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 30; ++f) m.Write(R"(C:\many\d)" + std::to_string(d) + "\\" + std::to_string(f), "x");
  // The limit is shared by the whole process, so it is put back right after the run, before any
  // check. The value restored must match the default in scan_internal.h.
  maxFiles = 50;
  Result r = run({R"(C:\many)"});
  maxFiles = 400000;
  EXPECT_GT(r.scanned, 50);
  EXPECT_LE(r.scanned, 50 + 16);  // each walker may count one more
}

TEST_F(FilescanTest, ProgressAnswersTheNewestScanOnly) {
  // Holds only while no earlier test in this process has made a record current; run hands its
  // record straight to scan without doing so.
  EXPECT_FALSE(Progress(""));
  // The file sits one folder below Documents, since a root without sub-folders would end in an
  // error.
  m.Write(R"(C:\Users\u\Documents\a\x.txt)", "x");
  clock::FakeClock fake(Time::FromUnixNano(1'700'000'000'000'000'000));
  clock::ScopedClock useClock(fake);
  std::string first = Start("common");
  // Start has already made its record the current one when it returns, so an empty id cannot pick
  // up the finished scan before it. On a timeout an empty Result comes back and the id check fails
  // too.
  auto waitDone = [] {
    Result done;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto p = Progress("");
          if (p && p->done) done = *p;
          return p && p->done;
        },
        std::chrono::seconds(30)))
        << "the scan never ended";
    return done;
  };
  Result a = waitDone();
  EXPECT_EQ(a.id, first);
  EXPECT_TRUE(first.starts_with("scan-"));
  // Only the length of the time part is checked, which does not depend on the time zone.
  EXPECT_EQ(first.size(), std::string("scan-20060102-150405").size());
  EXPECT_EQ(a.root, "常用目录");
  EXPECT_EQ(a.scanned, 1);
  // Without this step both ids would be equal and Progress(first) would still answer.
  fake.Advance(std::chrono::seconds(1));  // ids are made of the start second
  std::string second = Start("USER");
  Result b = waitDone();
  EXPECT_EQ(b.id, second);
  EXPECT_EQ(b.root, "用户目录");
  EXPECT_FALSE(Progress(first));
  ASSERT_TRUE(Progress(second));
}

TEST_F(FilescanTest, DrillDownSumsImmediateSubFolders) {
  file(R"(C:\dr\a.bin)", MiB);
  file(R"(C:\dr\b.bin)", MiB);
  // The blanks around the path and the "." component are cleaned away; the row carries the plain
  // folder path. Unlike a scan, a drill-down accepts a folder that holds only files.
  auto rows = DirRankOne(R"( C:\dr\.\ )");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, R"(C:\dr)");
  EXPECT_EQ((*rows)[0].sizeMB, 2);
  EXPECT_EQ((*rows)[0].files, 2);

  // A file at any depth counts for the immediate sub-folder above it, so sub gets 3 MiB. The
  // folder's own row stays at the 2 MiB directly in it, and tiny falls below the 1 MiB line.
  file(R"(C:\dr\sub\deep\c.bin)", 3 * MiB);
  file(R"(C:\dr\tiny\t.txt)", 10, 't');
  rows = DirRankOne(R"(C:\dr)");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].path, R"(C:\dr\sub)");
  EXPECT_EQ((*rows)[1].path, R"(C:\dr)");

  EXPECT_EQ(DirRankOne(R"(C:\dr\a.bin)").error().text(), R"(不是目录：C:\dr\a.bin)");
  EXPECT_TRUE(DirRankOne(R"(C:\nope)").error().text().starts_with("目录打不开："));
}

}  // namespace
}  // namespace veltrane::filescan

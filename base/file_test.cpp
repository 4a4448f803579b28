/*
 * Runs the file helpers on real files in a fresh folder under /tmp that is removed after each
 * test. The cases look at what is left on disk after success and after failure, and at the error
 * codes callers branch on. A last test captures the log to see that an exception thrown in a
 * spawned task is recorded and the program goes on.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/task.h"

namespace veltrane {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veltrane-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, WriteAtomicReplacesWholeAndKeepsMode) {
  std::string p = dir_ + "/a.json";
  ASSERT_TRUE(file::WriteAtomic(p, "old", 0600));
  ASSERT_TRUE(file::WriteAtomic(p, "new content", 0600));
  EXPECT_EQ(*file::Read(p), "new content");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Exactly 0600, since WriteAtomic sets the mode again after open, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(FileTest, WriteAtomicFailureLeavesOldFile) {
  std::string p = dir_ + "/a.json";
  ASSERT_TRUE(file::WriteAtomic(p, "old"));
  std::filesystem::create_directory(p + ".tmp/");  // the temp name is taken by a folder
  // Opening a folder for writing fails, so the call ends before the rename and a.json is
  // untouched.
  auto st = file::WriteAtomic(p, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(*file::Read(p), "old");
}

TEST_F(FileTest, AppendNeverFollowsLink) {
  std::string target = dir_ + "/target", link = dir_ + "/log";
  ASSERT_TRUE(file::WriteAtomic(target, "x"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // O_NOFOLLOW makes the open itself fail when the last element is a link, so nothing reaches the
  // target.
  EXPECT_FALSE(file::AppendLine(link, "line"));
  EXPECT_EQ(*file::Read(target), "x");
}

TEST_F(FileTest, ConcurrentAppendsKeepWholeLines) {
  std::string p = dir_ + "/h.jsonl";
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) file::AppendLine(p, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  std::string all = *file::Read(p);
  size_t lines = 0;
  // Each record is 100 equal letters and a newline, hence the step of 101. Mixed writes would put
  // a foreign letter or a misplaced newline in some record; 8 threads of 200 lines make 1,600.
  for (size_t pos = 0; pos < all.size(); pos += 101, ++lines) {
    ASSERT_EQ(all[pos + 100], '\n');
    ASSERT_EQ(all.substr(pos, 100), std::string(100, all[pos]));
  }
  EXPECT_EQ(lines, 1600u);
}

TEST_F(FileTest, MkdirAllAndReadErrors) {
  EXPECT_TRUE(file::MkdirAll(dir_ + "/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  auto r = file::Read(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kNotFound));
  // Both halves of the error matter: the code for callers, the sentence for the user.
  EXPECT_NE(r.error().text().find("系统找不到指定的文件。"), std::string::npos);
}

// Files the host keeps: a FIFO or device put in their place must not hold the reader (an open of
// a FIFO would wait for a writer, a read of /dev/zero would never end).
TEST_F(FileTest, ReadRegularTakesOnlyRegularFilesWithinTheCap) {
  std::string f = dir_ + "/os-release", link = dir_ + "/link", fifo = dir_ + "/fifo";
  ASSERT_TRUE(file::WriteAtomic(f, "ID=debian\n"));
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The file holds exactly 10 bytes, so cap 10 is the largest that must pass and 9 the first that
  // must fail. An empty err marks the cases that should succeed.
  const struct {
    std::string path;
    size_t cap;
    std::optional<Errc> err;
  } cases[] = {
      {f, 10, std::nullopt},    {link, 10, std::nullopt},           {f, 9, Errc::kInvalid},
      {fifo, 10, Errc::kAccessDenied}, {"/dev/zero", 10, Errc::kAccessDenied}, {dir_, 10, Errc::kAccessDenied},
      {dir_ + "/missing", 10, Errc::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = file::ReadRegular(c.path, c.cap);
    if (!c.err) {
      EXPECT_EQ(r.value_or("<error>"), "ID=debian\n") << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code(), *c.err) << c.path << ": " << r.error().text();
  }
  // Kernel files report no size and are read to their end.
  auto st = file::ReadRegular("/proc/self/status", 1 << 20);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(st->find("Pid:"), std::string::npos);
}

TEST(Task, EscapedFailureIsLoggedNotFatal) {
  std::string captured;
  log::CaptureForTest(&captured);
  std::atomic<bool> after{false};
  {
    // The block destroys t before the log is read; the test counts on the failure being recorded
    // by then.
    auto t = task::Spawn("probe", [&](std::stop_token) { throw std::runtime_error("boom"); });
  }
  task::Guard("second", [&] { after = true; });
  log::CaptureForTest(nullptr);
  EXPECT_TRUE(after);
  EXPECT_NE(captured.find("panic in probe: boom"), std::string::npos);
  // Every line carries the local date and time prefix.
  EXPECT_EQ(captured[4], '/');
  // A prefix such as "2024/05/01 12:00:00" fills indexes 0 to 18, so the space after it is at 19.
  EXPECT_EQ(captured[19], ' ');
}

}  // namespace
}  // namespace veltrane

/*
 * Takes f.part through an append, a truncation, a refused link and a simulated sharing conflict.
 * Each step starts from the bytes the last one left, so their order matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

TEST(OpenWrite, TruncatesOrAppendsWithTheModeGivenAndNeverThroughALink) {
  testing::FakeMachine m;
  m.Write(R"(C:\d\f.part)", "old bytes");
  {
    auto f = OpenWrite(R"(C:\d\f.part)", /*append=*/true);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->Write("+more", 5));
    EXPECT_TRUE(f->Close());
    EXPECT_TRUE(f->Close());  // a second close is harmless
  }
  EXPECT_EQ(ReadFile(R"(C:\d\f.part)").value(), "old bytes+more");
  {
    auto f = OpenWrite(R"(C:\d\f.part)", /*append=*/false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("new", 3));
  }  // the destructor closes
  EXPECT_EQ(ReadFile(R"(C:\d\f.part)").value(), "new");

  // With a umask of 022 a requested 0666 would come out as 0644. The old mask returns before the
  // first ASSERT, which could leave the test early.
  mode_t old = ::umask(0);
  auto g = OpenWrite(R"(C:\d\g.part)", false, 0666);
  ::umask(old);
  ASSERT_TRUE(g);
  struct stat st;
  ASSERT_EQ(::stat(m.Host(R"(C:\d\g.part)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_TRUE(g->Close());
  EXPECT_FALSE(g->Write("x", 1));

  ASSERT_EQ(::symlink(m.Host(R"(C:\d\f.part)").c_str(), (m.Host(R"(C:\d)") + "/link.part").c_str()), 0);
  // The link's target exists and is writable, so only the refusal to follow links can fail this
  // open.
  auto l = OpenWrite(R"(C:\d\link.part)", true);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code(), Errc::kAccessDenied);

  FaultScope faults(R"(C:\d\f.part)", Fault::kInUse);
  auto busy = OpenWrite(R"(C:\d\f.part)", true);
  faults.Clear();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), Errc::kInUse);
  // Still the bytes of the truncating write: neither refused open changed them.
  EXPECT_EQ(ReadFile(R"(C:\d\f.part)").value(), "new");
}

}  // namespace
}  // namespace veltrane::platform::fs

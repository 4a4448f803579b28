/*
 * Runs one ChangeHint over two folders of a fake machine, through a table of file changes, then a
 * missing folder and a reset. An ask uses up the change it reports, so the rows form one history
 * and depend on their order.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/fswatch.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

// Each step is one change (or none) followed by what the next ask of both folders answers.
TEST(ChangeHint, AnswersTrueFirstThenOnlyAfterAChangeInsideTheFolder) {
  testing::FakeMachine m;
  m.Mkdir(R"(C:\w)");
  m.Mkdir(R"(C:\other)");
  m.Write(R"(C:\w\a.exe)", "a");
  ChangeHint h;
  // Uses up both first-ask answers; otherwise the "quiet" row would get true.
  EXPECT_TRUE(h.Changed(R"(C:\w)"));
  EXPECT_TRUE(h.Changed(R"(C:\other)"));
  struct Step {
    const char* what;
    std::function<void()> change;
    // Writing other\sub\x expects true because sub becomes a new direct entry; sub\y then expects
    // false, as sub already exists.
    bool w, other;
  } steps[] = {
      {"quiet", [] {}, false, false},
      {"new file", [&] { m.Write(R"(C:\w\b.exe)", "b"); }, true, false},
      {"rewritten", [&] { m.Write(R"(C:\w\a.exe)", "aa"); }, true, false},
      {"new time", [&] { m.SetMtime(R"(C:\w\a.exe)", std::chrono::system_clock::now() - std::chrono::hours(1)); }, true,
       false},
      {"removed", [] { ASSERT_TRUE(Remove(R"(C:\w\b.exe)")); }, true, false},
      {"renamed", [] { ASSERT_TRUE(Rename(R"(C:\w\a.exe)", R"(C:\w\c.exe)")); }, true, false},
      {"in a subfolder's file only", [&] { m.Write(R"(C:\other\sub\x)", "x"); }, false, true},
      {"deeper still", [&] { m.Write(R"(C:\other\sub\y)", "y"); }, false, false},
      {"folder replaced", [&] {
         // Both calls run before the next ask, so the replacement must show as a single true.
         ASSERT_TRUE(RemoveAll(R"(C:\w)"));
         m.Mkdir(R"(C:\w)");
       }, true, false},
      {"quiet after the new watch", [] {}, false, false},
      {"new file in the new folder", [&] { m.Write(R"(C:\w\d.exe)", "d"); }, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A failed ASSERT_TRUE leaves only the lambda; the checks below still run.
    s.change();
    EXPECT_EQ(h.Changed(R"(C:\w)"), s.w);
    EXPECT_EQ(h.Changed(R"(C:\other)"), s.other);
  }
  // A folder that cannot be watched is always worth a listing.
  EXPECT_TRUE(h.Changed(R"(C:\missing)"));
  // Asked twice to rule out a mere first-ask true.
  EXPECT_TRUE(h.Changed(R"(C:\missing)"));
  h.Reset();
  EXPECT_TRUE(h.Changed(R"(C:\w)"));
  EXPECT_FALSE(h.Changed(R"(C:\w)"));
}

}  // namespace
}  // namespace veltrane::platform::fs

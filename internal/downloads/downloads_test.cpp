#include "internal/downloads/downloads.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/fake_machine.h"

namespace veltrane::downloads {
namespace {

using Held = std::map<std::string, bool>;

TEST(Downloads, PathsUnderTheDataDirectory) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  EXPECT_EQ(Dir(), R"(C:\h\downloads)");
  EXPECT_EQ(Path("winget-verify"), R"(C:\h\downloads\winget-verify)");
}

// A path stays in use while any hold of it lasts, under its cleaned spelling.
TEST(Downloads, HoldsCountPerCleanedPath) {
  EXPECT_TRUE(InUse().empty());
  std::optional<Hold> a(std::in_place, R"(C:\h\downloads\a.exe)");
  {
    Hold again(R"(C:/h/downloads/sub/../a.exe)");
    Hold part(R"(C:\h\downloads\a.exe.part)");
    EXPECT_EQ(InUse(), (Held{{R"(C:\h\downloads\a.exe)", true}, {R"(C:\h\downloads\a.exe.part)", true}}));
  }
  EXPECT_EQ(InUse(), (Held{{R"(C:\h\downloads\a.exe)", true}}));
  a.reset();
  EXPECT_TRUE(InUse().empty());
}

}  // namespace
}  // namespace veltrane::downloads

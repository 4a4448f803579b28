#include "internal/downloads/downloads.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace veltrane::downloads {
namespace {

using Held = std::map<std::string, bool>;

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

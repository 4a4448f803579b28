#include <gtest/gtest.h>

#include "platform/linux/regfile.h"

namespace veltrane::platform::reg::detail {
namespace {

// The hive files' ";mtime=" stamp: only a plain decimal within int64 counts; anything else is a
// comment like any other, never an overflow.
TEST(RegScript, MtimeStampsOutsideInt64AreComments) {
  struct Case {
    const char* stamp;
    std::optional<int64_t> mtime;
  } cases[] = {
      {"1700000000000000000", 1700000000000000000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"17000000000000000000", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ParseScript(std::string(kHeader5) + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n;mtime=" + c.stamp + "\r\n");
    ASSERT_TRUE(s) << c.stamp;
    ASSERT_EQ(s->sections.size(), 1u);
    EXPECT_EQ(s->sections[0].mtime, c.mtime) << c.stamp;
  }
}

}  // namespace
}  // namespace veltrane::platform::reg::detail

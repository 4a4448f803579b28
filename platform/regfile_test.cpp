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

TEST(RegScript, KeyDepthCountsBelowTheHive) {
  struct Case {
    const char* key;
    size_t depth;
  } cases[] = {
      {"HKEY_CURRENT_USER", 0},     {"HKCU\\A\\B", 2},         {"HKCU\\A\\B\\", 2},
      {"HKEY_USERS\\S-1", 0},      {"HKU\\S-1\\A", 1},         {"hkey_users\\S-1\\A\\B", 2},
      {"HKUX\\A\\B", 2},          {"HKEY_USERSX\\A", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyDepth(c.key), c.depth) << c.key;
}

// A key past the limit fails a script; a hive file's reader leaves it out with its values and
// keeps the rest.
TEST(RegScript, KeysPastTheDepthLimit) {
  std::string deep = "[HKEY_CURRENT_USER";
  for (size_t i = 0; i <= kMaxDepth; ++i) deep += "\\d";
  std::string text = std::string(kHeader5) + "\n" + deep + "]\n;mtime=5\n\"x\"=dword:1\n[HKEY_CURRENT_USER\\A]\n\"y\"=\"z\"\n";
  auto refused = ParseScript(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "注册表脚本第 2 行：注册表项层级超过 512 层，没有导入");
  int deepLine = -1;
  auto kept = ParseScript(text, &deepLine);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(deepLine, 2);
  ASSERT_EQ(kept->sections.size(), 1u);
  EXPECT_EQ(kept->sections[0].key, "HKEY_CURRENT_USER\\A");
  ASSERT_EQ(kept->sections[0].values.size(), 1u);
  EXPECT_FALSE(kept->sections[0].mtime);
  ASSERT_TRUE(ParseScript(std::string(kHeader5) + "\n[HKEY_CURRENT_USER\\A]\n", &deepLine));
  EXPECT_EQ(deepLine, 0);
}

}  // namespace
}  // namespace veltrane::platform::reg::detail

#include "internal/paths/stored.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::paths {
namespace {

namespace fs = platform::fs;

Status digitsOnly(std::string_view b) {
  if (b.find_first_not_of("0123456789") != std::string_view::npos) return Fail(std::string("no"));
  return Ok();
}

TEST(Stored, MissingIsEmptyDamagedIsKeptAsideAndNeverEmpty) {
  testing::FakeMachine m;
  auto r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  m.Write(R"(C:\d\list.json)", "123");
  r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  m.Write(R"(C:\d\list.json)", "12x");
  r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kCorrupt));
  EXPECT_NE(r.error().text().find("list.json 已损坏，已另存为 list.json.damaged-"), std::string::npos) << r.error().text();
  EXPECT_TRUE(SaveAllowedAfter(r.error(), R"(C:\d\list.json)"));
  auto listed = fs::List(R"(C:\d)");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\d\)") + (*listed)[0].name).value(), "12x");

  // One that cannot be moved aside stays, and nothing may be saved over it.
  m.Write(R"(C:\e\list.json)", "bad!");
  fs::FaultScope faults(R"(C:\e\list.json)", fs::Fault::kInUse);
  r = ReadStored(R"(C:\e\list.json)", "test", digitsOnly);
  faults.Clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "list.json 已损坏，无法读取；原文件保持不动");
  EXPECT_FALSE(SaveAllowedAfter(r.error(), R"(C:\e\list.json)"));
}

}  // namespace
}  // namespace veltrane::paths

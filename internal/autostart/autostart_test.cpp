/*
 * Runs the log-on switch against a fake registry, planting or removing values directly and
 * comparing them with what Enabled and Set make of them. The fixture fixes the executable path
 * first, since every comparison is with that path in quotes.
 */
#include "internal/autostart/autostart.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::autostart {
namespace {

namespace reg = platform::reg;

constexpr const char* kExe = R"(C:\Program Files\Veltrane\veltrane.exe)";

reg::Key runKey(reg::Access a = reg::AllAccess) {
  auto k = reg::OpenKey(reg::HKCU, kRunKey, a);
  EXPECT_TRUE(k) << k.error().text();
  // A failed open is reported above, but the key is still dereferenced, so callers need the Run
  // key to exist.
  return *k;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetExePath(kExe);
  }
  testing::FakeMachine m_;
};

TEST_F(AutostartTest, EnabledOnlyForTheQuotedPathOfThisCopy) {
  struct Case {
    const char* what;
    reg::ValueType type;
    std::string data;
    bool want;
  } cases[] = {
      {"other case, blanks around", reg::SZ, " \"c:\\program files\\VELTRANE\\veltrane.exe\"  \t", true},
      {"expandable string", reg::EXPAND_SZ, "\"C:\\Program Files\\Veltrane\\veltrane.exe\"", true},
      {"unquoted", reg::SZ, kExe, false},
      {"an older copy elsewhere", reg::SZ, "\"D:\\Old\\veltrane.exe\"", false},
      {"with an argument", reg::SZ, "\"C:\\Program Files\\Veltrane\\veltrane.exe\" --x", false},
      {"not a string", reg::DWORD, std::string("\x01\0\0\0", 4), false},
  };
  EXPECT_FALSE(Enabled()) << "no value";
  for (const auto& c : cases) {
    // The number is given as its four raw bytes already, while strings must first be turned into
    // the form the registry stores.
    std::string bytes = c.type == reg::DWORD ? c.data : reg::Value{"", c.type, c.data, {}}.Bytes();
    // Each case overwrites the same value, so no clean-up is needed between them.
    ASSERT_TRUE(runKey().SetRawValue("Veltrane", c.type, bytes));
    EXPECT_EQ(Enabled(), c.want) << c.what;
  }
}

TEST_F(AutostartTest, OnWritesTheQuotedStringOffRemovesIt) {
  // Starting from an unquoted value shows that Set(true) replaces what is there.
  ASSERT_TRUE(runKey().SetStringValue("Veltrane", kExe));  // unquoted: counts as off
  EXPECT_FALSE(Enabled());
  ASSERT_TRUE(Set(true));
  auto v = runKey(reg::QueryValue).GetValue("Veltrane");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::SZ);
  EXPECT_EQ(v->data, "\"C:\\Program Files\\Veltrane\\veltrane.exe\"");
  EXPECT_TRUE(Enabled());

  ASSERT_TRUE(Set(false));
  EXPECT_FALSE(runKey(reg::QueryValue).GetValue("Veltrane"));
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(Set(false)) << "switching off an absent value succeeds";
}

TEST_F(AutostartTest, DevEditionUsesItsOwnValue) {
  ASSERT_TRUE(Set(true));
  // Upper case shows that the edition is compared without regard to case.
  m_.SetEnv("VELTRANE_EDITION", "DEV");
  EXPECT_EQ(valueName(), "VeltraneDev");
  EXPECT_FALSE(Enabled()) << "the release value is not this edition's";
  ASSERT_TRUE(Set(true));
  EXPECT_TRUE(runKey(reg::QueryValue).GetValue("VeltraneDev"));
  // Switching the dev edition on leaves the release value beside it.
  EXPECT_TRUE(runKey(reg::QueryValue).GetValue("Veltrane"));
}

TEST_F(AutostartTest, FailuresCarryTheSystemText) {
  // With the key gone, both calls must fail, since Set opens it and never creates it.
  ASSERT_TRUE(reg::DeleteKey(reg::HKCU, kRunKey));
  auto on = Set(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "写入开机自启失败：系统找不到指定的文件。");
  auto off = Set(false);
  ASSERT_FALSE(off);
  // Switching off passes the open error on bare, without the prefix that switching on adds.
  EXPECT_EQ(off.error().text(), "系统找不到指定的文件。");
  EXPECT_FALSE(Enabled());

  m_.SetExePath("");
  auto noExe = Set(true);
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().text(), "找不到程序自身的路径");
}

}  // namespace
}  // namespace veltrane::autostart

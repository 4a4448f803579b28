#include <gtest/gtest.h>

#include "internal/startup/startup.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::startup {
namespace {

namespace fs = platform::fs;
namespace reg = platform::reg;

constexpr const char* kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

std::vector<std::string> damagedCopies() {
  std::vector<std::string> out;
  auto listed = fs::List(R"(C:\data)");
  for (const auto& i : listed.value()) {
    if (i.name.starts_with("startup-backup.json.damaged-")) out.push_back(i.name);
  }
  return out;
}

// A damaged records file held the only copy of disabled Run commands: reading it as empty and
// saving over it lost them for good, and refusing to read it left them unswitchable.
TEST(StartupBackups, ADamagedFileIsKeptAsideWhatItHoldsStaysSwitchableAndTheRestIsNamed) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\data)");
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = ""}};
  });
  const std::string damaged = R"([{"scope":"HKCU","name":"Tool","command":"C:\\Tools\\t.exe -q","filePath":"","disabledAt":""},)"
                              R"({"scope":"HKCU","name":"Cut","command":"C:\\c.e)";
  m.Write(R"(C:\data\startup-backup.json)", damaged);
  auto k = reg::OpenKey(reg::HKCU, kRunKey, reg::AllAccess);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->SetStringValue("Other", R"(C:\o.exe)"));

  // The list shows the damage above what could still be read.
  auto why = BackupDamage();
  ASSERT_TRUE(why);
  auto aside = damagedCopies();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(why->find("startup-backup.json 已损坏，原文件原样留在 C:\\data\\" + aside[0]), std::string::npos) << *why;
  EXPECT_TRUE(why->ends_with("读不出、只在副本里的 1 条：Cut。")) << *why;
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\data\)") + aside[0]).value(), damaged);
  EXPECT_EQ(BackupDamage(), why) << "still shown on the next look";
  std::vector<std::string> off;
  for (const auto& i : List()) {
    if (!i.enabled) off.push_back(i.id);
  }
  EXPECT_EQ(off, std::vector<std::string>{"HKCU|Tool"});

  // The record read is switched back on; a new switch-off is written beside the kept copy.
  ASSERT_TRUE(Enable("HKCU", "Tool"));
  EXPECT_EQ(k->GetStringValue("Tool").value_or(""), R"(C:\Tools\t.exe -q)");
  ASSERT_TRUE(Disable("HKCU", "Other"));
  EXPECT_EQ(damagedCopies(), aside);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\data\)") + aside[0]).value(), damaged);

  // One that cannot be moved aside is never saved over: the switch stops before anything changes.
  m.Write(R"(C:\data\startup-backup.json)", "{not json");
  fs::FaultScope inUse(R"(C:\data\startup-backup.json)", fs::Fault::kInUse);
  auto st = Enable("HKCU", "Other");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("已损坏，无法读取；原文件保持不动"), std::string::npos) << st.error().text();
  inUse.Clear();
  EXPECT_EQ(fs::ReadFile(R"(C:\data\startup-backup.json)").value(), "{not json");
  EXPECT_FALSE(k->GetStringValue("Other")) << "the value stays off until its record is safe";
}

// What a kill between the record and the change leaves: the record and the item in its place.
TEST(StartupBackups, RecordsOfSwitchesACrashCutShortGoAtStart) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\data)");
  m.SetEnv("APPDATA", R"(C:\Users\u\AppData\Roaming)");
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = ""}};
  });
  auto k = reg::OpenKey(reg::HKCU, kRunKey, reg::AllAccess);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->SetStringValue("Stayed", R"(C:\s.exe)"));
  m.Write(userStartupDir() + R"(\Stayed.lnk)", "lnk");
  m.Write(stashDir() + R"(\Gone.lnk)", "lnk");
  m.Write(R"(C:\data\startup-backup.json)",
          R"([{"scope":"HKCU","name":"Stayed","command":"C:\\s.exe","filePath":"","disabledAt":""},)"
          R"({"scope":"HKCU","name":"Off","command":"C:\\o.exe","filePath":"","disabledAt":""},)"
          R"({"scope":"UserStartup","name":"Stayed.lnk","command":"","filePath":"C:\\data\\startup-disabled\\Stayed.lnk","disabledAt":""},)"
          R"({"scope":"UserStartup","name":"Gone.lnk","command":"","filePath":"C:\\data\\startup-disabled\\Gone.lnk","disabledAt":""}])");
  EXPECT_EQ(Recover(), 2);
  std::vector<std::string> off;
  for (const auto& i : List()) {
    if (!i.enabled) off.push_back(i.id);
  }
  EXPECT_EQ(off, (std::vector<std::string>{"UserStartup|Gone.lnk", "HKCU|Off"}));
  EXPECT_EQ(Recover(), 0);
}

}  // namespace
}  // namespace veltrane::startup

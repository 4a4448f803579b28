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

constexpr const char* kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

std::vector<std::string> damagedCopies() {
  std::vector<std::string> out;
  auto listed = fs::List(R"(C:\data)");
  for (const auto& i : listed.value()) {
    if (i.name.starts_with("startup-backup.json.damaged-")) out.push_back(i.name);
  }
  return out;
}

// A damaged records file held the only copy of disabled Run commands: reading it as empty and
// saving over it lost them for good.
TEST(StartupBackups, ADamagedFileIsKeptAsideReportedAndNeverSavedOver) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\data)");
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = ""}};
  });
  const std::string damaged = R"([{"scope":"HKCU","name":"Tool","command":"C:\\Tools\\t.exe -q","filePath":")";
  m.Write(R"(C:\data\startup-backup.json)", damaged);
  auto k = reg::OpenKey(reg::HKCU, kRun, reg::AllAccess);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->SetStringValue("Other", R"(C:\o.exe)"));

  // The list shows the damage, not an empty list of disabled items.
  auto why = BackupDamage();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("startup-backup.json 已损坏，已另存为 startup-backup.json.damaged-"), std::string::npos) << *why;
  auto aside = damagedCopies();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\data\)") + aside[0]).value(), damaged);
  EXPECT_EQ(BackupDamage(), why) << "still shown on the next look";

  // The next disable writes a fresh file beside the kept copy.
  ASSERT_TRUE(Disable("HKCU", "Other"));
  EXPECT_EQ(damagedCopies(), aside);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\data\)") + aside[0]).value(), damaged);
  EXPECT_FALSE(BackupDamage());
  ASSERT_TRUE(Enable("HKCU", "Other"));

  // Damage found by a switch itself stops it before anything changes.
  m.Write(R"(C:\data\startup-backup.json)", "{not json");
  auto st = Disable("HKCU", "Other");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("已损坏，已另存为"), std::string::npos) << st.error().text();
  EXPECT_TRUE(k->GetStringValue("Other")) << "the value stays until its record is safe";
  EXPECT_EQ(damagedCopies().size(), 2u);
}

// What a kill between the record and the change leaves: the record and the item in its place.
TEST(StartupBackups, RecordsOfSwitchesACrashCutShortGoAtStart) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\data)");
  m.SetEnv("APPDATA", R"(C:\Users\u\AppData\Roaming)");
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = ""}};
  });
  auto k = reg::OpenKey(reg::HKCU, kRun, reg::AllAccess);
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

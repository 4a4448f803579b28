/*
 * Checks the prepared command field by field on a fake machine, then runs it without and with a
 * recorder hook to see the failure text and the answer.
 */
#include "internal/executil/executil.h"

#include <gtest/gtest.h>

#include "testing/fake_machine.h"

namespace veltrane::executil {
namespace {

namespace ex = platform::exec;

TEST(PowerShell, BuildsTheHiddenUtf8Command) {
  testing::FakeMachine m;
  auto cmd = PowerShell("Get-Date");
  EXPECT_EQ(cmd.program, "powershell");  // no powershell.exe at the standard place
  EXPECT_EQ(cmd.args, (std::vector<std::string>{
                          "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                          "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;$OutputEncoding="
                          "[System.Text.Encoding]::UTF8;Get-Date"}));
  EXPECT_TRUE(cmd.hidden);
  // 0x08000000 is the Windows value of CREATE_NO_WINDOW; as a plain number it does not lean on the
  // header's constant.
  EXPECT_EQ(cmd.creationFlags, 0x08000000u);
}

TEST(PowerShell, StandardPathWhenPresent) {
  testing::FakeMachine m;
  m.SetEnv("SystemRoot", R"(D:\Win)");
  m.AddDrive('D');
  m.Write(R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)", "");
  EXPECT_EQ(windowsPowerShell(), R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)");
  // An empty SystemRoot falls back to C:\Windows, where this machine has no powershell.exe, so the
  // bare name comes back.
  m.SetEnv("SystemRoot", "");
  EXPECT_EQ(windowsPowerShell(), "powershell");
}

TEST(PowerShell, FailsClearlyHereAndAnswersThroughTheHook) {
  testing::FakeMachine m;
  // No hook is in place yet, so the run itself has to fail and name the program.
  auto r = ex::Run(PowerShell("Write-Output 1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("powershell"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("失败"), std::string::npos) << r.error().text();

  ex::Recorder rec([](const ex::Command&) {
    ex::HookReply reply;
    reply.out.out = "{\"名称\":\"磁盘\"}\r\n";
    return std::optional(reply);
  });
  auto ok = ex::Run(PowerShell("Get-Disk | ConvertTo-Json"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->out, "{\"名称\":\"磁盘\"}\r\n");
  ASSERT_EQ(rec.Argvs().size(), 1u);
  // The script is 25 characters long and must end the last argument, behind the prelude.
  EXPECT_EQ(rec.Argvs()[0].back().substr(rec.Argvs()[0].back().size() - 25), "Get-Disk | ConvertTo-Json");
}

TEST(Hidden, MarksTheCommand) {
  ex::Command c{.program = "explorer.exe"};
  Hidden(c);
  EXPECT_TRUE(c.hidden);
  EXPECT_EQ(c.creationFlags & createNoWindow, createNoWindow);
}

}  // namespace
}  // namespace veltrane::executil

/*
 * Runs the checks, the scoring and the rescue against a fake machine whose drives, services,
 * registry and files each test sets up. Many cases sit on both sides of a threshold, so moving a
 * limit in the checks breaks them. The expected texts are compared literally, which ties these
 * tests to the wording as well as to the logic. Tests that change the netdiag settings put the
 * defaults back themselves, because the fixture does not.
 */
#include "internal/firstaid/firstaid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/netdiag/netdiag.h"
#include "platform/exec.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::firstaid {
namespace {

namespace ex = platform::exec;
namespace reg = platform::reg;

// A new fixture object is built for each test, so files, services and registry values set on m
// start afresh.
class FirstAid : public ::testing::Test {
 protected:
  void SetUp() override {
    m.SetEnv("SystemRoot", R"(C:\Windows)");
    m.SetEnv("USERPROFILE", R"(C:\Users\u)");
    m.SetEnv("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
    m.SetEnv("VELTRANE_HOME", R"(C:\Users\u\AppData\Local\Veltrane)");
    m.SetEnv("TEMP", R"(C:\Users\u\AppData\Local\Temp)");
  }
  testing::FakeMachine m;
};

// score looks at nothing but the status, so the other fields can stay empty.
Check withStatus(std::string s) {
  Check c;
  c.status = std::move(s);
  return c;
}

TEST_F(FirstAid, DiskBoundaries) {
  // Out of a total of 1000 the free amounts mean 92, 85 and 84.9 percent used: the exact lower
  // edges of "risk" and "warn", then just under the latter.
  const struct {
    uint64_t free;
    std::string status;
  } cases[] = {{80, "risk"}, {150, "warn"}, {151, "ok"}};
  for (const auto& c : cases) {
    m.SetDriveSpace('C', 1000, c.free);
    Check d = diskCheck();
    EXPECT_EQ(d.status, c.status) << c.free;
    EXPECT_EQ(d.target, "clean");
  }
  // A zero total must give its own answer instead of a division by zero.
  m.SetDriveSpace('C', 0, 0);
  EXPECT_EQ(diskCheck().value, "未知");
}

TEST_F(FirstAid, ServicesByCoreAndOther) {
  // No service has been set up yet, so the manager cannot be opened. Searching backwards from
  // position 0 makes this a prefix test, as the error text after the colon is not fixed here.
  EXPECT_EQ(servicesCheck().detail.rfind("服务状态读不到：", 0), 0u) << servicesCheck().detail;
  for (auto name : {"Dnscache", "mpssvc", "WinDefend", "wuauserv", "EventLog", "BFE"}) m.SetService(name, "running");
  EXPECT_EQ(servicesCheck().status, "ok");
  m.SetService("wuauserv", "stopped");
  Check c = servicesCheck();
  EXPECT_EQ(c.status, "warn");
  // A stopped service stays in the denominator, unlike an unreadable one.
  EXPECT_EQ(c.value, "5/6 运行中");
  EXPECT_EQ(c.detail, "有服务未运行：wuauserv（Windows Update 停用，补丁可能无法自动更新）");
  m.SetService("wuauserv", "running");
  m.SetService("BFE", "stopped");
  // WinDefend is stopped as well, to show that the text for a stopped core service leaves it out.
  m.SetService("WinDefend", "stopped");
  c = servicesCheck();
  EXPECT_EQ(c.status, "risk");
  EXPECT_EQ(c.detail, "关键服务未运行：BFE，网络/防护可能已经失效");
}

TEST_F(FirstAid, HostsCountsOnlyCustomLines) {
  std::string body = "# comment\n   # indented comment\n\n";
  // The indentation and the CRLF ends must be trimmed away: the samples in the detail below show
  // neither.
  for (int i = 0; i < 20; i++) body += "  10.0.0." + std::to_string(i) + " h" + std::to_string(i) + "\r\n";
  m.Write(R"(C:\Windows\System32\drivers\etc\hosts)", body);
  Check c = hostsCheck();
  EXPECT_EQ(c.status, "warn");
  EXPECT_EQ(c.value, "20 条");
  EXPECT_EQ(c.detail, "有 20 条自定义解析，例如 10.0.0.0 h0 / 10.0.0.1 h1；不是你加的就去系统修复页核对");
  // The 21st custom line moves the verdict from "warn" to "risk".
  m.Write(R"(C:\Windows\System32\drivers\etc\hosts)", body + "1.1.1.1 x\n");
  EXPECT_EQ(hostsCheck().status, "risk");
  m.Write(R"(C:\Windows\System32\drivers\etc\hosts)", "#only\n");
  EXPECT_EQ(hostsCheck().value, "0 条自定义");
  // A FIFO in its place is unreadable, not a wait for a writer that never comes.
  std::string host = m.Host(R"(C:\Windows\System32\drivers\etc\hosts)");
  // mkfifo fails on a path that already exists, so the regular file has to go first.
  std::filesystem::remove(host);
  ASSERT_EQ(::mkfifo(host.c_str(), 0644), 0);
  EXPECT_EQ(hostsCheck().value, "读不到");
}

// Sparse files around the read cap: up to it the file is read, past it the verdict is a risk and
// never the "nothing found" of an unreadable file.
TEST_F(FirstAid, HostsPastTheReadCapIsARisk) {
  struct Case {
    off_t size;
    std::string status, value, detail;
  };
  const std::string tooBig = "hosts 文件超过 64 MB，太大读不了，可能被恶意填充";
  const std::string oneLine = "有 1 条自定义解析，例如 10.0.0.1 h；不是你加的就去系统修复页核对";
  const off_t cap = static_cast<off_t>(kHostsReadMax);
  // The cap is 64 << 20 = 67108864 bytes. A file of exactly that size is still read, and one byte
  // more is refused; the 8 GiB case shows the same verdict far beyond it.
  for (const Case& tc : std::vector<Case>{{cap - 1, "warn", "1 条", oneLine},
                                          {cap, "warn", "1 条", oneLine},
                                          {cap + 1, "risk", "过大", tooBig},
                                          {off_t{8} << 30, "risk", "过大", tooBig}}) {
    SCOPED_TRACE(tc.size);
    // The zero padding falls into a comment line, so only the first line counts.
    m.Write(R"(C:\Windows\System32\drivers\etc\hosts)", "10.0.0.1 h\n#");
    std::string host = m.Host(R"(C:\Windows\System32\drivers\etc\hosts)");
    // Growing a file with truncate fills it with zeros without writing them, which keeps even the
    // largest case cheap where sparse files are supported.
    ASSERT_EQ(::truncate(host.c_str(), tc.size), 0) << "cannot size the hosts file: " << std::strerror(errno);
    Check c = hostsCheck();
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.value, tc.value);
    EXPECT_EQ(c.detail, tc.detail);
    EXPECT_EQ(c.target, "repair");
  }
}

TEST_F(FirstAid, DumpsOfTheLastWeek) {
  auto now = std::chrono::system_clock::now();
  m.Write(R"(C:\Windows\Minidump\old.dmp)");
  // Eight days lies beyond the seven-day window even if a clock change shifts its edge by an hour.
  m.SetMtime(R"(C:\Windows\Minidump\old.dmp)", now - std::chrono::hours(24 * 8));
  EXPECT_EQ(dumpCheck().value, "近 7 天 0 个");
  // The upper-case extension must match too.
  m.Write(R"(C:\Windows\Minidump\NEW.DMP)");
  m.SetMtime(R"(C:\Windows\Minidump\NEW.DMP)", now - std::chrono::hours(24));
  // A directory named like a dump must not be counted, so the total below stays at one.
  m.Mkdir(R"(C:\Windows\Minidump\folder.dmp)");
  Check c = dumpCheck();
  EXPECT_EQ(c.status, "warn");
  EXPECT_EQ(c.value, "近 7 天 1 个");
  EXPECT_EQ(c.target, "logs");
}

TEST_F(FirstAid, RegistryChecksAndStartupTargets) {
  EXPECT_EQ(proxyCheck().detail, "读不到代理设置，按未开启处理");
  auto k = reg::CreateKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)", reg::AllAccess);
  ASSERT_TRUE(k);
  // ProxyServer is left unset on purpose, which brings the placeholder address into the detail.
  ASSERT_TRUE(k->first.SetDWordValue("ProxyEnable", 1));
  Check p = proxyCheck();
  EXPECT_EQ(p.status, "warn");
  EXPECT_EQ(p.detail, "代理：已开启，地址未填；如果没主动设置过，建议去设置页关掉");

  EXPECT_EQ(pendingRebootCheck().status, "ok");
  // Raised before the keys under HKLM are created, since on Windows writing there takes an
  // elevated process.
  m.SetElevated(true);
  auto sm = reg::CreateKey(reg::HKLM, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", reg::AllAccess);
  ASSERT_TRUE(sm);
  ASSERT_TRUE(sm->first.SetStringsValue("PendingFileRenameOperations", {R"(\??\C:\a)"}));
  EXPECT_EQ(pendingRebootCheck().detail, "有文件改名操作等待重启完成");

  auto run = reg::CreateKey(reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", reg::AllAccess);
  ASSERT_TRUE(run);
  m.Write(R"(C:\Apps\here.exe)");
  ASSERT_TRUE(run->first.SetStringValue("Here", R"(C:\Apps\here.exe)"));
  ASSERT_TRUE(run->first.SetStringValue("Gone1", R"(C:\Apps\gone1.exe)"));
  // Quoted and followed by an argument: the target has to be taken from between the quotes.
  ASSERT_TRUE(run->first.SetStringValue("Gone2", R"("C:\Apps\gone2.exe" -q)"));
  // Two of three targets are missing, one short of a risk; Gone3 then tips it.
  EXPECT_EQ(startupCheck().status, "warn");
  ASSERT_TRUE(run->first.SetStringValue("Gone3", R"(C:\Apps\gone3.exe)"));
  Check s = startupCheck();
  EXPECT_EQ(s.status, "risk");
  EXPECT_EQ(s.detail, "共 4 个自启，其中 3 个目标文件已不存在，可在权限雷达里清掉");
}

// The host's own places as the host profile shows them, here on a machine that says so.
TEST_F(FirstAid, HostsDumpsAndRestartFromTheHostsOwnPlaces) {
  testing::TempDir host("veltrane-host");
  // The loopback lines count as custom like any other, so this file gives 2, with the comment
  // skipped.
  std::ofstream(host.path() + "/hosts") << "127.0.0.1\tlocalhost\n# comment\n::1 localhost ip6-localhost\n";
  std::filesystem::create_directory(host.path() + "/crash");
  // Just written, so its modification time falls inside the week.
  std::ofstream(host.path() + "/crash/x.dmp") << "d";
  auto& p = m.mutableProfile();
  p.mounts.push_back({R"(C:\Windows\System32\drivers\etc\hosts)", host.path() + "/hosts", false, {}, true});
  p.mounts.push_back({R"(C:\Windows\Minidump)", host.path() + "/crash", false, {}, true});
  p.rebootFlag = host.path() + "/reboot-required";
  // Follows the profile edits, and the checks come after it.
  m.Apply();

  Check h = hostsCheck();
  EXPECT_EQ(h.value, "2 条");
  EXPECT_EQ(h.status, "warn");
  EXPECT_EQ(dumpCheck().value, "近 7 天 1 个");
  EXPECT_EQ(pendingRebootCheck().value, "无");
  // Creating the flag file alone must flip the answer. The detail expected below is the one for
  // the two servicing keys, not the one for pending renames.
  std::ofstream(host.path() + "/reboot-required") << "*** System restart required ***\n";
  Check r = pendingRebootCheck();
  EXPECT_EQ(r.value, "有");
  EXPECT_EQ(r.detail, "有更新或组件安装等待重启，重启后再做深度修复");
}

TEST_F(FirstAid, ScoreLevelsAndFirstLine) {
  // 100 - 20 - 2 * 6 = 68, and a single risk sets the level despite the two warnings.
  Report r = score({withStatus("risk"), withStatus("warn"), withStatus("warn"), withStatus("ok")});
  EXPECT_EQ(r.score, 68);
  EXPECT_EQ(r.level, "risk");
  // Six risks come to -20 before the floor.
  r = score(std::vector<Check>(6, withStatus("risk")));
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(score({withStatus("warn")}).level, "warn");
  EXPECT_EQ(score({withStatus("ok")}).level, "good");

  EXPECT_EQ(firstLine(std::string(200, 'a')), std::string(120, 'a') + "…");
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 120 of them end at byte 360. A cut by
  // bytes would fail here.
  for (int i = 0; i < 121; i++) wide += "错";
  EXPECT_EQ(firstLine(wide), wide.substr(0, 360) + "…");
  EXPECT_EQ(firstLine("  first\r\nsecond"), "first");
}

TEST_F(FirstAid, ScanOrderAndDnsThroughTheSetting) {
  netdiag::Settings s;
  // A name that resolves locally keeps the scan independent of outside DNS.
  s.backendHost = "localhost";
  netdiag::SetSettings(s);
  Report r = Scan();
  // Restored before the first assertion, because a failing ASSERT leaves the test at once.
  netdiag::SetSettings({});
  // Must be fatal: the lines below index into the list.
  ASSERT_EQ(r.checks.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& c : r.checks) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "services", "dns", "proxy", "hosts", "startup", "dump", "reboot"}));
  EXPECT_EQ(r.checks[2].status, "ok") << r.checks[2].detail;
  EXPECT_EQ(r.checks[2].fix, "dns");
  EXPECT_TRUE(r.checks[2].action.empty());

  // The .invalid domain is reserved and is not meant to resolve, which makes the failure
  // repeatable.
  s.backendHost = "no-such-host.invalid";
  netdiag::SetSettings(s);
  Check d = dnsCheck();
  netdiag::SetSettings({});
  EXPECT_EQ(d.status, "risk");
  EXPECT_EQ(d.value, "失败");
  EXPECT_EQ(d.detail.rfind("解析 no-such-host.invalid 失败，可能是 DNS 缓存/网卡配置问题：", 0), 0u) << d.detail;
  EXPECT_EQ(d.action + "/" + d.target + "/" + d.fix, "tool/netdiag/dns");
}

TEST_F(FirstAid, RescueGoesOnAfterAFailure) {
  // Answers the commands in place of real processes: the DNS flush fails with exit code 1 and the
  // others succeed with padded output.
  ex::Recorder rec([](const ex::Command& cmd) -> std::optional<ex::HookReply> {
    ex::HookReply r;
    if (cmd.args.back().find("flushdns") != std::string::npos) {
      r.out.out = "无法刷新\n";
      r.out.exitCode = 1;
    } else {
      r.out.out = "  done\n";
    }
    return r;
  });
  auto steps = Rescue();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].name, "刷新 DNS 缓存");
  EXPECT_FALSE(steps[0].ok);
  // The printed text comes first and the error below it, with the newline between them not
  // doubled.
  EXPECT_EQ(steps[0].output, "无法刷新\nexit status 1");
  for (size_t i = 1; i < 4; i++) {
    EXPECT_TRUE(steps[i].ok) << steps[i].name << ": " << steps[i].output;
    // The temp folder is emptied in-process, by the cleaner's own removal.
    EXPECT_EQ(steps[i].output, i == 1 ? "临时目录已清理" : "done");
  }
  EXPECT_EQ(steps[3].name, "清理缩略图缓存");
  EXPECT_EQ(rec.Commands().size(), 3u);
}

}  // namespace
}  // namespace veltrane::firstaid

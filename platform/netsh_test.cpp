// netsh's DNS commands served in-process: only the emulated adapter changes.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/exec.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::net {
namespace {

// The same GUID goes into the fake adapter and into the registry path that nameServer() opens, so
// both sides follow this one value.
constexpr const char* kGuid = "{0B000000-0000-0000-0000-000000000002}";

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Three outcomes stay distinct: "no key" when the interface key can't be opened, "?" when it has
// no NameServer value, and otherwise the value itself. An empty result therefore means a value
// that is present and empty.
std::string nameServer() {
  auto k = reg::OpenKey(reg::HKLM, std::string(R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\)") + kGuid,
                        reg::QueryValue);
  return k ? k->GetStringValue("NameServer").value_or("?") : "no key";
}

TEST(Netsh, DnsCommandsChangeOnlyTheEmulatedAdapter) {
  testing::FakeMachine m;
  m.mutableProfile().adapters = std::vector<Adapter>{{.guid = kGuid, .name = "以太网", .addresses = {"10.0.0.5"},
                                                      .gateway = "10.0.0.1", .dhcp = true, .dhcpDns = {"10.0.0.1"}, .staticDns = {}}};
  m.SetElevated(true);
  // Taken before the first command and compared after the last, so a command that touched the
  // host's real resolver file would show.
  std::string resolv = slurp("/etc/resolv.conf");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string nameServer;  // afterwards
  };
  std::vector<Case> cases = {
      {{"interface", "ip", "set", "dns", "以太网", "static", "1.1.1.1", "primary"}, 0, "", "1.1.1.1"},
      {{"interface", "ip", "add", "dns", "以太网", "8.8.8.8", "index=2"}, 0, "", "1.1.1.1,8.8.8.8"},
      {{"interface", "ip", "add", "dns", "name=以太网", "9.9.9.9", "index=1"}, 0, "", "9.9.9.9,1.1.1.1,8.8.8.8"},
      {{"interface", "ip", "add", "dns", "以太网", "8.8.8.8", "index=2"}, 1, "该对象已在列表中。\r\n\r\n", "9.9.9.9,1.1.1.1,8.8.8.8"},
      {{"interface", "ip", "set", "dns", "以太网", "static", "not-an-ip", "primary"}, 1,
       "指定的 DNS 服务器地址无效: not-an-ip\r\n\r\n", "9.9.9.9,1.1.1.1,8.8.8.8"},
      // A name the machine lacks, or one holding a tag of netsh's own, names no adapter.
      {{"interface", "ip", "set", "dns", "eth0", "dhcp"}, 1, "文件名、目录名或卷标语法不正确。\r\n\r\n", "9.9.9.9,1.1.1.1,8.8.8.8"},
      {{"interface", "ip", "set", "dns", "以太网 name=x", "dhcp"}, 1, "文件名、目录名或卷标语法不正确。\r\n\r\n", "9.9.9.9,1.1.1.1,8.8.8.8"},
      {{"interface", "ip", "set", "dns", "以太网", "dhcp"}, 0, "", ""},
      {{"interface", "ip", "delete", "dns", "以太网", "all"}, 1, "找不到下列命令: interface ip delete dns 以太网 all\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto out = exec::Run({.program = "netsh", .args = c.args, .combineOutput = true});
    // A command that netsh refuses is still a successful Run; the refusal shows only in exitCode
    // and the text.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->exitCode, c.code);
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(nameServer(), c.nameServer);
  }
  m.SetElevated(false);
  // This is the command that succeeded as the first case, so only the missing elevation can
  // explain the refusal. The dhcp case left the list empty, and it must still be empty afterwards.
  auto out = exec::Run({.program = "netsh.exe", .args = {"interface", "ip", "set", "dns", "以太网", "static", "1.1.1.1", "primary"},
                        .combineOutput = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 1);
  EXPECT_EQ(out->out, "请求的操作需要提升(作为管理员运行)。\r\n\r\n");
  EXPECT_EQ(nameServer(), "");
  EXPECT_EQ(slurp("/etc/resolv.conf"), resolv);
}

}  // namespace
}  // namespace veltrane::platform::net

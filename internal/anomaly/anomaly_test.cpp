/*
 * Checks parse on literal strings and Scan against a fake machine whose PowerShell replies come
 * from hooks. The parse cases cover noise around the JSON, key case, absent lists and the choice
 * between the run's error and a parse error. The Scan cases cover the command that is issued, the
 * time stamp and both ways of getting no output.
 */
#include "internal/anomaly/anomaly.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/time.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::anomaly {
namespace {

namespace ex = platform::exec;

TEST(AnomalyParse, KeysInAnyCaseAndMissingLists) {
  auto r = parse(R"(WARNING: x
{"STARTUP":[{"Name":"A","command":"\"C:\\a.exe\"","exists":false}],"Hosts":["1.2.3.4 x"],
 "system":{"caption":"Windows 11 Pro","uptimehours":3.5},"extra":1} trailing)",
                 std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->startup);
  EXPECT_EQ((*r->startup)[0].name, "A");
  EXPECT_FALSE((*r->startup)[0].exists);
  EXPECT_EQ(r->hosts, std::vector<std::string>{"1.2.3.4 x"});
  EXPECT_EQ(r->system.uptimeHours, 3.5);
  EXPECT_FALSE(r->services) << "a list the script did not produce stays null";
  // An absent list is written as null, not left out and not shown as an empty array.
  EXPECT_NE(json::Encode(*r).value().find("\"services\":null"), std::string::npos);
}

// The "} {" row has both braces, but the last "}" is at 0 and the first "{" at 2, so there is no
// span to decode.
TEST(AnomalyParse, Refusals) {
  struct Case {
    const char* out;
    std::optional<Error> err;
    std::string want;
  } cases[] = {
      {"", Error("exit status 1"), "exit status 1"},
      {"nothing here", std::nullopt, "采集结果不是合法 JSON"},
      {"} {", std::nullopt, "采集结果不是合法 JSON"},
      {R"({"startup":5})", std::nullopt, "json: cannot unmarshal number into Go struct field Report.startup of type []anomaly.Startup"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.out, c.err);
    ASSERT_FALSE(r) << c.out;
    // Only the first 20 bytes count: the last row checks no more than "json: cannot unmarsh",
    // while the shorter "exit status 1" must match whole.
    EXPECT_EQ(r.error().text().substr(0, 20), c.want.substr(0, 20)) << c.out << " → " << r.error().text();
  }
  // Output that parses wins over the run's error.
  EXPECT_TRUE(parse(R"({"hosts":[]})", Error("exit status 1")));
}

TEST(AnomalyScan, RunsOneHiddenScriptAndStampsTheTime) {
  testing::FakeMachine m;
  ex::Recorder rec([](const ex::Command&) -> std::optional<ex::HookReply> {
    return ex::HookReply{.out = {.exitCode = 0, .out = R"({"tasks":[{"taskName":"T","taskPath":"\\V\\","state":"Ready"}]})"}};
  });
  auto r = Scan();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->tasks);
  EXPECT_EQ((*r->tasks)[0].state, "Ready");
  EXPECT_EQ(r->scanTime.size(), 19u);
  // Comparing the year alone keeps the check independent of the second in which Scan ran.
  EXPECT_EQ(r->scanTime.substr(0, 4), Format(clock::Now().Local(), "2006"));
  ASSERT_EQ(rec.Commands().size(), 1u);
  EXPECT_TRUE(rec.Commands()[0].combineOutput);
  // The script is searched as plain text in the last argument, so passing it in another form would
  // fail here.
  EXPECT_NE(rec.Commands()[0].args.back().find("ConvertTo-Json -Compress -Depth 6"), std::string::npos);
}

TEST(AnomalyScan, WithoutPowerShellTheRunnersErrorComesBack) {
  testing::FakeMachine m;
  auto r = Scan();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("powershell"), std::string::npos) << r.error().text();
  {
    // This reply is a run that succeeds but prints nothing, so the message comes from runPS and
    // not from the runner.
    ex::ScopedHook hook([](const ex::Command&) -> std::optional<ex::HookReply> { return ex::HookReply{}; });
    r = Scan();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "PowerShell 无输出");
}

}  // namespace
}  // namespace veltrane::anomaly

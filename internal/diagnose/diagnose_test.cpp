/*
 * Checks the explanations and the check-up report against a fake machine and a loopback TLS server
 * that plays the model. Each test starts signed out; saving a token opens the model route, and
 * answer() sets what the server returns from then on. The tests compare the source field and the
 * text, and inspect the recorded requests to see what was sent, or that nothing was. Stalling
 * replies, paired with short limits, exercise the fall back to the rules.
 */
#include "internal/diagnose/diagnose.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "internal/secure/secure.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"

namespace veltrane::diagnose {
namespace {

using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;

// Wraps content as the chat reply the client reads:
// {"choices":[{"message":{"role":"assistant","content":...}}]}. The extra braces make choices an
// array holding one object.
std::string chatReply(std::string_view content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class DiagnoseTest : public ::testing::Test {
 protected:
  // The account client is pointed at the loopback server and told to accept its certificate. Both
  // settings outlive the fixture object, so the destructor clears them for the next test.
  DiagnoseTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(srv.CAFile());
    account::SetBaseURL(srv.URL());
  }
  void shortLimits() { limits_.Set(std::chrono::milliseconds(300), std::chrono::milliseconds(300)); }
  ~DiagnoseTest() override {
    http::SetTestCA("");
    account::SetBaseURL("");
  }
  // The reply stays in force for later requests until the next call. Leaving out stall switches
  // stalling off again, so a test need not undo it.
  void answer(int status, std::string body, bool stall = false) {
    std::lock_guard lk(mu);
    replyStatus = status;
    replyBody = std::move(body);
    stalls = stall;
  }

  // Guards the three reply fields below, which the test writes and the server's handler reads.
  std::mutex mu;
  int replyStatus = 200;
  std::string replyBody;
  bool stalls = false;
  testing::FakeMachine m;
  // Generous for answers that come (a TLS exchange under a sanitizer on a busy machine), short
  // only where a stall is the point.
  ScopedLimits limits_{std::chrono::seconds(10), std::chrono::seconds(10)};
  // Declared last, so it is destroyed before the mutex and reply fields that its handler uses
  // through this.
  LoopbackServer srv{[this](const Received&, Conn& c) {
                       std::unique_lock lk(mu);
                       if (stalls) {
                         // The lock is released before stalling; held through the stall, it would
                         // block the test's next answer() call.
                         lk.unlock();
                         c.Stall();
                         return;
                       }
                       c.Reply(replyStatus, replyBody, {{"Content-Type", "application/json"}});
                     },
                     /*tls=*/true};
};

TEST_F(DiagnoseTest, RuleBaseFindsNamesInAnyCaseWithOrWithoutExe) {
  struct Case {
    const char* name;
    const char* risk;
    const char* summaryStart;
  } cases[] = {
      {"System", "safe", "Windows 内核"},
      {"Registry", "safe", "Windows 注册表"},
      {"TODESK.EXE", "caution", "ToDesk 远程"},
      {" svchost ", "safe", "Windows 系统服务"},
      {"Node.exe", "caution", "Node.js"},
  };
  for (const auto& c : cases) {
    auto r = Explain(c.name, "", 1);
    EXPECT_EQ(r.source, "rule") << c.name;
    // The name comes back as the caller wrote it, spaces and case included; trimming and
    // lower-casing affect the lookup key alone.
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.risk, c.risk) << c.name;
    EXPECT_TRUE(r.summary.starts_with(c.summaryStart)) << c.name << " " << r.summary;
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST_F(DiagnoseTest, UnknownProcessSignedOutGetsTheGenericText) {
  auto r = Explain("foo.exe", R"(C:\t\foo.exe)", 12.34);
  EXPECT_EQ(r.summary, "foo.exe 不在本地知识库里，占用 12.3 MB。");
  EXPECT_TRUE(r.advice.ends_with("登录Lisvo账号后可获得更详细解释。"));
  EXPECT_EQ(r.risk, "unknown");
  EXPECT_EQ(r.source, "rule");
  EXPECT_EQ(srv.RequestCount(), 0u) << "nothing is sent without a login";
  // The missing token is reported before the messages are looked at, so an empty list does no harm
  // here.
  EXPECT_EQ(callModel({}, std::chrono::seconds(1)).error().text(), "未登录Lisvo账号");
}

TEST_F(DiagnoseTest, SignedInTheModelExplains) {
  ASSERT_TRUE(secure::SaveToken("tok"));
  struct Case {
    std::string content;
    // The second case pins down the fence rule: only an opening "```json" is removed, so a bare
    // "```" stays in front, the text does not decode as JSON, and it is shown raw with risk
    // "unknown".
    ExplainResult want;
  } cases[] = {
      {"```json\n{\"summary\":\"S\",\"advice\":\"A\",\"risk\":\"caution\"}\n```", {"foo.exe", "S", "A", "caution", "ai"}},
      {"```\n{\"summary\":\"S\"}\n```", {"foo.exe", "```\n{\"summary\":\"S\"}", "（模型原始输出）", "unknown", "ai"}},
      {"  plain words ", {"foo.exe", "plain words", "（模型原始输出）", "unknown", "ai"}},
  };
  for (const auto& c : cases) {
    answer(200, chatReply(c.content));
    auto r = Explain("foo.exe", R"(C:\t\foo.exe)", 12.34);
    EXPECT_EQ(json::Encode(r).value(), json::Encode(c.want).value()) << c.content;
  }
  auto sent = nlohmann::json::parse(srv.Requests().back().body);
  EXPECT_EQ(sent["model"], "qarvel-pro");
  EXPECT_EQ(sent["temperature"], 0.3);
  // The parsed JSON holds single backslashes; the doubled ones are C++ escapes. 12.34 is rounded
  // to 12.3 by the one-decimal format.
  EXPECT_EQ(sent["messages"][1]["content"], "进程名: foo.exe；路径: C:\\t\\foo.exe；内存占用: 12.3 MB");
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Bearer tok");

  // Shortened only now, since the cases above need real answers. An error status, an empty answer
  // and a stall must then all end in the generic text, although a token is stored.
  shortLimits();
  for (auto [status, body, stall] : {std::tuple{500, std::string("{}"), false}, std::tuple{200, chatReply(""), false},
                                     std::tuple{200, std::string(), true}}) {
    answer(status, body, stall);
    auto r = Explain("foo.exe", "", 1);
    EXPECT_EQ(r.source, "rule") << status << " " << stall;
    EXPECT_EQ(r.risk, "unknown");
  }
}

// conns is null and recentExe is absent, two ways for a list to be missing; both must be reported
// as 0. 5.25 is exact in binary, so one decimal gives the even neighbour, 5.2.
constexpr std::string_view kBody = R"({"startup":[{"name":"a","command":"\"C:\\gone.exe\"","exists":false},
  {"name":"b","command":"b.exe","exists":true}],"services":[{"displayName":"S1"},{"displayName":"S2"},{"displayName":"S3"}],
  "tasks":[],"hosts":[],"conns":null,"system":{"caption":"Microsoft Windows 11 专业版","build":"22631","uptimeHours":5.25}})";

TEST_F(DiagnoseTest, RuleReportByteForByte) {
  auto [report, source] = AnalyzeHealth(kBody);
  EXPECT_EQ(source, "rule");
  EXPECT_EQ(report,
            "【系统概况】Microsoft Windows 11 专业版，Build 22631，已开机 5.2 小时。\n"
            "【启动项】共 2 项，其中 1 项目标文件已不存在（建议清理这些孤儿启动项）。\n"
            "【非系统服务】3 个正在运行，建议逐个核对来源，非自己安装的可考虑停用。\n"
            "【计划任务】0 个自定义任务，留意路径含临时目录或来源不明的项。\n"
            "【hosts】0 条有效记录。\n"
            "【外联连接】0 条，陌生进程外联需要重点排查。\n"
            "【近期下载】0 个可执行文件，下载目录里的安装包用完建议删除。\n");
  // A body with a single list still decodes, and one hosts entry is enough to bring out the advice
  // that the full report above omits at 0.
  auto hosts = ruleReport(R"({"hosts":["1.2.3.4 a"]})");
  ASSERT_TRUE(hosts);
  EXPECT_NE(hosts->find("【hosts】1 条有效记录，非必要建议保持为空（被篡改会影响域名解析）。\n"), std::string::npos);

  auto bad = AnalyzeHealth("{\"startup\":");
  EXPECT_TRUE(bad.first.starts_with("体检数据解析失败：")) << bad.first;
  EXPECT_EQ(bad.second, "rule");
}

TEST_F(DiagnoseTest, SignedInTheModelWritesTheReportOrTheRulesStand) {
  ASSERT_TRUE(secure::SaveToken("tok"));
  answer(200, chatReply("整体良好"));
  auto [report, source] = AnalyzeHealth(R"({"b":1,"a":{"z":1,"y":2}})");
  EXPECT_EQ(report, "整体良好");
  EXPECT_EQ(source, "ai");
  auto sent = nlohmann::json::parse(srv.Requests().back().body);
  // The content is compared as text, so both the key order and the lack of spaces matter.
  EXPECT_EQ(sent["messages"][1]["content"], R"({"a":{"y":2,"z":1},"b":1})");

  answer(200, std::string(), /*stall=*/true);
  shortLimits();
  auto stalled = AnalyzeHealth(kBody);
  EXPECT_EQ(stalled.second, "rule") << "the limit gives the rule report, not a hang";
  EXPECT_TRUE(stalled.first.starts_with("【系统概况】"));
}

}  // namespace
}  // namespace veltrane::diagnose

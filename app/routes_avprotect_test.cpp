/*
 * Drives the protection, model-check and upload-switch routes through the route table, on a test
 * engine with a fake clock. Settings are checked in three places: the reply, the stored file and
 * the activity log, so that a refused or failed change can be shown to have left no trace. The
 * model is replaced by a canned chat for the item check and the second opinion, and by a local TLS
 * server for the plain check. Driver and upload state live outside the fixture, which therefore
 * resets them around each test.
 */
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/http.h"
#include "base/text.h"
#include "internal/account/account.h"
#include "internal/actlog/actlog.h"
#include "internal/av/test_engine.h"
#include "internal/avprotect/behavior.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/realtime.h"
#include "internal/avreview/chat.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "internal/ti/ti.h"
#include "testing/loopback.h"

namespace veltrane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Parsed;
using testutil::ThroughTable;

// The behaviour monitor on with its watchers off, so no watcher sleeps on the fake clock.
constexpr std::string_view kBehavior =
    R"({"enabled":true,"autoQuarantine":false,"procWatch":false,"fileWatch":false,"regWatch":false,"netWatch":false})";

class AvProtect : public av::FullEngineTest {
 protected:
  AvProtect() {
    clk_.SetAutoAdvance(true);
    // Reset on both sides of a test: here against what an earlier one left, and in the destructor
    // for the next one.
    ti::detail::Reset();
  }
  ~AvProtect() override {
    // Stopped first, while the engine that the base class provides still exists.
    av::protect::StopDriver();
    ti::detail::Reset();
  }
  // An internal channel that answers every chat with reply.
  void chatAnswers(std::string reply) {
    // emplace destroys the channel in place before it builds the new one, so a test can call this
    // again to change the answer. The reply is captured by copy and outlives the call.
    chat_.emplace([this, reply](const std::string&, const std::string& user, const std::string&) -> Result<std::string> {
      chats_.push_back(user);
      return reply;
    });
  }
  // The user part of each chat, in order. It is not emptied when the answer changes.
  std::vector<std::string> chats_;
  std::optional<av::review::ScopedChat> chat_;  // after chats_, which it writes
};

TEST_F(AvProtect, BadBodiesChangeNothing) {
  // Written straight to the file, so the settings say enabled while no monitor has been started.
  m_.Write(av::protect::behaviorFile(), kBehavior);
  // Protection on, so a body that says nothing could only show itself by switching it off.
  ASSERT_EQ(ThroughTable("POST", "/api/av/realtime", R"({"on":true})").status, 200);
  // Kept to compare the file byte for byte after the refusals.
  const std::string realtime = read(av::protect::realtimeFile());
  av::protect::StopDriver();  // the switch started the port loop; a refused driver action must not
  // The loop may end a little after StopDriver returns. Unless it is seen to be down here, the
  // later DriverRunning check could not tell an old loop from one started by a refused action.
  ASSERT_TRUE(av::engine::eventually([] { return !av::protect::DriverRunning(); }));
  // The bodies cover a missing field, null, a wrong type, a wrong top-level type and broken JSON.
  // In the behaviour patch with "net":"off", autoQuarantine is valid on its own, yet the whole
  // patch must be refused.
  testutil::ExpectReplies({
      {"POST", "/api/av/realtime", "{}", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/realtime", R"({"on":"yes"})", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/realtime", R"({"on":null})", 400, R"({"error":"bad json"})"},
      {"DELETE", "/api/av/driver", "", 405, R"({"error":"GET/POST only"})"},
      {"POST", "/api/av/driver", R"({"action":"Connect"})", 400, R"({"error":"action 只能是 connect / disconnect"})"},
      {"POST", "/api/av/driver", "not json", 400, R"({"error":"action 只能是 connect / disconnect"})"},
      {"PUT", "/api/av/behavior", "", 405, R"({"error":"GET/POST only"})"},
      {"POST", "/api/av/behavior", "{", 400, R"({"error":"请求体不是合法 JSON"})"},
      {"POST", "/api/av/behavior", R"({"autoQuarantine":true,"net":"off"})", 400, R"({"error":"请求体不是合法 JSON"})"},
      {"POST", "/api/av/behavior", "[true]", 400, R"({"error":"请求体不是合法 JSON"})"},
      {"GET", "/api/av/behavior/clear", "", 405, R"({"error":"POST only"})"},
      {"GET", "/api/av/triage", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/av/triage", R"({"size":"big"})", 400, R"({"error":"请求体不是合法 JSON"})"},
      {"POST", "/api/av/triage", R"({"path":"","sha256":""})", 400, R"({"error":"缺少文件路径或哈希"})"},
      {"GET", "/api/av/llm/test", "", 405, R"({"error":"POST only"})"},
      {"DELETE", "/api/av/ti", "", 405, R"({"error":"GET/POST only"})"},
      {"POST", "/api/av/ti", "{", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/ti", R"({"enabled":null})", 400, R"({"error":"缺少 enabled 字段"})"},
      {"POST", "/api/av/ti", "{}", 400, R"({"error":"缺少 enabled 字段"})"},
  });
  EXPECT_TRUE(av::protect::RealtimeOn());
  EXPECT_EQ(read(av::protect::realtimeFile()), realtime);
  EXPECT_FALSE(av::protect::DriverRunning());
  EXPECT_EQ(read(av::protect::behaviorFile()), kBehavior);
  EXPECT_FALSE(av::protect::BehaviorSnapshot().running) << "a refused patch restarted the monitor";
  // No settings file existed before, so its absence proves that no refused request stored
  // anything.
  EXPECT_FALSE(platform::fs::Exists(paths::Join("ti_settings.json")));
  // Also shows that the accepted real-time switch at the start writes no activity line.
  EXPECT_THAT(testutil::ActivityLines(), IsEmpty());
}

TEST_F(AvProtect, SwitchesReadAndWrite) {
  // PUT is answered like a read and shows the initial state.
  EXPECT_EQ(ThroughTable("PUT", "/api/av/realtime").body, "{\"realtime\":false}\n");
  Reply on = ThroughTable("POST", "/api/av/realtime", R"({"on":true})");
  EXPECT_EQ(on.body, "{\"realtime\":true}\n");
  EXPECT_EQ(read(av::protect::realtimeFile()), R"({"on":true})");
  EXPECT_EQ(ThroughTable("GET", "/api/av/realtime").body, "{\"realtime\":true}\n");
  EXPECT_EQ(ThroughTable("POST", "/api/av/realtime", R"({"on":false})").body, "{\"realtime\":false}\n");

  m_.Write(av::protect::behaviorFile(), kBehavior);
  // Only autoQuarantine has a value. enabled stays true from the file, and "proc":null leaves that
  // watcher off.
  Reply b = ThroughTable("POST", "/api/av/behavior", R"({"autoQuarantine":true,"proc":null})");
  ASSERT_EQ(b.status, 200) << b.body;
  auto st = Parsed(b);
  EXPECT_TRUE(st["enabled"]);
  EXPECT_TRUE(st["running"]) << "a stored patch restarts the monitor with it";
  EXPECT_TRUE(st["autoQuarantine"]);
  EXPECT_FALSE(st["procWatch"]);
  // Loaded again, so that the stored settings are checked and not just the reply.
  av::protect::BehaviorConfig stored = av::protect::LoadBehaviorConfig();
  EXPECT_TRUE(stored.enabled && stored.autoQuarantine);
  EXPECT_FALSE(stored.procWatch || stored.fileWatch || stored.regWatch || stored.netWatch);
  EXPECT_EQ(ThroughTable("POST", "/api/av/behavior/clear").status, 200);

  Reply t = ThroughTable("POST", "/api/av/ti", R"({"enabled":false})");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_FALSE(Parsed(t)["localEnabled"]);
  EXPECT_EQ(read(paths::Join("ti_settings.json")), R"({"enabled":false})");
  EXPECT_TRUE(Parsed(ThroughTable("POST", "/api/av/ti", R"({"enabled":true})"))["localEnabled"]);
  // Newest first. The real-time switches and the clearing of events add no line.
  EXPECT_THAT(testutil::ActivityLines(), ElementsAre("设置|开启云端情报上报", "设置|关闭云端情报上报", "杀毒|行为监控：true，自动隔离：true"));
}

TEST_F(AvProtect, SettingsThatCannotBeStoredAreReported) {
  m_.Write(av::protect::behaviorFile(), kBehavior);
  m_.Write(paths::Join("ti_settings.json"), R"({"enabled":true})");
  // With both files reported as in use, neither setting can be stored.
  platform::fs::FaultScope faults(av::protect::behaviorFile(), platform::fs::Fault::kInUse);
  faults.Add(paths::Join("ti_settings.json"), platform::fs::Fault::kInUse);
  // Each body asks for the opposite of what is stored, so a write that slipped through would be
  // visible.
  for (const auto& [path, body] : {std::pair{"/api/av/behavior", R"({"autoQuarantine":true})"},
                                   std::pair{"/api/av/ti", R"({"enabled":false})"}}) {
    Reply w = ThroughTable("POST", path, body);
    EXPECT_EQ(w.status, 500) << path << ": " << w.body;
    EXPECT_TRUE(Parsed(w).contains("error")) << w.body;
  }
  // Lifted before the files are read back, so the reads below do not meet the fault themselves.
  faults.Clear();
  EXPECT_EQ(read(av::protect::behaviorFile()), kBehavior);
  // The refused value must not show in the configuration the monitor reports either, beside the
  // unchanged file.
  EXPECT_FALSE(av::protect::behaviorConfig().autoQuarantine);
  EXPECT_EQ(read(paths::Join("ti_settings.json")), R"({"enabled":true})");
  EXPECT_THAT(testutil::ActivityLines(), IsEmpty());
}

TEST_F(AvProtect, TheDriverChannelRetriesOnItsOwn) {
  Reply w = ThroughTable("POST", "/api/av/driver", R"({"action":"connect"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The request succeeds although there is no connection yet: 200 means that the attempts have
  // begun.
  EXPECT_FALSE(Parsed(w)["connected"]);
  // The failure is recorded by the background loop, so it is polled for instead of being expected
  // in the first reply.
  EXPECT_TRUE(av::engine::eventually([] { return av::protect::DriverStatus().lastError == "fltlib.dll 加载失败"; }));
  EXPECT_EQ(ThroughTable("POST", "/api/av/driver", R"({"action":"disconnect"})").status, 200);
  EXPECT_EQ(Parsed(ThroughTable("GET", "/api/av/driver"))["note"], "驱动尚未安装，当前由用户态引擎兜底");
}

TEST_F(AvProtect, ModelChecks) {
  // The canned answer covers two of the three samples, in another order than they are asked, and
  // leaves out Win.Trojan.Emotet-9945.
  chatAnswers(R"({"items":[{"name":"Adware.BrowseFox","keep":false,"label":""},)"
              R"({"name":"Eicar-Test-Signature","keep":true,"label":"测试"}]})");
  // An empty body is a valid request here and tests the built-in samples.
  Reply w = ThroughTable("POST", "/api/av/llm/test", "");
  ASSERT_EQ(w.status, 200) << w.body;
  // The name the model skipped is kept and carries a note, so a gap in the answer never drops a
  // signature. It counts too, which gives 3, and the items are sorted by name.
  EXPECT_EQ(w.body,
            R"({"items":{"Adware.BrowseFox":{"keep":false,"label":""},"Eicar-Test-Signature":{"keep":true,"label":"测试"},)"
            R"("Win.Trojan.Emotet-9945":{"keep":true,"label":"","note":"模型没覆盖，按保守策略保留"}},"count":3})"
            "\n");
  // All three names go out in a single chat, one per line, in the order of the sample list.
  ASSERT_EQ(chats_.size(), 1u);
  EXPECT_EQ(chats_[0], "Eicar-Test-Signature\nWin.Trojan.Emotet-9945\nAdware.BrowseFox");

  chatAnswers(R"({"verdict":"suspicious","confidence":"medium","family":"","reason":"<b>x</b>"})");
  // A path without a hash is enough; only a request lacking both is refused.
  Reply t = ThroughTable("POST", "/api/av/triage", R"({"path":"C:\\s\\a.exe","name":"Heur.A","size":3})");
  ASSERT_EQ(t.status, 200) << t.body;
  auto r = Parsed(t);
  // A verdict of "suspicious" leads to the advice "review".
  EXPECT_EQ(r["advise"], "review");
  // Markup in the model's text comes back unchanged in the JSON value.
  EXPECT_EQ(r["reason"], "<b>x</b>");
  EXPECT_FALSE(r["cached"]);
  // Only the second opinion is logged; the model test before it leaves no line.
  EXPECT_THAT(testutil::ActivityLines(), ElementsAre("杀毒|大模型二审：Heur.A -> suspicious"));
}

TEST_F(AvProtect, ThePlainCheckAsksTheAccountChannel) {
  // Has to run before a token is saved, because it checks the answer without a login.
  Reply none = ThroughTable("POST", "/api/av/llm/test", R"({"mode":"plain"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"未登录\"}\n");

  testing::LoopbackServer backend(
      [](const testing::Received&, testing::Conn& c) {
        // The content has a space at each end, to show that the reply is trimmed.
        c.Reply(200, R"({"choices":[{"message":{"content":" {\"items\":[]} "}}]})",
                {{"Content-Type", "application/json"}});
      },
      /*tls=*/true);
  // The server presents a certificate of its own test CA, which the client has to accept before
  // the request is made.
  http::SetTestCA(backend.CAFile());
  account::SetBaseURL(backend.URL());
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  Reply w = ThroughTable("POST", "/api/av/llm/test", R"({"mode":"plain","names":["ignored"]})");
  // Undone before the checks: a failing ASSERT leaves the test at once and would skip a later
  // reset, so the following tests would inherit this address and CA.
  account::SetBaseURL("");
  http::SetTestCA("");
  EXPECT_EQ(w.status, 200) << w.body;
  // The model's JSON arrives as a plain string, with its quotes escaped, and is not parsed into
  // items.
  EXPECT_EQ(w.body, R"({"plain":"{\"items\":[]}"})"
                    "\n");
  ASSERT_EQ(backend.RequestCount(), 1u);
  auto sent = nlohmann::json::parse(backend.Requests()[0].body);
  EXPECT_EQ(sent["model"], "qarvel-pro");
  // The user message holds the built-in samples, which shows that "ignored" from the body was not
  // sent.
  EXPECT_EQ(sent["messages"], nlohmann::json::parse(R"([{"role":"system","content":"你是杀毒引擎的特征库审核员，只输出 JSON。"},)"
                                                    R"({"role":"user","content":"Eicar-Test-Signature\nWin.Trojan.Emotet-9945\nAdware.BrowseFox"}])"));
  EXPECT_THAT(testutil::ActivityLines(), IsEmpty());
}

}  // namespace
}  // namespace veltrane::app

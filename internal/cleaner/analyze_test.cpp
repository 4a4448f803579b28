#include "internal/cleaner/analyze.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "internal/cleaner/analyze_internal.h"
#include "internal/cleaner/cleaner_fixture_test.h"
#include "internal/cleaner/hooks.h"
#include "testing/wait.h"

namespace veltrane::cleaner {
namespace {

using Strings = std::vector<std::string>;

class AnalyzeTest : public CleanerTest {
 protected:
  void SetUp() override {
    CleanerTest::SetUp();
    useClock_.emplace(fc);
    // Lets the pause between two attempts pass by itself; no other thread is there to advance the
    // clock.
    fc.SetAutoAdvance(true);
    log::CaptureForTest(&logged);
  }
  void TearDown() override {
    // The hooks can hold references to locals of the finished test body, so they are removed
    // before the rest is torn down.
    chat_.reset();
    ready_.reset();
    log::CaptureForTest(nullptr);
    CleanerTest::TearDown();
  }
  // Both hooks are needed: Analyze picks the model only when a chat function exists and the ready
  // check says yes.
  void loggedIn(ChatFunc hook) {
    chat_.emplace(std::move(hook));
    ready_.emplace([] { return true; });
  }
  // Makes folders Cache01, Cache02 and so on, outside the catalogue, which show up as disc-1
  // onwards.
  void discovered(int n) {
    for (int i = 1; i <= n; ++i) writeSized(fmt::format(R"({}\Cache{:02}\blob)", kLocal, i), 2 * kMiB);
  }
  // Flattens events to short words. Phases keep their stage, and mode and done keep their mode, so
  // one comparison covers the whole order.
  static Strings types(const std::vector<json::Value>& evs) {
    Strings out;
    for (const auto& e : evs) {
      std::string t = e["type"];
      if (t == "phase") t += " " + e["stage"].get<std::string>();
      if (t == "mode" || t == "done") t += " " + e["mode"].get<std::string>();
      out.push_back(t);
    }
    return out;
  }
  static Candidate localCandidate() {
    Candidate c;
    c.id = "disc-1";
    c.name = "SomeCache";
    c.source = "discovered";
    return c;
  }
  std::vector<json::Value> run() {
    std::vector<json::Value> evs;
    Analyze([&](const json::Value& e) { evs.push_back(e); });
    return evs;
  }
  std::vector<json::Value> subscribe() {
    std::vector<json::Value> evs;
    SubscribeAnalyze([&](const json::Value& e) { evs.push_back(e); });
    return evs;
  }

  clock::FakeClock fc{Time::FromUnix(1700000000)};
  std::optional<clock::ScopedClock> useClock_;
  std::optional<ScopedChatHook> chat_;
  std::optional<ScopedChatReadyHook> ready_;
  std::string logged;
};

TEST_F(AnalyzeTest, LoggedOutJudgesLocallyInPhaseOrder) {
  writeSized(kLocal + R"(\Temp\a.bin)", 2 * kMiB);
  writeSized(R"(C:\Windows\Prefetch\A.pf)", 2 * kMiB);
  discovered(1);
  auto evs = run();
  Strings t = types(evs);
  // Positions used below: 5 is the discovered folder, 6 the ai phase, 7 to 9 the verdicts. The two
  // catalogue enum events may finish in either order, which this list cannot tell apart.
  Strings want = {"mode local", "phase enum",  "enum", "enum", "phase discover", "enum", "phase ai",
                  "ai",         "ai",          "ai",   "phase guard",          "done local"};
  EXPECT_EQ(t, want);
  EXPECT_EQ(evs[6]["message"], "本地规则研判中…");
  EXPECT_EQ(evs[5]["id"], "disc-1");
  EXPECT_EQ(evs[5]["source"], "discovered");
  const json::Value& entries = evs.back()["entries"];
  ASSERT_EQ(entries.size(), 3u);
  // Catalogue order first (user temp precedes prefetch), then the discovered folder.
  EXPECT_EQ(entries[1]["id"], "cand-12");
  EXPECT_EQ(entries[1]["verdict"], "caution");
  EXPECT_EQ(entries[1]["default"], false);
  EXPECT_EQ(entries[0]["verdict"], "safe");
  EXPECT_EQ(entries[0]["default"], true);
  EXPECT_EQ(entries[2]["group"], "app");
  EXPECT_EQ(entries[2]["groupLabel"], "应用缓存");
  EXPECT_FALSE(entries[2].contains("key"));
  EXPECT_EQ(entries[2]["reason"], "本地规则识别的可疑缓存目录，请确认后再清理");
  // All three verdicts, the discovered folder's too, are marked as local.
  for (size_t i = 7; i < 10; ++i) EXPECT_EQ(evs[i]["mode"], "local");
}

TEST_F(AnalyzeTest, NoCandidatesStillRunsEveryPhase) {
  EXPECT_EQ(types(run()), (Strings{"mode local", "phase enum", "phase discover", "phase ai", "phase guard",
                                   "done local"}));
}

TEST_F(AnalyzeTest, ModelSafeOnCautionItemIsClampedInTheEntryOnly) {
  writeSized(R"(C:\Windows\Prefetch\A.pf)", 2 * kMiB);
  std::string user;
  loggedIn([&](const std::string& sys, const std::string& u, const std::string& model, int) -> Result<std::string> {
    EXPECT_EQ(sys, judgeSystemPrompt);
    EXPECT_EQ(model, "");
    user = u;
    // The fences and the capitalised field names are deliberate: both must be accepted in a
    // model's reply.
    return "```json\n[{\"ID\":\"cand-12\",\"Verdict\":\"safe\"}]```";
  });
  auto evs = run();
  EXPECT_EQ(types(evs), (Strings{"mode ai", "phase enum", "enum", "phase discover", "phase ai", "ai",
                                 "phase guard", "done ai"}));
  EXPECT_EQ(evs[4]["message"], "AI 正在研判…");
  auto v = json::Parse(user);
  ASSERT_TRUE(v && v->is_array() && v->size() == 1) << user;
  EXPECT_EQ(Strings({(*v)[0].begin().key()}), Strings{"id"});
  EXPECT_EQ((*v)[0]["id"], "cand-12");
  // Ten characters: the date without a time of day.
  EXPECT_EQ((*v)[0]["mtime"].get<std::string>().size(), 10u);
  const std::string safeReason = "可再生的缓存或临时文件，关闭相关程序后可安全清理。";
  // The streamed event still shows the model's own "safe". The entry below is lowered to caution
  // and loses its preselection, but keeps the reason text written for "safe".
  EXPECT_EQ(evs[5]["verdict"], "safe");
  EXPECT_EQ(evs[5]["reason"], safeReason);
  EXPECT_EQ(evs[5]["mode"], "ai");
  const json::Value& e = evs.back()["entries"][0];
  EXPECT_EQ(e["verdict"], "caution");
  EXPECT_EQ(e["default"], false);
  EXPECT_EQ(e["reason"], safeReason);
  EXPECT_EQ(e["mode"], "ai");
}

TEST_F(AnalyzeTest, AttemptLimitsFollowTheSharedBudget) {
  std::vector<int> limits;
  loggedIn([&](const std::string&, const std::string&, const std::string&, int sec) -> Result<std::string> {
    limits.push_back(sec);
    // Each request uses its full 30 s. From 43.4 s that leaves 13.4 s, and the 0.8 s pause brings
    // it to 12.6 s.
    fc.Advance(std::chrono::seconds(30));
    return Fail("i/o timeout");
  });
  std::vector<Candidate> batch = {localCandidate()};
  auto got = judgeBatchRetry(batch, fc.Now().Add(std::chrono::milliseconds(43400)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "i/o timeout");
  EXPECT_EQ(limits, (std::vector<int>{30, 13}));  // 12.6 s left for the second attempt
  EXPECT_NE(logged.find("[clean-ai] batch size=1 attempt=1/2 failed: i/o timeout"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[clean-ai] batch size=1 attempt=2/2 failed: i/o timeout"), std::string::npos);

  limits.clear();
  // 2.9 s is under the 3 s minimum, so no request goes out and the error is the budget's own.
  got = judgeBatchRetry(batch, fc.Now().Add(std::chrono::milliseconds(2900)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "AI 研判总预算用尽");
  EXPECT_TRUE(limits.empty());
}

TEST_F(AnalyzeTest, SpentBudgetJudgesEachLaterBatchLocallyUnderItsOwnError) {
  // 21 candidates make batches of 10, 10 and 1.
  discovered(21);
  int calls = 0;
  loggedIn([&](const std::string&, const std::string& user, const std::string&, int sec) -> Result<std::string> {
    // The first batch is answered without using any time, in a phrase that the word rules turn
    // into "safe".
    if (++calls == 1) {
      auto in = json::Parse(user);
      json::Value out = json::Value::array();
      for (const auto& c : *in) out.push_back({{"id", c["id"]}, {"verdict", "可以安全删除"}});
      return out.dump();
    }
    // Twice the 30 s limit: the first failure leaves 60 s of the 120, the pause 59.2 s, and the
    // second failure overruns the rest.
    fc.Advance(std::chrono::seconds(sec * 2));
    return Fail("i/o timeout");
  });
  auto evs = run();
  int errors = 0, ai = 0, local = 0;
  for (const auto& e : evs) {
    if (e["type"] == "error") {
      ++errors;
      EXPECT_EQ(e["recoverable"], true);
      EXPECT_EQ(e["message"], "AI 研判响应较慢，这一批已按本地规则判断");
    }
    if (e["type"] == "ai") ++(e["mode"] == "ai" ? ai : local);
  }
  // One error for the batch that failed twice and one for the batch that found no budget left.
  // Their 10 and 1 candidates make up the 11 local verdicts.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(ai, 10);
  EXPECT_EQ(local, 11);
  EXPECT_EQ(calls, 3);  // the third batch starts with no budget and asks nothing
  EXPECT_EQ(evs.back()["mode"], "mixed");
  EXPECT_EQ(evs.back()["entries"][0]["verdict"], "safe");
}

TEST_F(AnalyzeTest, ReplyParsingAndWordRules) {
  // Prose before the fence means the opening fence is not stripped as such; the cut at the
  // brackets removes it. The extra field "x" is ignored.
  auto ok = parseVerdicts("好的，结果如下：\n```json\n[{\"id\":\"a\",\"verdict\":\"keep\",\"x\":1}]\n```");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].verdict, "keep");
  EXPECT_FALSE(parseVerdicts("no array here"));
  // An opening bracket without a closing one: nothing is cut out and the parser rejects the rest.
  EXPECT_FALSE(parseVerdicts("[{\"id\":"));
  // The mixed phrases pin the order of the word rules: the third holds both "安全" and "不建议" and
  // must be keep, the fourth must be protect despite "安全".
  struct Case {
    std::string word, want;
  } cases[] = {{" SAFE ", "safe"},          {"可以安全删除", "safe"},       {"不建议删除，安全起见保留", "keep"},
               {"安全但禁止", "protect"},    {"请谨慎", "caution"},          {"whatever", "keep"}};
  for (const Case& c : cases) EXPECT_EQ(normVerdict(c.word), c.want) << c.word;
}

TEST_F(AnalyzeTest, SharedRunReplaysToLateSubscribersFor60Seconds) {
  discovered(1);
  std::latch entered(1);
  std::promise<void> release;
  // A shared future stays ready once released, so the later runs in this test pass the hook
  // without blocking.
  auto released = release.get_future().share();
  loggedIn([&](const std::string&, const std::string&, const std::string&, int) -> Result<std::string> {
    entered.count_down();
    released.wait();
    return "[{\"id\":\"disc-1\",\"verdict\":\"keep\"}]";
  });
  std::vector<json::Value> first, second;
  std::jthread a([&] { first = subscribe(); });
  // Once the hook has been entered the first run is certainly in progress, so the second
  // subscriber cannot start one of its own.
  entered.wait();
  std::jthread b([&] { second = subscribe(); });
  // Without this wait the run could end before the second subscriber arrives, which would then be
  // served from the cache and leave the waiting path untested. The outcome is checked after the
  // release, so that a failure does not leave the hook blocked.
  bool waiting = testing::WaitUntil([] { return streamWaitersForTest() == 1; }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(1));
  EXPECT_TRUE(second.empty());
  release.set_value();
  EXPECT_TRUE(waiting) << "the late subscriber never waited on the shared run";
  a.join();
  b.join();
  EXPECT_EQ(types(first).front(), "mode ai");
  // A replay has no phase events: just mode, one enum and ai pair, and done.
  EXPECT_EQ(types(second), (Strings{"mode ai", "enum", "ai", "done ai"}));
  EXPECT_EQ(second[1]["name"], "Cache01");
  EXPECT_EQ(second[2]["verdict"], "keep");
  EXPECT_EQ(second.back()["entries"], first.back()["entries"]);

  // 59 s after the run the cache still answers, with the four events of a replay. Two more seconds
  // pass the limit, and the second event is then the phase of a fresh run.
  fc.Advance(std::chrono::seconds(59));
  EXPECT_EQ(types(subscribe()).size(), 4u);
  fc.Advance(std::chrono::seconds(2));
  EXPECT_EQ(types(subscribe())[1], "phase enum");

  // The run just above refilled the cache, so a fresh analysis here can only come from the drop
  // and not from age.
  invalidate();  // a clean run drops the result: the next subscriber measures again
  EXPECT_EQ(types(subscribe())[1], "phase enum");
}

}  // namespace
}  // namespace veltrane::cleaner

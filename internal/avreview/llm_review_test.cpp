/*
 * Drives the name review from settings to verdicts and pins its limits, error texts and call
 * counts. Most tests answer through FakeChat, plugged in as the chat hook, while the LLMProvider
 * tests send real HTTP to a loopback server; both build normal replies with answerFor, so expected
 * verdicts follow from the name prefix alone. Names are cut into chunks, each chunk is one chat
 * call, and a failed chunk is retried, halved or given up according to its error class. The hook,
 * stop flag, progress callback, feed and provider origin outlive a test object, so the fixture's
 * destructor puts them back.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "internal/account/account.h"
#include "internal/avengine/test_engine.h"
#include "internal/avreview/chat.h"
#include "internal/avreview/llm.h"
#include "testing/loopback.h"

namespace veltrane::av::review {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;
using namespace std::chrono_literals;

// Numbers run from 0, so a chunk's first name tells which chunk it is: with 15 to a batch the
// third starts at N30. The default prefix yields names that answerFor drops; pass another prefix
// where a test needs kept, labelled entries.
std::vector<std::string> nameList(int n, std::string_view prefix = "Adware.N") {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// The agreed answer for a name list: Adware dropped, everything else kept with a label.
std::string answerFor(const std::vector<std::string>& names) {
  json::Value items = json::Value::array();
  for (const auto& n : names) {
    bool adware = text::HasPrefix(n, "Adware");
    // The blanks around the label are deliberate input: tests expect "家族", which holds only if the
    // parser trims labels.
    items.push_back({{"name", n}, {"keep", !adware}, {"label", adware ? "" : " 家族 "}});
  }
  return json::Marshal(json::Value{{"items", items}}).value();
}

// A stand-in for the account's chat call: answers through `answer` and counts calls.
struct FakeChat {
  // Runs on the caller's thread without `mu` held, so a replacement that touches shared data needs
  // its own lock.
  std::function<Result<std::string>(const std::vector<std::string>& names)> answer = [](const auto& names) {
    return Result<std::string>(answerFor(names));
  };
  std::mutex mu;
  // One name list per call, in order of arrival. Chunks may run at the same time, so that order
  // need not be the order of the chunks.
  std::vector<std::vector<std::string>> calls;
  std::string lastSystem, lastModel;
  // Declared last so that it is destroyed first: the plugged function uses the mutex, the call
  // list and `answer` above it.
  std::optional<ScopedChat> plugged;

  // Plugs this stand-in in, until unplug() or the end of the object.
  void install() {
    // Captures `this`, so the object must stay at its address while it is plugged in.
    ChatFunc fn = [this](const std::string& system, const std::string& user, const std::string& model) {
      auto names = text::Split(user, "\n");
      {
        std::lock_guard lk(mu);
        calls.push_back(names);
        lastSystem = system;
        lastModel = model;
      }
      // Called after the lock is released. Holding `mu` here would let one call through at a time,
      // and the test of three chunks in flight could not get its second call started.
      return answer(names);
    };
    // emplace destroys a ScopedChat that is still there before it builds the new one, so install()
    // may be called again without unplug().
    plugged.emplace(std::move(fn));
  }
  void unplug() { plugged.reset(); }
  std::vector<size_t> sizes() {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    for (const auto& c : calls) out.push_back(c.size());
    // Largest first, which makes the result independent of the order in which parallel chunks
    // arrived.
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  }
};

class LLMReview : public engine::EngineTest {
 protected:
  LLMReview() {
    // A direct call that a test did not mean stays on this machine.
    cfg_.endpoint = "http://127.0.0.1:" + std::to_string(veltrane::testing::ClosedPort()) + "/v1";
    chat_.install();
  }
  // Runs after each test body, also when an ASSERT left it early. Progress callbacks capture
  // locals of the test, so the callback has to be dropped here; a stop flag left set would make
  // the next review send nothing.
  ~LLMReview() override {
    chat_.unplug();
    SetReviewStop(false);
    SetReviewProgress(nullptr);
    resetReviewFeedForTest();
    SetLLMProviderOrigin("https://ark.cn-beijing.volces.com");
  }
  void writeLLM(std::string_view body) { m_.Write(R"(C:\eng\llm.json)", body); }

  LLMConfig cfg_;
  FakeChat chat_;
};

TEST_F(LLMReview, SettingsComeFromTheFileOverTheDefaults) {
  // No llm.json has been written yet, so these are the bare defaults.
  LLMConfig d = LoadLLM();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.channel, "internal");
  EXPECT_EQ(d.endpoint, "https://ark.cn-beijing.volces.com/api/v3/chat/completions");
  EXPECT_EQ(d.batch, 15);
  EXPECT_EQ(d.maxNames, 200);
  SetLLMProviderOrigin("http://127.0.0.1:9");
  // The default endpoint is put together at load time from the current origin and a fixed path, so
  // changing the origin affects the next LoadLLM().
  EXPECT_EQ(LoadLLM().endpoint, "http://127.0.0.1:9/api/v3/chat/completions");

  // A batch outside the accepted range falls back to 15 instead of being clamped: 0 and 61 both
  // give 15, while 60 stays. maxNames keeps -1 as written, an empty channel reads as "internal",
  // and the key "Channel" matches in spite of its capital.
  struct {
    const char* body;
    int64_t batch;
    std::string channel, model;
    int64_t maxNames;
  } cases[] = {
      {R"({"batch":0})", 15, "internal", "", 200},
      {R"({"batch":61})", 15, "internal", "", 200},
      {R"({"batch":60,"maxNames":-1})", 60, "internal", "", -1},
      {R"({"channel":"","model":"m"})", 15, "internal", "m", 200},
      {R"({"Channel":"ark","model":"m","batch":"x"})", 15, "ark", "m", 200},  // a mismatch keeps the rest
      {R"({"model":"m",)", 15, "internal", "", 200},                          // a syntax error fills nothing
  };
  for (const auto& c : cases) {
    writeLLM(c.body);
    LLMConfig got = LoadLLM();
    EXPECT_EQ(got.batch, c.batch) << c.body;
    EXPECT_EQ(got.channel, c.channel) << c.body;
    EXPECT_EQ(got.model, c.model) << c.body;
    EXPECT_EQ(got.maxNames, c.maxNames) << c.body;
  }
  // The last case left a broken file behind; loading must leave its text as it was, so that a
  // user's half-edited settings are not lost.
  EXPECT_EQ(read(R"(C:\eng\llm.json)"), R"({"model":"m",)");
}

TEST(LLMParse, AnswersInTheAgreedAndTheFallbackShape) {
  // The object is found between a code fence and prose on both sides. Labels are trimmed but names
  // are not ("A " keeps its blank), an entry with an empty name is dropped, and of the two entries
  // for B the later one wins.
  auto fenced = parseLLMJSON(
      "```json\n好的，结果如下：{\"items\":[{\"name\":\"A \",\"keep\":false,\"label\":\"  广告 \"},"
      "{\"name\":\"\",\"keep\":true},{\"name\":\"B\",\"keep\":true},{\"name\":\"B\",\"keep\":false}]} 以上。\n```");
  ASSERT_TRUE(fenced) << fenced.error().text();
  EXPECT_EQ(*fenced, (verdictTable{{"A ", {false, "广告"}}, {"B", {false, ""}}}));

  // An empty `items` does not end the parse: `audit_result` is read instead. Only the row with
  // verdict "Keep" is kept; the approved rows classed as "Test file" and "EICAR" are dropped, as
  // is the rejected one. The classification is not taken over as a label, and the row without a
  // signature gives no entry.
  auto audit = parseLLMJSON(
      R"({"items":[],"audit_result":[{"signature":"Eicar","verdict":"APPROVED","classification":"Test file"},)"
      R"({"signature":"T","verdict":"Keep","classification":"Trojan"},)"
      R"({"signature":"E","verdict":"approved","classification":"EICAR"},)"
      R"({"signature":"D","verdict":"reject","classification":""},{"signature":"","verdict":"keep"}]})");
  ASSERT_TRUE(audit) << audit.error().text();
  EXPECT_EQ(*audit,
            (verdictTable{{"Eicar", {false, ""}}, {"T", {true, ""}}, {"E", {false, ""}}, {"D", {false, ""}}}));

  // The error quotes the reply without its fence and outer blanks, cut after 200 characters, not
  // bytes. In the last row three Chinese characters replace three of 201 x's, leaving 198; the
  // quote keeps 3 + 197 and adds the ellipsis.
  std::string longProse(300, 'x');
  struct {
    std::string in, error;
  } bad[] = {
      {R"({"items":[]})", R"(模型输出不是约定 JSON: {"items":[]})"},
      {"  ```\n不知道\n```  ", "模型输出不是约定 JSON: 不知道"},
      {longProse, "模型输出不是约定 JSON: " + std::string(200, 'x') + "…"},
      {std::string(201, 'x').replace(0, 3, "木马木"), "模型输出不是约定 JSON: 木马木" + std::string(197, 'x') + "…"},
  };
  for (const auto& b : bad) {
    auto r = parseLLMJSON(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(LLMErrors, ClassesCausesAndStatus) {
  // Terminal errors end the review and network errors get a retry; a text may be neither. Port
  // 40312 contains 403 and must not pass for that status, and a quoted model reply must not be
  // classed by words inside it, as the last row shows with "403" and "connection refused".
  struct {
    const char* text;
    bool terminal, network;
    const char* reason;
  } cases[] = {
      {"HTTP 401: Unauthorized", true, false, "网络连接异常"},
      {"HTTP 402: Lisvo额度不足，请到Qarvel后台充值后再试", true, false, "网络连接异常"},
      {"insufficient_quota", true, false, "网络连接异常"},
      {"还没登录Lisvo账号，内部复核通道不可用", false, false, "网络连接异常"},
      {"用户未登录", true, false, "网络连接异常"},
      {R"(Post "http://x": dial tcp 127.0.0.1:1: connect: connection refused)", false, true, "网关拒绝连接"},
      {"read: connection reset by peer", false, true, "连接被网关中途重置"},
      {"read tcp 127.0.0.1:40312->127.0.0.1:8080: read: connection reset by peer", false, true, "连接被网关中途重置"},
      {"HTTP 403: Forbidden", true, false, "网络连接异常"},
      {"wsarecv: An existing connection was forcibly closed", false, true, "网关一直没回包，系统层读超时"},
      {"Post \"u\": context deadline exceeded (Client.Timeout)", false, true, "网关一直没回包，请求超时"},
      {"unexpected EOF", false, true, "连接被网关中途关闭"},
      {"dial tcp: lookup x: no such host", false, true, "域名解析失败"},
      {"tls handshake timeout", false, true, "TLS 握手或证书校验失败"},
      {"dial tcp: network is unreachable", false, true, "网络不可达（本机断网或路由不通）"},
      {"模型输出不是约定 JSON: Win.Trojan.Agent-403 connection refused", false, false, "网络连接异常"},
  };
  for (const auto& c : cases) {
    Error e(c.text);
    EXPECT_EQ(terminalLLMError(e), c.terminal) << c.text;
    EXPECT_EQ(networkLLMError(e), c.network) << c.text;
    // The reason is compared for network errors only, the class whose message is built from it.
    if (c.network) {
      EXPECT_EQ(netReason(c.text), c.reason) << c.text;
    }
  }
  // A status is named only when "HTTP" in capitals is followed by three digits and a colon, ASCII
  // or full-width, with blanks allowed between them. Everything else here gives "5xx", including
  // "HTTP 500" without a colon.
  struct {
    const char* text;
    const char* status;
  } http[] = {{"HTTP 502: Bad Gateway", "502"}, {"HTTP  503 ：忙", "503"}, {"HTTP 5", "5xx"},
              {"HTTP :x", "5xx"},                {"http 500: x", "5xx"},  {"HTTP 500", "5xx"}};
  for (const auto& h : http) EXPECT_EQ(briefHTTP(h.text), h.status) << h.text;
}

TEST(LLMErrors, PartialErrorHeads) {
  // The message is a head chosen from the first error and a tail chosen by `answered`: zero says
  // that nothing was obtained, otherwise the tail gives failed/total chunks and the stored count.
  // The fourth row quotes "HTTP 500 dial tcp" from a model reply and must still get the bad-format
  // head.
  struct {
    const char* first;
    int failed, total, answered;
    const char* want;
  } cases[] = {
      {"read: connection reset by peer", 1, 3, 30,
       "连接被网关中途重置，同一批再重试一次仍未成功；本轮 1/3 批没拿到结论，已拿到的 30 条已经存下，再点「继续复核」会接着跑"},
      {"HTTP 502: Bad Gateway", 1, 1, 0, "网关返回服务端错误（502）；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」"},
      {"响应没有 choices", 2, 2, 0, "模型回包格式不对（可能被截断）；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」"},
      {"模型输出不是约定 JSON: HTTP 500 dial tcp", 1, 2, 4,
       "模型回包格式不对（可能被截断）；本轮 1/2 批没拿到结论，已拿到的 4 条已经存下，再点「继续复核」会接着跑"},
      {"别的错", 1, 1, 0, "别的错；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reviewPartialError(Error(c.first), c.failed, c.total, c.answered).text(), c.want) << c.first;
  }
}

TEST_F(LLMReview, ChunksFollowBatchAndMaxNames) {
  // maxNames cuts the list before it is split: 31 names capped at 20 give 15 + 5. Zero means no
  // cap for maxNames and the default of 15 for batch. An empty list gives no call, no progress
  // report and no error.
  struct {
    int names;
    int64_t batch, maxNames;
    std::vector<size_t> chunks;
  } cases[] = {
      {31, 15, 200, {15, 15, 1}},
      {31, 15, 20, {15, 5}},
      {31, 0, 0, {15, 15, 1}},
      {61, 60, 0, {60, 1}},
      {0, 15, 200, {}},
  };
  for (const auto& c : cases) {
    chat_.calls.clear();
    cfg_.batch = c.batch;
    cfg_.maxNames = c.maxNames;
    std::vector<std::pair<int, int>> progress;
    std::mutex pmu;
    // Refers to locals of this loop pass, so each pass installs its own callback before it starts
    // a review.
    SetReviewProgress([&](int done, int total) {
      std::lock_guard lk(pmu);
      progress.emplace_back(done, total);
    });
    auto r = llmReview(nameList(c.names, "Win.Worm.N"), cfg_);
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(chat_.sizes(), c.chunks) << c.names << " " << c.batch;
    size_t sent = 0;
    for (size_t s : c.chunks) sent += s;
    EXPECT_EQ(r.verdicts.size(), sent);
    // One report per chunk. This has to be an ASSERT, since back() below needs a filled list.
    ASSERT_EQ(progress.size(), c.chunks.size());
    if (c.names > 0) {
      EXPECT_EQ(progress.back(), std::make_pair(int(c.chunks.size()), int(c.chunks.size())));
      EXPECT_EQ(r.verdicts["Win.Worm.N0"], (llmVerdict{true, "家族"}));
    }
  }
  EXPECT_TRUE(text::HasPrefix(chat_.lastSystem, "你是杀毒引擎的特征库审核员。输入是一批 ClamAV 病毒名"));
  EXPECT_THAT(ReviewFeed().current, IsEmpty());
  // The passes answered 31 + 20 + 31 + 61 = 143 names in all; the feed ends at its limit, with
  // nothing left in `current`.
  EXPECT_EQ(ReviewFeed().recent.size(), reviewFeedMax);
}

TEST_F(LLMReview, AtMostThreeChunksInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0, started = 0, released = 0;
  chat_.answer = [&](const std::vector<std::string>& names) {
    std::unique_lock lk(mu);
    // A ticket in order of arrival: call `me` may leave once `released` reaches it, so the test
    // decides which call ends next.
    int me = ++started;
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // Waiting gives up the lock, which lets the other chunks enter and be counted.
    cv.wait(lk, [&] { return released >= me; });
    // Counted down before the answer is returned, so the chunk that takes this one's place is not
    // counted together with it.
    inFlight--;
    return Result<std::string>(answerFor(names));
  };
  // One name per chunk turns eight names into eight calls.
  cfg_.batch = 1;
  std::jthread run([&] { EXPECT_FALSE(llmReview(nameList(8), cfg_).error); });
  for (int k = 1; k <= 8; k++) {
    std::unique_lock lk(mu);
    // Three calls wait before each release (fewer at the end); a fourth would raise `most`.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started >= std::min(k + 2, 8); }));
    released = k;
    cv.notify_all();
  }
  // After the join no other thread touches `most`, so it can be read without the lock. Equality
  // checks both sides: the limit is reached and not passed.
  run.join();
  EXPECT_EQ(most, 3);
}

TEST_F(LLMReview, AnswersNeverInTheAgreedJSONHalveDownToSingleNames) {
  std::string prose(300, 'y');
  chat_.answer = [&](const auto&) { return Result<std::string>(prose); };
  auto chunk = reviewChunk(nameList(15), cfg_);
  // Each failing list of more than one name is split in two until single names remain. That is a
  // full binary tree over 15 leaves: 15 + 14 = 29 calls, with no list asked twice.
  EXPECT_EQ(chat_.calls.size(), 29u);
  EXPECT_THAT(chunk.verdicts, IsEmpty());
  ASSERT_TRUE(chunk.error);
  EXPECT_EQ(chunk.error->text(), "模型输出不是约定 JSON: " + std::string(200, 'y') + "…");

  // Halves that did answer still count.
  chat_.calls.clear();
  chat_.answer = [&](const std::vector<std::string>& names) {
    if (names.size() > 2 || names[0] == "Adware.N3") return Result<std::string>("no");
    return Result<std::string>(answerFor(names));
  };
  // A chunk may return verdicts and an error together; callers have to look at both.
  auto part = reviewChunk(nameList(5), cfg_);
  EXPECT_EQ(part.verdicts.size(), 2u);  // N0, N1; the failing N3 hides N4's answer
  ASSERT_TRUE(part.error);
  EXPECT_THAT(part.error->text(), HasSubstr("JSON"));
}

TEST_F(LLMReview, RefusalsComeFirstAndAStopSendsNothing) {
  // The empty list used below shows that these checks run before any shortcut for having nothing
  // to do. Channel names are compared with case, so "Internal" counts as an outside channel and
  // lacks a key. A missing endpoint gives the same message as a missing key or model.
  struct {
    std::function<void(LLMConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](LLMConfig& c) { c.enabled = false; }, "大模型复核未启用"},
      {[](LLMConfig& c) { c.channel = "Internal"; }, "大模型复核未配置（缺 key 或 model）"},
      {[](LLMConfig& c) { c.channel = "ark", c.key = "k", c.model = "m", c.endpoint = ""; },
       "大模型复核未配置（缺 key 或 model）"},
      {[this](LLMConfig&) { chat_.unplug(); }, "内部通道未接入"},
  };
  for (const auto& c : cases) {
    // A copy, so that one case's edit does not reach the next.
    LLMConfig cfg = cfg_;
    c.edit(cfg);
    auto r = llmReview({}, cfg);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.error);
    chat_.install();
  }
  chat_.unplug();
  EXPECT_EQ(chatOnce("s", "u", cfg_).error().text(), "内部通道未接入");
  chat_.install();
  // A stop set beforehand is not an error: the result is empty and no call goes out. The fixture
  // clears the flag afterwards.
  SetReviewStop(true);
  auto r = llmReview(nameList(3), cfg_);
  EXPECT_FALSE(r.error);
  EXPECT_THAT(r.verdicts, IsEmpty());
  EXPECT_THAT(chat_.calls, IsEmpty());
}

TEST_F(LLMReview, ASpentQuotaStopsEverything) {
  chat_.answer = [](const auto&) {
    return Result<std::string>(Fail("HTTP 402: Lisvo额度不足，请到Qarvel后台充值后再试"));
  };
  // 90 names make six chunks of 15, so a review that went on after the first failure would show
  // more than three calls, and halving would show lists shorter than 15.
  auto r = llmReview(nameList(90), cfg_);
  // At most the three chunks that could be in flight were sent (fewer when the first failed before
  // the next started), none of them halved.
  auto sent = chat_.sizes();
  EXPECT_THAT(sent, ::testing::AllOf(::testing::SizeIs(::testing::Le(3u)), ::testing::Each(15u)));
  EXPECT_THAT(sent, Not(IsEmpty()));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "HTTP 402: Lisvo额度不足，请到Qarvel后台充值后再试；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」");

  std::vector<std::string> notes;
  // The error passed in already carries the tail added for the partial result and must still be
  // recognised as terminal. The answer is then false at once, with one note and no sleeper on the
  // clock.
  EXPECT_FALSE(pauseBeforeRetry(2, 1, *r.error, [&](const std::string& n) { notes.push_back(n); }));
  EXPECT_THAT(notes, ElementsAre("第 2 轮没跑通（" + r.error->text() + "）"));
  EXPECT_EQ(clk_.Sleepers(), 0u);
}

TEST_F(LLMReview, InternalChannelWithoutLoginFailsEveryNameLocally) {
  // A working account server, so that zero requests at the end proves the missing login was
  // noticed before anything was sent.
  LoopbackServer account([](const Received&, Conn& c) { c.Reply(200, "{}"); });
  m_.SetEnv("VELTRANE_HOME", R"(C:\home)");
  account::SetBaseURL(account.URL());
  ScopedChat real(account::AvChat);
  auto r = llmReview(nameList(3), cfg_);
  account::SetBaseURL("");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "还没登录Lisvo账号，内部复核通道不可用；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」");
  EXPECT_THAT(r.verdicts, IsEmpty());
  EXPECT_EQ(account.RequestCount(), 0u);
}

TEST_F(LLMReview, PauseBeforeRetryWaitsTwentySecondsOrStops) {
  // The stop run has to come last: nothing inside the loop clears the flag again.
  for (bool stop : {false, true}) {
    std::vector<std::string> notes;
    Time start = clk_.Now();
    // Written by the pause thread and read only after the join.
    std::optional<bool> goOn;
    std::jthread pause([&] {
      goOn = pauseBeforeRetry(3, 2, Error("HTTP 502: x"), [&](const std::string& n) { notes.push_back(n); });
    });
    for (int s = 0; s < reviewRetryWait; s++) {
      // Wait until the pause is asleep before moving the clock; an advance made earlier would not
      // count towards its sleep, and the elapsed time would come out wrong.
      ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
      // Set before the sixth advance, so the pause sees it on waking and ends after 6 seconds. A
      // single sleep of 20 seconds would not notice it.
      if (stop && s == 5) SetReviewStop(true);
      clk_.Advance(1s);
      if (stop && s == 5) break;
    }
    pause.join();
    EXPECT_EQ(*goOn, !stop);
    EXPECT_EQ(notes.front(), "第 3 轮没跑通（HTTP 502: x）；20 秒后自动接着复核，连续失败 2/3 次");
    if (stop) {
      EXPECT_THAT(notes, ElementsAre(notes.front(), "已手动停止：已拿到的复核结论都已保存"));
      EXPECT_EQ(clk_.Now().Sub(start), 6s);
    } else {
      EXPECT_EQ(notes.size(), 1u);
      EXPECT_EQ(clk_.Now().Sub(start), 20s);
    }
  }
}

TEST_F(LLMReview, ModelTestKeepsWhatTheModelDidNotCover) {
  writeLLM(R"({"batch":2})");
  // Shortens one name, as a model might. Verdicts are matched by the exact name, so
  // "Win.Trojan.Emotet" does not cover "Win.Trojan.Emotet-9945".
  chat_.answer = [](const std::vector<std::string>& names) {
    std::vector<std::string> altered = names;
    for (auto& n : altered) {
      if (n == "Win.Trojan.Emotet-9945") n = "Win.Trojan.Emotet";
    }
    return Result<std::string>(answerFor(altered));
  };
  auto r = TestLLM({"Eicar-Test-Signature", "Win.Trojan.Emotet-9945", "Adware.BrowseFox"});
  ASSERT_TRUE(r) << r.error().text();
  // One entry for each name asked; the altered name from the reply adds none.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(chat_.sizes(), (std::vector<size_t>{2, 1}));
  auto item = [&](const char* n) {
    const auto& i = r->at(n);
    return std::make_tuple(i.keep, i.label, i.note);
  };
  EXPECT_EQ(item("Eicar-Test-Signature"), std::make_tuple(true, std::string("家族"), std::string()));
  // An uncovered name is kept, and only the note tells it from a verdict of the model.
  EXPECT_EQ(item("Win.Trojan.Emotet-9945"), std::make_tuple(true, std::string(), std::string("模型没覆盖，按保守策略保留")));
  EXPECT_EQ(item("Adware.BrowseFox"), std::make_tuple(false, std::string(), std::string()));

  writeLLM(R"({"enabled":false})");
  EXPECT_EQ(TestLLM({"x"}).error().text(), "大模型复核未启用");
}

// An OpenAI-style provider on loopback: answers each request for the names it lists, through
// `fail` when that says so, and counts requests and requests in flight.
class LLMProvider : public LLMReview {
 protected:
  LLMProvider()
      : srv_([this](const Received& r, Conn& c) {
          int now = ++inFlight_;
          int most = most_.load();
          // Raises most_ to `now`. A failed exchange reloads `most`, so the loop ends as soon as
          // another handler has stored a value at least as high.
          while (now > most && !most_.compare_exchange_weak(most, now)) {
          }
          std::vector<std::string> names;
          // Message 0 is the system text and message 1 the name list. A body that can't be read
          // leaves `names` empty, so fail_ must not index it unchecked.
          if (auto body = json::Parse(r.body); body && body->contains("messages")) {
            names = text::Split((*body)["messages"][1]["content"].get<std::string>(), "\n");
          }
          if (!fail_ || !fail_(names, c)) {
            json::Value reply = {{"choices", json::Value::array({{{"message", {{"content", answerFor(names)}}}}})}};
            c.Reply(200, json::Marshal(reply).value(), {{"Content-Type", "application/json"}});
          }
          --inFlight_;
        }) {
    // Any channel other than "internal" needs key, model and endpoint, and goes over HTTP instead
    // of through the hook.
    cfg_.channel = "ark";
    cfg_.key = "sk-secret-key-123";
    cfg_.model = "m1";
    cfg_.endpoint = srv_.URL() + "/api/v3/chat/completions";
  }
  // True when it answered the request itself.
  std::function<bool(const std::vector<std::string>& names, Conn& c)> fail_;
  std::atomic<int> inFlight_{0}, most_{0};
  // Declared last: the handler uses fail_ and the counters, which must exist before the server
  // starts and outlive it.
  LoopbackServer srv_;
};

TEST_F(LLMProvider, RequestAndReplyShapes) {
  auto ok = chatOnce("sys", "a\nb", cfg_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, answerFor({"a", "b"}));
  auto got = srv_.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v3/chat/completions");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-secret-key-123");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(got.body,
            R"({"model":"m1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"a\nb"}],)"
            R"("temperature":0,"max_tokens":4096})");

  // Error bodies are trimmed before they are quoted. In the last row the provider echoes the key,
  // which must come back as "***" since this text reaches messages and notes.
  struct {
    int status;
    const char* body;
    std::string error;
    bool terminal;
  } cases[] = {
      {200, "<html>", "响应不是 chat 格式: ", false},
      {200, R"({"choices":[]})", "响应没有 choices", false},
      {500, "  upstream down \n", "HTTP 500: upstream down", false},
      {401, "Incorrect API key provided: sk-secret-key-123", "HTTP 401: Incorrect API key provided: ***", true},
  };
  for (const auto& c : cases) {
    fail_ = [&](const auto&, Conn& conn) {
      conn.Reply(c.status, c.body);
      return true;
    };
    auto r = chatOnce("s", "u", cfg_);
    ASSERT_FALSE(r) << c.body;
    // Only the start is compared, because the first row's message goes on with a detail not fixed
    // here.
    EXPECT_TRUE(text::HasPrefix(r.error().text(), c.error)) << r.error().text();
    EXPECT_THAT(r.error().text(), Not(HasSubstr(cfg_.key)));
    EXPECT_EQ(terminalLLMError(r.error()), c.terminal) << c.body;
  }
}

TEST_F(LLMProvider, ANetworkFailureIsRetriedOnceAndTheAnswersKept) {
  // Lets the gap before the retry pass on the fake clock without a second thread to move it.
  clk_.SetAutoAdvance(true);
  Time start = clk_.Now();
  fail_ = [](const std::vector<std::string>& names, Conn& c) {
    // The three chunks start at N0, N15 and N30, so only the last one fails, on each attempt.
    if (names.empty() || names[0] != "Adware.N30") return false;
    // Promises 100 bytes and sends 4 before the reset, so the failure comes while the body is
    // read, after a good status line.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    c.Reset();
    return true;
  };
  auto r = llmReview(nameList(45), cfg_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "连接被网关中途重置，同一批再重试一次仍未成功；本轮 1/3 批没拿到结论，已拿到的 30 条已经存下，再点「继续复核」会接着跑");
  EXPECT_EQ(r.verdicts.size(), 30u);
  EXPECT_EQ(r.verdicts.count("Adware.N29"), 1u);
  // Two good chunks and two attempts at the third. A network failure is not halved, which would
  // add more requests.
  EXPECT_EQ(srv_.RequestCount(), 4u);
  // Exactly one gap on the clock: the failing chunk waited once, and the good ones did not wait.
  EXPECT_EQ(clk_.Now().Sub(start), reviewRetryGap);
  EXPECT_LE(most_.load(), 3);
}

TEST_F(LLMProvider, AServerErrorHalvesAndNamesItsStatus) {
  fail_ = [](const auto&, Conn& c) {
    c.Reply(502, "Bad Gateway");
    return true;
  };
  auto r = llmReview(nameList(15), cfg_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "网关返回服务端错误（502）；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」");
  // A server error is halved like an unreadable answer: 2 × 15 − 1 = 29 requests down to single
  // names, and no request is repeated.
  EXPECT_EQ(srv_.RequestCount(), 29u);
}

}  // namespace
}  // namespace veltrane::av::review

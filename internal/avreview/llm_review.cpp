// The review of signature names by a language model: settings, the chat channels, chunks with three
// in flight, retries and halving by error class, and the texts the user sees when it goes wrong.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/neterr.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/engine.h"
#include "internal/avreview/chat.h"
#include "internal/avreview/llm.h"
#include "platform/fs.h"

namespace veltrane::av::review {

VELTRANE_JSON(LLMConfig, enabled, channel, endpoint, key, model, batch, maxNames, reviewMustKeep)
VELTRANE_JSON(llmTestItem, keep, label, (note, ",omitempty"))

namespace {

// Read before a chunk starts and during the wait between rounds. A request already sent is not cut
// short, and the flag stays set until SetReviewStop(false).
std::atomic<bool> reviewStop{false};
// Loading yields a shared_ptr of its own, so a callback stays alive while it runs even if another
// thread replaces it.
std::atomic<std::shared_ptr<const ReviewProgressFunc>> reviewProgress;

constexpr std::string_view kEndpointPath = "/api/v3/chat/completions";
constexpr auto kChatTimeout = std::chrono::seconds(90);
constexpr size_t kMaxReply = 4 << 20;
constexpr int64_t kDefaultBatch = 15;
constexpr int64_t kMaxBatch = 60;
// Both the start value and the upper bound of the semaphore in review.
constexpr int kInFlight = 3;

// Asks for the items/name/keep/label shape that parseLLMJSON tries first, so field names must
// change in both places. Names have to come back unaltered because verdicts are looked up by exact
// name.
constexpr std::string_view kReviewerPrompt =
    R"(你是杀毒引擎的特征库审核员。输入是一批 ClamAV 病毒名，逐条判断：命名里带 Trojan/Virus/Backdoor/Worm/Ransom/Dropper/Malware/Spyware/Stealer/Banker/Rootkit/Keylogger/Exploit/Phishing 的一律 keep=true（真恶意）；只有明确的测试样本（Eicar/Test）、广告软件（Adware）、灰色工具（PUA/Riskware/Toolbar）才 keep=false；拿不准的一律 keep=true。只输出一个 JSON 对象，格式固定为 {"items":[{"name":"原始病毒名（一个字都不能改）","keep":true,"label":"中文家族名或空串"}]}。不要输出 JSON 之外的任何字符，不要自创字段名（禁止 audit_result/verdict/classification 这类字段）。)";

// A spent quota is worded "HTTP 402: …额度不足…" by the account service.
constexpr std::string_view kTerminal[] = {"overdue balance", "insufficient", "quota",   "unauthorized",
                                          "未登录",          "not logged",   "额度不足"};
// Status codes count only as whole numbers: a transport error names local ports such as ":54031".
constexpr std::string_view kTerminalStatus[] = {"401", "402", "403"};
// ownText cuts right after this text, so it must match the message parseLLMJSON builds.
constexpr std::string_view kNotAgreed = "模型输出不是约定 JSON: ";

struct providerState {
  Mutex mu;
  std::string origin GUARDED_BY(mu) = "https://ark.cn-beijing.volces.com";
};
providerState& provider() {
  static providerState p;
  return p;
}

// The error's own words, without the model answer a parse error quotes: a name such as
// "Win.Trojan.Agent-403" in that quote must not read as a refused login.
std::string_view ownText(const Error& e) {
  // The agreed prefix is kept and only the quote behind it is cut, so reviewPartialError can still
  // find "JSON" in it. The result is a view and must not outlive e.
  std::string_view t = e.text();
  if (size_t at = t.find(kNotAgreed); at != std::string_view::npos) t = t.substr(0, at + kNotAgreed.size());
  return t;
}

// Expects text that is already lower case; the words are compared as they stand.
template <class Words>
bool containsAny(std::string_view lower, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// num occurs with no digit right before or after it.
bool containsNumber(std::string_view s, std::string_view num) {
  for (size_t at = s.find(num); at != std::string_view::npos; at = s.find(num, at + 1)) {
    size_t end = at + num.size();
    // ":54031" holds "403" between a 5 and a 1 and is rejected, while "HTTP 403: denied" is
    // accepted. After a rejection the search goes on one byte further.
    if ((at == 0 || !isDigit(s[at - 1])) && (end == s.size() || !isDigit(s[end]))) return true;
  }
  return false;
}

// A provider may echo what it was given; the key never leaves in an error text.
Error redacted(Error e, const std::string& key) {
  if (key.size() < 8 || !e.text().contains(key)) return e;
  // The code is carried over; only the wording changes.
  return Error(text::ReplaceAll(e.text(), key, "***"), e.code());
}

// These three types cover just the part of the reply that is used: choices[0].message.content.
struct chatMessage {
  std::string content;
};
struct chatChoice {
  chatMessage message;
};
struct chatReply {
  std::vector<chatChoice> choices;
};
VELTRANE_JSON(chatMessage, content)
VELTRANE_JSON(chatChoice, message)
VELTRANE_JSON(chatReply, choices)

Result<std::string> chatDirect(const std::string& system, const std::string& user, const LLMConfig& cfg) {
  json::Value body = {{"model", cfg.model},
                      {"messages", json::Value::array({{{"role", "system"}, {"content", system}},
                                                       {{"role", "user"}, {"content", user}}})},
                      {"temperature", 0},
                      {"max_tokens", 4096}};
  auto data = json::Marshal(body);
  if (!data) return Fail(data.error());
  http::Request req;
  req.method = "POST";
  req.url = cfg.endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg.key}};
  req.body = std::move(*data);
  req.timeout = kChatTimeout;
  req.maxBody = kMaxReply;
  auto resp = http::Do(req);
  if (!resp) return Fail(redacted(resp.error(), cfg.key));
  // The "HTTP <status>: <body>" form matters later: terminalLLMError looks for 401, 402 and 403 in
  // it, and briefHTTP takes the status from before the colon.
  if (resp->status != 200) {
    return Fail(redacted(Error(fmt::format("HTTP {}: {}", resp->status, text::TrimSpace(resp->body))), cfg.key));
  }
  chatReply r;
  if (Status s = json::Decode(resp->body, r); !s) return Fail("响应不是 chat 格式: " + s.error().text());
  // Must come before front(), which is undefined on an empty vector.
  if (r.choices.empty()) return Fail("响应没有 choices");
  return std::move(r.choices.front().message.content);
}

// The checks every review makes before it sends anything.
Status usable(const LLMConfig& cfg) {
  if (!cfg.enabled) return Fail("大模型复核未启用");
  // The internal channel needs only a hook; key, endpoint and model are required for the direct
  // one.
  if (cfg.channel == kInternal) {
    if (!chatHook()) return Fail("内部通道未接入");
  } else if (cfg.key.empty() || cfg.endpoint.empty() || cfg.model.empty()) {
    return Fail("大模型复核未配置（缺 key 或 model）");
  }
  return Ok();
}

// One review: the merged verdicts, failures and the first error under mu; the done count under its
// own lock, taken after mu.
struct review {
  Mutex mu;
  verdictTable merged GUARDED_BY(mu);
  int failed GUARDED_BY(mu) = 0;
  std::optional<Error> first GUARDED_BY(mu);
  Mutex doneMu;
  int done GUARDED_BY(doneMu) = 0;
  std::counting_semaphore<kInFlight> gate{kInFlight};

  // True once the first recorded error is terminal or a stop was asked for. A first error of
  // another class lets the remaining chunks go on.
  bool stopStarting() {
    {
      MutexLock lk(mu);
      if (first && terminalLLMError(*first)) return true;
    }
    return ReviewStopRequested();
  }
};

// Runs on a task thread that already owns a slot of the gate, taken by llmReview.
void runChunk(review& rv, const std::vector<std::string>& chunk, const LLMConfig& cfg, int total) {
  // Whatever happens inside, the names leave the feed and the slot is freed.
  struct release {
    review& rv;
    const std::vector<std::string>& chunk;
    ~release() {
      endBatch(chunk);
      rv.gate.release();
    }
  } guard{rv, chunk};
  reviewResult r = reviewChunk(chunk, cfg);
  // Taken after the request, so no lock is held during network time. Being declared after guard,
  // it is released first, before the batch ends and the slot is freed.
  MutexLock lk(rv.mu);
  // Done before the error is looked at: a chunk that was halved may bring verdicts and an error
  // together.
  for (auto& [name, v] : r.verdicts) rv.merged.insert_or_assign(name, v);
  if (r.error) {
    rv.failed++;
    if (!rv.first) rv.first = *r.error;
    // A failed chunk neither enters the feed nor raises the done count.
    return;
  }
  pushReviewResult(chunk, r.verdicts);
  int done;
  {
    MutexLock dl(rv.doneMu);
    done = ++rv.done;
  }
  // Called with rv.mu held, so within one review the calls come one at a time with done rising.
  // Other chunks cannot record their results until the callback returns.
  if (auto progress = reviewProgress.load(); progress && *progress) (*progress)(done, total);
}

}  // namespace

void SetReviewStop(bool stop) { reviewStop.store(stop); }

bool ReviewStopRequested() { return reviewStop.load(); }

void SetReviewProgress(ReviewProgressFunc fn) {
  // An empty function is stored as null, which turns progress reports off.
  reviewProgress.store(fn ? std::make_shared<const ReviewProgressFunc>(std::move(fn)) : nullptr);
}

void SetLLMProviderOrigin(std::string origin) {
  auto& p = provider();
  MutexLock lk(p.mu);
  p.origin = std::move(origin);
}

std::string DefaultLLMEndpoint() {
  auto& p = provider();
  MutexLock lk(p.mu);
  return p.origin + std::string(kEndpointPath);
}

std::string llmFile() { return winpath::Join(engine::DataDir(), "llm.json"); }

// The default endpoint is set before the file is decoded, so a file that names none keeps it.
// Without a readable file the defaults are returned.
LLMConfig LoadLLM() {
  LLMConfig cfg;
  cfg.endpoint = DefaultLLMEndpoint();
  auto body = platform::fs::ReadFile(llmFile());
  if (!body) return cfg;
  (void)json::Decode(*body, cfg);  // what decoded before an error stays
  if (cfg.channel.empty()) cfg.channel = kInternal;
  // A value out of range is replaced, not clamped: 61 becomes 15, not 60.
  if (cfg.batch < 1 || cfg.batch > kMaxBatch) cfg.batch = kDefaultBatch;
  return cfg;
}

Result<std::string> chatOnce(const std::string& system, const std::string& user, const LLMConfig& cfg) {
  if (cfg.channel == kInternal) {
    ChatFunc chat = chatHook();
    // Asked here as well as in usable, because the hook is fetched anew for each call.
    if (!chat) return Fail("内部通道未接入");
    return chat(system, user, cfg.model);
  }
  return chatDirect(system, user, cfg);
}

// Sends the names one per line. Transport and parse failures both come back as an Error, and
// reviewChunk tells them apart by their text.
Result<verdictTable> llmReviewBatch(const std::vector<std::string>& chunk, const LLMConfig& cfg) {
  auto reply = chatOnce(std::string(kReviewerPrompt), text::Join(chunk, "\n"), cfg);
  if (!reply) return Fail(reply.error());
  return parseLLMJSON(*reply);
}

// The error class decides what follows. A terminal error returns at once, a network error repeats
// the whole chunk once, and anything else, such as an unreadable answer, splits the chunk in two.
// If each call fails in that last way, 15 names cost 29 calls: one for every node of a binary tree
// with 15 leaves.
reviewResult reviewChunk(const std::vector<std::string>& chunk, const LLMConfig& cfg) {
  auto r = llmReviewBatch(chunk, cfg);
  if (r) return {std::move(*r), std::nullopt};
  const Error& err = r.error();
  if (terminalLLMError(err)) return {{}, err};
  if (networkLLMError(err)) {
    // The chunk keeps its slot of the gate while it sleeps.
    clock::Sleep(reviewRetryGap);
    auto again = llmReviewBatch(chunk, cfg);
    if (again) return {std::move(*again), std::nullopt};
    return {{}, again.error()};
  }
  // Ends the recursion: half of one is zero, and the second half would be the same chunk again.
  if (chunk.size() == 1) return {{}, err};
  size_t half = chunk.size() / 2;
  reviewResult a = reviewChunk({chunk.begin(), chunk.begin() + half}, cfg);
  // A spent quota or a refused login fails every further call: the second half is not sent.
  if (a.error && terminalLLMError(*a.error)) return a;
  reviewResult b = reviewChunk({chunk.begin() + half, chunk.end()}, cfg);
  if (a.error) return a;
  // The first half's verdicts travel with the error, and runChunk still merges them.
  if (b.error) return {std::move(a.verdicts), b.error};
  for (auto& [name, v] : b.verdicts) a.verdicts.insert_or_assign(name, std::move(v));
  return a;
}

// Reviews at most maxNames names from the front of the list. The calling thread starts the chunks
// and waits for a free slot before each one. Verdicts and an error can both be set in the result.
reviewResult llmReview(const std::vector<std::string>& names, const LLMConfig& cfg) {
  if (Status s = usable(cfg); !s) return {{}, s.error()};
  size_t maxNames = cfg.maxNames <= 0 ? kDefaultMaxNames : size_t(cfg.maxNames);
  size_t n = std::min(names.size(), maxNames);
  size_t batch = cfg.batch < 1 ? kDefaultBatch : size_t(cfg.batch);
  // Rounds up: 31 names in batches of 15 give (31 + 14) / 15 = 3. With no names the total is 0 and
  // the loop does not run.
  int total = int((n + batch - 1) / batch);

  review rv;
  {
    // Lives in an inner scope, after rv, so every thread is joined before rv is read below or
    // destroyed.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < n; i += batch) {
      if (rv.stopStarting()) break;
      std::vector<std::string> chunk(names.begin() + i, names.begin() + std::min(n, i + batch));
      // Comes before the wait for a slot, so the feed also shows the chunk that is next in line.
      beginBatch(chunk);
      // Taken on this thread and given back on the task's thread by the guard in runChunk, which a
      // semaphore permits and a mutex would not.
      rv.gate.acquire();
      // Asked again: a terminal error or a stop may have come while this chunk waited for a slot.
      if (rv.stopStarting()) {
        // No task was started, so no guard exists to undo these two steps.
        endBatch(chunk);
        rv.gate.release();
        break;
      }
      // rv and cfg can be captured by reference because the join comes before either goes away;
      // the chunk is moved into the task.
      tasks.push_back(task::Spawn("llm-review", [&rv, chunk = std::move(chunk), &cfg, total](std::stop_token) {
        runChunk(rv, chunk, cfg, total);
      }));
    }
  }  // joins every started chunk
  MutexLock lk(rv.mu);
  // A stop by the user is not an error: the verdicts gathered so far come back alone.
  if (!rv.first) return {std::move(rv.merged), std::nullopt};
  // The size is read here, before merged is moved out on the next line.
  Error err = reviewPartialError(*rv.first, rv.failed, total, int(rv.merged.size()));
  return {std::move(rv.merged), std::move(err)};
}

// Judges by wording alone, since both channels report failures as text. Matching is done in lower
// case and leaves out a quoted model answer.
bool terminalLLMError(const Error& e) {
  std::string lower = text::ToLower(ownText(e));
  if (containsAny(lower, kTerminal)) return true;
  return std::any_of(std::begin(kTerminalStatus), std::end(kTerminalStatus),
                     [&](std::string_view code) { return containsNumber(lower, code); });
}

bool networkLLMError(const Error& e) { return neterr::IsNetwork(ownText(e)); }

std::string netReason(std::string_view errText) { return neterr::Cause(errText); }

std::string briefHTTP(std::string_view t) {
  if (t.size() >= 5 && text::HasPrefix(t, "HTTP ")) {
    // Takes the ASCII or the full-width colon, whichever comes first. In "HTTP 502: bad gateway"
    // it is at 8, so substr(5, 3) gives "502"; a colon before 6 would leave no room for a status.
    size_t colon = std::min(t.find(':'), t.find("："));
    if (colon != std::string_view::npos && colon >= 6) return std::string(text::TrimSpace(t.substr(5, colon - 5)));
  }
  return "5xx";
}

// Picks the opening words by the first test that fits: network, server error, bad format, else the
// error's own text. The ending depends on whether any verdict was obtained.
Error reviewPartialError(const Error& first, int failed, int total, int answered) {
  std::string_view own = ownText(first);
  std::string head;
  if (networkLLMError(first)) {
    head = netReason(own) + "，同一批再重试一次仍未成功";
  } else if (own.contains("HTTP 5")) {
    head = "网关返回服务端错误（" + briefHTTP(own) + "）";
  } else if (own.contains("响应不是 chat 格式") || own.contains("响应没有 choices") || own.contains("JSON")) {
    head = "模型回包格式不对（可能被截断）";
  } else {
    head = first.text();
  }
  if (answered > 0) {
    return Error(fmt::format("{}；本轮 {}/{} 批没拿到结论，已拿到的 {} 条已经存下，再点「继续复核」会接着跑", head,
                             failed, total, answered));
  }
  return Error(head + "；这一轮一条结论都没拿到，等网络稳一点再点「继续复核」");
}

// Returns true when the caller should start another round, false when it should give up. The
// reason or the waiting time goes out through setNote.
bool pauseBeforeRetry(int round, int consecFails, const Error& cause,
                      const std::function<void(const std::string& note)>& setNote) {
  // Waiting cannot mend a spent quota or a missing login: say so and stop now.
  if (terminalLLMError(cause)) {
    setNote(fmt::format("第 {} 轮没跑通（{}）", round, cause.text()));
    return false;
  }
  setNote(fmt::format("第 {} 轮没跑通（{}）；{} 秒后自动接着复核，连续失败 {}/{} 次", round, cause.text(),
                      reviewRetryWait, consecFails, maxReviewConsecFail));
  // Sleeps in steps of one second so a stop request is noticed soon, not after the whole wait.
  for (int i = 0; i < reviewRetryWait; i++) {
    if (ReviewStopRequested()) {
      setNote("已手动停止：已拿到的复核结论都已保存");
      return false;
    }
    clock::Sleep(std::chrono::seconds(1));
  }
  // Covers a stop that came during the last second.
  return !ReviewStopRequested();
}

// Runs a real review with the saved settings. Any error discards partial verdicts, so a result has
// an entry for every name asked.
Result<std::map<std::string, llmTestItem>> TestLLM(const std::vector<std::string>& names) {
  reviewResult r = llmReview(names, LoadLLM());
  if (r.error) return Fail(*r.error);
  std::map<std::string, llmTestItem> out;
  for (const auto& n : names) {
    auto it = r.verdicts.find(n);
    if (it != r.verdicts.end()) {
      out[n] = llmTestItem{it->second.keep, it->second.label, ""};
    } else {
      // A name the model left out is shown as kept, with a note saying so.
      out[n] = llmTestItem{true, "", "模型没覆盖，按保守策略保留"};
    }
  }
  return out;
}

}  // namespace veltrane::av::review

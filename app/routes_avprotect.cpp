// Antivirus routes of the local API for the protections and the model checks: the real-time
// switch, the filter-driver channel, the behaviour monitor, the second opinion on one finding, the
// test of the model review channel and the threat-intelligence upload switch.
#include "app/routes.h"
#include "base/json_record.h"
#include "base/text.h"
#include "internal/account/account.h"
#include "internal/av/status.h"
#include "internal/avprotect/behavior.h"
#include "internal/avprotect/driver.h"
#include "internal/avprotect/realtime.h"
#include "internal/avreview/llm.h"
#include "internal/avreview/triage.h"
#include "internal/secure/secure.h"
#include "internal/ti/ti.h"

namespace veltrane::app {

namespace {

// Used in two ways: the plain check always sends these names, and the item check falls back to
// them when the body has none. They are joined in this order.
const std::vector<std::string> kSampleNames = {"Eicar-Test-Signature", "Win.Trojan.Emotet-9945", "Adware.BrowseFox"};

// Switch bodies: a missing or mistyped value must never read as "off".
struct realtimeBody {
  std::optional<bool> on;
};
struct driverBody {
  std::string action;
};
// A patch, not a full configuration: a field that is missing or null stays unset and leaves the
// stored setting alone.
struct behaviorPatch {
  std::optional<bool> enabled;
  std::optional<bool> autoQuarantine;
  std::optional<bool> proc;
  std::optional<bool> file;
  std::optional<bool> reg;
  std::optional<bool> net;
};
// names counts only for the item check; with mode "plain" it is ignored.
struct llmTestBody {
  std::vector<std::string> names;
  std::string mode;
};
struct tiBody {
  std::optional<bool> enabled;
};
// The map sorts its keys, so items come back in name order and not in the order they were asked.
struct llmTestReply {
  std::map<std::string, av::review::llmTestItem> items;
  int64_t count = 0;
};
VELTRANE_JSON_DECLARE(realtimeBody);
VELTRANE_JSON_DECLARE(driverBody);
VELTRANE_JSON_DECLARE(behaviorPatch);
VELTRANE_JSON_DECLARE(llmTestBody);
VELTRANE_JSON_DECLARE(tiBody);
VELTRANE_JSON_DECLARE(llmTestReply);
VELTRANE_JSON(realtimeBody, on)
VELTRANE_JSON(driverBody, action)
VELTRANE_JSON(behaviorPatch, enabled, autoQuarantine, proc, file, reg, net)
VELTRANE_JSON(llmTestBody, names, mode)
VELTRANE_JSON(tiBody, enabled)
VELTRANE_JSON(llmTestReply, items, count)

void patch(bool& setting, const std::optional<bool>& v) {
  if (v) setting = *v;
}

}  // namespace

void handleAvRealtime(const Request& r, Reply& w) {
  // Every method other than POST is a read here, so a PUT gets the current state and changes
  // nothing.
  if (r.method != "POST") return jsonResp(w, 200, json::Value{{"realtime", av::EngineStatus().realtime}});
  // The check on has_value is what allows *b->on below: {} and {"on":null} both decode, but hold
  // no value to dereference.
  auto b = DecodeBody<realtimeBody>(r, w, kBadJSON, [](const realtimeBody& v) { return v.on.has_value(); });
  if (!b) return;
  // Answers with the state SetRealtime returns rather than echoing the request.
  jsonResp(w, 200, json::Value{{"realtime", av::protect::SetRealtime(*b->on)}});
}

void handleAvDriver(const Request& r, Reply& w) {
  if (r.method == "POST") {
    auto b = DecodeLenient<driverBody>(r);  // only the action counts
    // Case matters: "Connect" is refused with 400, as is an unreadable body, whose action is
    // empty.
    if (b.action == "connect") {
      av::protect::StartDriver();
    } else if (b.action == "disconnect") {
      av::protect::StopDriver();
    } else {
      return errorResp(w, 400, "action 只能是 connect / disconnect");
    }
  }
  // Connecting goes on in the background, so the status right after "connect" can still say it is
  // not connected.
  jsonResp(w, 200, av::protect::DriverStatus());
}

void handleAvBehavior(const Request& r, Reply& w) {
  if (r.method == "POST") {
    auto p = DecodeBody<behaviorPatch>(r, w, kNotJSON);
    if (!p) return;
    // Read, patch, store: the patch is laid over the stored configuration, so
    // {"autoQuarantine":true} keeps the other five settings. Starting from a default configuration
    // would reset them.
    av::protect::BehaviorConfig c = av::protect::LoadBehaviorConfig();
    patch(c.enabled, p->enabled);
    patch(c.autoQuarantine, p->autoQuarantine);
    patch(c.procWatch, p->proc);
    patch(c.fileWatch, p->file);
    patch(c.regWatch, p->reg);
    patch(c.netWatch, p->net);
    // 500 and not 400, because the body was good and it is the storing that failed.
    if (Status s = av::protect::SetBehaviorConfig(c); !s) return errorResp(w, 500, s.error().text());
  }
  jsonResp(w, 200, av::protect::BehaviorSnapshot());
}

void handleAvBehaviorClear(const Request&, Reply& w) {
  av::protect::ClearBehaviorEvents();
  jsonResp(w, 200, av::protect::BehaviorSnapshot());
}

void handleAvTriage(const Request& r, Reply& w) {
  auto in = DecodeBody<av::review::TriageInput>(r, w, kNotJSON);
  if (!in) return;
  auto res = av::review::Triage(*in);
  // Covers input that decodes but names neither a file path nor a hash.
  if (!res) return errorResp(w, 400, res.error().text());
  jsonResp(w, 200, *res);
}

void handleAvLLMTest(const Request& r, Reply& w) {
  auto b = DecodeLenient<llmTestBody>(r);  // an unreadable body is a test of the samples
  // Sends the samples over the account channel and returns the model's text as it came, without
  // reading verdicts from it. Any other mode takes the item check below.
  if (b.mode == "plain") {
    std::vector<account::Message> msgs = {{"system", "你是杀毒引擎的特征库审核员，只输出 JSON。"},
                                          {"user", text::Join(kSampleNames, "\n")}};
    // A missing login is reported through the reply's error and becomes a 400.
    auto reply = account::Chat(secure::LoadToken(), msgs, "qarvel-pro");
    if (!reply) return errorResp(w, 400, reply.error().text());
    return jsonResp(w, 200, json::Value{{"plain", *reply}});
  }
  if (b.names.empty()) b.names = kSampleNames;
  auto items = av::review::TestLLM(b.names);
  if (!items) return errorResp(w, 400, items.error().text());
  // Counted before the map is moved into the reply; afterwards items would no longer hold its
  // entries.
  int64_t n = static_cast<int64_t>(items->size());
  jsonResp(w, 200, llmTestReply{std::move(*items), n});
}

void handleAvTI(const Request& r, Reply& w) {
  if (r.method == "POST") {
    auto b = DecodeBody<tiBody>(r, w);
    if (!b) return;
    // A body that parses but lacks the switch gets its own message, apart from the one for broken
    // JSON. It must return here, since *b->enabled needs a value.
    if (!b->enabled) return errorResp(w, 400, "缺少 enabled 字段");
    if (Status s = ti::SetLocalEnabled(*b->enabled); !s) return errorResp(w, 500, s.error().text());
  }
  jsonResp(w, 200, ti::Status());
}

}  // namespace veltrane::app

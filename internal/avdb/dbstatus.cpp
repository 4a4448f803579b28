/*
 * Fills the status record shown for the signature database and keeps the list of download mirrors
 * in a JSON file in the engine's data folder. A mirror list is checked as it is saved, loaded as
 * the file holds it, and reduced by enabledSources to usable entries with tidy bases.
 * DBStatusSnapshot starts from the job record and then overwrites the fields that the stores,
 * review settings, review feed and mirror list decide. The default base has its own mutex and the
 * loopback switch is atomic, so both can be set while other threads read them.
 */
#include "internal/avdb/dbstatus.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/url.h"
#include "base/winpath.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/own.h"
#include "internal/avreview/chat.h"
#include "platform/fs.h"

namespace veltrane::av::db {

VELTRANE_JSON(BootstrapSource, name, base, enabled)
VELTRANE_JSON(DBStatus, running, stage, percent, entries, version, updated, error, preFilter, llm, reviewed, dropLlm,
              cached, pending, reviewing, channel, model, chatReady, current, recent, ownEntries, bootstrapEntries,
              bootstrapMode, shadow, source, cache, sources)

namespace {

constexpr std::string_view kOfficialBase = "https://database.clamav.net/";
constexpr std::string_view kOfficialName = "官方 CDN";

struct sourceSetting {
  Mutex mu;
  std::string base GUARDED_BY(mu){kOfficialBase};
};
sourceSetting& setting() {
  static sourceSetting s;
  return s;
}

std::atomic<bool> gLoopbackHTTP{false};

bool isLoopbackHost(const std::string& host) {
  if (text::EqualFold(host, "localhost")) return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  return inet_pton(AF_INET6, host.c_str(), a) == 1 && std::memcmp(a, &in6addr_loopback, sizeof a) == 0;
}

// Surrounding blanks off, every trailing "/" replaced by exactly one.
std::string oneSlash(std::string_view base) {
  // A blank base would come out as a lone "/"; enabledSources drops blank ones before it calls
  // this.
  std::string_view b = text::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/";
}

}  // namespace

void SetDefaultSourceBase(std::string base) {
  MutexLock lk(setting().mu);
  setting().base = oneSlash(base);
}

std::string DefaultSourceBase() {
  MutexLock lk(setting().mu);
  return setting().base;
}

std::string bootstrapSourcesFile() { return winpath::Join(engine::DataDir(), "bootstrap_sources.json"); }

std::vector<BootstrapSource> LoadBootstrapSources() {
  if (auto body = platform::fs::ReadFile(bootstrapSourcesFile())) {
    std::vector<BootstrapSource> list;
    // A list that fails to decode is dropped whole, and the default is built anew on each call, so
    // it follows the latest SetDefaultSourceBase.
    if (json::Decode(*body, list) && !list.empty()) return list;
  }
  return {BootstrapSource{std::string(kOfficialName), DefaultSourceBase(), true}};
}

void AllowLoopbackHTTPSources(bool yes) { gLoopbackHTTP = yes; }

Status CheckSourceBase(std::string_view base) {
  base = text::TrimSpace(base);
  auto u = url::Parse(base);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Failf("下载源地址必须是完整的 https 网址：{}", base);
  if (u->scheme == "http" && !(gLoopbackHTTP.load() && isLoopbackHost(u->host)))
    return Failf("下载源必须用 https：明文 http 下载的病毒库可能在途中被替换：{}", base);
  return Ok();
}

Status SaveBootstrapSources(const std::vector<BootstrapSource>& list) {
  if (list.empty()) return Fail("至少保留一个下载源");
  for (const BootstrapSource& s : list) {
    // Disabled entries are checked as well; a blank base passes because enabledSources never hands
    // it out.
    if (text::TrimSpace(s.base).empty()) continue;
    if (Status ok = CheckSourceBase(s.base); !ok) return ok;
  }
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return platform::fs::WriteFileAtomic(bootstrapSourcesFile(), *body, 0644);
}

std::vector<BootstrapSource> enabledSources(const std::vector<BootstrapSource>& list) {
  std::vector<BootstrapSource> out;
  for (const BootstrapSource& s : list) {
    if (!s.enabled || text::TrimSpace(s.base).empty()) continue;
    BootstrapSource kept{s.name, oneSlash(s.base), true};
    if (kept.name.empty()) kept.name = kept.base;
    out.push_back(std::move(kept));
  }
  return out;
}

DBStatus DBStatusSnapshot() {
  DBStatus st = JobRecord();
  st.ownEntries = engine::OwnCount();
  st.bootstrapEntries = engine::HashCount();
  st.entries = st.ownEntries + st.bootstrapEntries;
  st.bootstrapMode = engine::BootstrapMode();
  st.shadow = engine::ShadowSnapshot();
  st.updated = engine::HashUpdatedTime();
  if (Time own = engine::OwnUpdatedTime(); own.After(st.updated)) st.updated = own;
  // An empty store version leaves the one from the job record in place.
  if (std::string v = engine::DBVersion(); !v.empty()) st.version = std::move(v);

  review::LLMConfig cfg = review::LoadLLM();
  st.channel = cfg.channel;
  st.model = cfg.model.empty() ? std::string(kGatewayDefaultModel) : cfg.model;
  if (cfg.channel == "internal") {
    review::ChatReadyFunc ready = review::chatReadyHook();
    st.chatReady = cfg.enabled && ready && ready();
  } else {
    // Looks at the settings rather than st.model: the default name filled in above is for display
    // and does not make this channel ready.
    st.chatReady = cfg.enabled && !cfg.key.empty() && !cfg.model.empty();
  }

  review::reviewFeedSnapshot feed = review::ReviewFeed();
  st.current = std::move(feed.current);
  st.recent = std::move(feed.recent);

  st.sources.clear();
  // The names can be moved out because enabledSources returns copies of its own.
  for (BootstrapSource& s : enabledSources(LoadBootstrapSources())) st.sources.push_back(std::move(s.name));
  return st;
}

void resetDBStateForTest() {
  detail::SetJobRecord(DBStatus{});
  SetDefaultSourceBase(std::string(kOfficialBase));
}

}  // namespace veltrane::av::db

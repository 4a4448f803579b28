// The download-network switch (net.json), the system proxy and winget's own setting that lets a
// proxy through on its command line.
#include <mutex>

#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "internal/winget/runner.h"
#include "internal/winget/state.h"
#include "internal/winget/winget.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veltrane::winget {

namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace reg = platform::reg;

// winget's settings runs are quick when they work; one that hangs must not hold an operation.
constexpr auto kSettingsLimit = 20s;
constexpr std::string_view kNetFile = "net.json";
constexpr std::string_view kInternetSettings = R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

struct Latch {
  Mutex mu;  // held across the one attempt: later callers wait for it
  bool tried GUARDED_BY(mu) = false;
  bool ok GUARDED_BY(mu) = true;
};
Latch& latch() {
  static Latch l;
  return l;
}

std::string registryProxy() {
  auto k = reg::OpenKey(reg::HKCU, kInternetSettings, reg::Read);
  if (!k) return "";
  auto enable = k->GetIntegerValue("ProxyEnable");
  if (!enable || *enable == 0) return "";
  auto srv = k->GetStringValue("ProxyServer");
  if (!srv) return "";
  return pickProxy(*srv);
}

}  // namespace

bool LoadNet() {
  auto b = fs::ReadFile(paths::Join(kNetFile), 1u << 20);
  if (!b) return false;
  NetCfg c;
  if (!json::Decode(*b, c)) return false;
  return c.proxy;
}

Status SaveNet(bool proxy) {
  std::string path = paths::Join(kNetFile);
  if (auto d = fs::MkdirAll(winpath::Dir(path), 0755); !d) return Fail(d.error());
  auto body = json::EncodeIndent(NetCfg{proxy});
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(path, *body, 0644);
}

std::string SystemProxy() {
  std::string p;
  for (std::string_view name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v = platform::Getenv(name);
    if (!text::TrimSpace(v).empty()) {
      p = withScheme(v);
      break;
    }
  }
  if (p.empty()) p = registryProxy();
  // Only a plain proxy address goes to winget's command line; anything else counts as none.
  return proxyValid(p) ? p : "";
}

bool ensureProxyFeature() {
  auto& l = latch();
  MutexLock lk(l.mu);
  if (l.tried) return l.ok;
  l.tried = true;
  auto r = detail::runWinget({"settings", "--enable", "ProxyCommandLineOptions"}, kSettingsLimit);
  if (r.Failed() || (r.out.find("需要") != std::string::npos && r.out.find("管理员") != std::string::npos)) l.ok = false;
  return l.ok;
}

bool ProxyFeatureEnabled() {
  auto r = detail::runWinget({"settings", "export"}, kSettingsLimit, false);
  if (r.Failed()) return false;
  return settingsExportOn(r.out);
}

namespace detail {
void resetNet() {
  auto& l = latch();
  MutexLock lk(l.mu);
  l.tried = false;
  l.ok = true;
}
}  // namespace detail

}  // namespace veltrane::winget

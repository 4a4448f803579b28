// Start at log-on: a POST switches, any other method reads.
#include "app/routes.h"
#include "base/json_record.h"
#include "internal/autostart/autostart.h"
#include "platform/registry.h"

namespace veltrane::app {

namespace {

struct autostartBody {
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(autostartBody);
VELTRANE_JSON(autostartBody, enabled)

// The switch lives in the registry: while a damaged hive file lies kept aside, the reply says so.
void withDamage(Reply& w, json::Value v) {
  if (auto d = platform::reg::DamagedNotice()) v["damaged"] = *d;
  jsonResp(w, 200, std::move(v));
}

}  // namespace

void handleAutostart(const Request& r, Reply& w) {
  if (r.method != "POST") return withDamage(w, json::Object({{"enabled", autostart::Enabled()}}));
  auto b = DecodeBody<autostartBody>(r, w);
  if (!b) return;
  if (auto s = autostart::Set(b->enabled); !s) return errorResp(w, 400, s.error().text());
  withDamage(w, json::Object({{"enabled", autostart::Enabled()},
                              {"message", b->enabled ? "已设为开机自启，下次登录会自动在后台跑" : "已关闭开机自启"}}));
}

}  // namespace veltrane::app

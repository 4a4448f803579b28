// The skin's routes: the settings and the background picture.
#include "app/routes.h"
#include "base/json_record.h"
#include "base/sniff.h"
#include "internal/skin/skin.h"

namespace veltrane::app {

namespace {

// Read a little past the limit, so that an oversized picture is refused as too big.
constexpr size_t kImageRead = 13u << 20;

json::Value skinReply(const skin::Config& c, bool hasImage) {
  auto v = json::Parse(json::Encode(c).value_or("{}")).value_or(json::Value::object());
  v["hasImage"] = hasImage;
  return v;
}

}  // namespace

void handleSkin(const Request& r, Reply& w) {
  if (r.method != "POST") return jsonResp(w, 200, skinReply(skin::Load(), skin::HasImage()));
  // Keys missing from the body count as empty or zero; Save refuses or clamps them.
  skin::Config c{"", "", "", "", 0, 0, 0, 0, 0, 0, 0, "", false};
  if (!DecodeInto(r, w, c)) return;
  if (auto s = skin::Save(c); !s) return errorResp(w, 400, s.error().text());
  jsonResp(w, 200, json::Object({{"message", "已保存"}, {"mode", skin::Load().mode}, {"hasImage", skin::HasImage()}}));
}

void handleSkinImage(const Request& r, Reply& w) {
  if (r.method == "POST") {
    std::string_view body = r.body;
    if (body.size() > kImageRead) body = body.substr(0, kImageRead);
    if (auto s = skin::SaveImage(body); !s) return errorResp(w, 400, s.error().text());
    return jsonResp(w, 200, json::Object({{"message", "背景图已保存"}, {"bytes", body.size()}}));
  }
  if (r.method == "DELETE") {
    if (auto s = skin::ClearImage(); !s) return errorResp(w, 500, s.error().text());
    return jsonResp(w, 200, json::Object({{"message", "背景图已清除"}}));
  }
  auto data = skin::ReadImage();
  if (!data || data->empty()) return errorResp(w, 404, "没有背景图");
  std::string type = sniff::DetectContentType(*data);
  w.Bytes(200, type, std::move(*data));
  w.SetHeader("Cache-Control", "no-cache");
  // The bytes are whatever was uploaded and are served from our own origin: an HTML file opened
  // here must not run. Images and CSS backgrounds are unaffected.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'");
}

}  // namespace veltrane::app

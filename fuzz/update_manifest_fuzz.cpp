// libFuzzer target for the update server's manifest: any bytes must decode or be refused, and a
// decoded manifest must go through the field checks, address resolution and signature check of
// both editions, and the version order, without a sanitizer report.
// fuzz-sources: internal/update/manifest.cpp base/json.cpp base/text.cpp base/url.cpp base/base64.cpp base/ed25519.cpp
// fuzz-libs: -lcurl -lcrypto
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  update::Manifest m;
  if (!json::DecodeFirst(bytes, m)) return 0;
  constexpr std::string_view kEndpoint = "https://dl.example.com/download/veltrane/stable.json";
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  for (bool dev : {false, true}) {
    update::Manifest copy = m;
    (void)update::detail::ValidateManifest(copy, kEndpoint, {dev, "dl.example.com", key});
  }
  (void)update::SignPayload(m);
  (void)update::detail::Newer(m.version, m.channel);
  if (update::detail::NormalizeVersion(m.version).empty()) __builtin_trap();
  return 0;
}

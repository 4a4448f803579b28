// The manifest's checks, its signed text and version order: no state, no machine.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "internal/update/update.h"

namespace veltrane::update {

VELTRANE_JSON(Manifest, channel, version, url, size, sha256, notes, mandatory, published_at, signature)

namespace {

// 200 MiB, that is 209,715,200 bytes.
constexpr int64_t kMaxSize = 200ll << 20;

// Lower case only, so the digest must go through digestText first.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The version names the installer's file: nothing that could leave the download folder or
// mean something to the shell.
bool fileSafe(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::string digestText(std::string_view sha) { return text::ToLower(text::TrimSpace(sha)); }

// Checks the signature over SignPayload(m), so the address in m must already have its final form.
// The key and the signature are base64 and must decode to Ed25519's exact sizes before they are
// used.
veltrane::Status verifySignature(const Manifest& m, const std::string& keyText) {
  if (text::TrimSpace(m.signature).empty()) return Fail("更新清单缺少签名");
  auto key = base64::Decode(keyText);
  if (!key || key->size() != ed25519::kPublicKeySize) return Fail("更新公钥配置无效");
  auto sig = base64::Decode(m.signature);
  if (!sig || sig->size() != ed25519::kSignatureSize) return Fail("更新签名格式无效");
  if (!ed25519::Verify(*key, SignPayload(m), *sig)) return Fail("更新清单签名校验失败");
  return Ok();
}

std::array<int64_t, 4> versionNumbers(std::string_view v) {
  std::array<int64_t, 4> out{};
  auto parts = text::Split(detail::NormalizeVersion(v), ".");
  for (size_t i = 0; i < out.size() && i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() > 1 && p[0] == '+') p.remove_prefix(1);  // as Go's Atoi
    int64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // A part counts only if the whole of it is a number that fits; otherwise it is 0. "1.2.3-rc1"
    // therefore compares as 1.2.0.0.
    out[i] = ec == std::errc() && end == p.data() + p.size() ? n : 0;
  }
  return out;
}

}  // namespace

// The signer must build the same text byte for byte: changing the order, the line breaks or the
// true/false wording invalidates existing signatures. The digest is trimmed and lowered, so its
// spelling in the manifest does not matter.
std::string SignPayload(const Manifest& m) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", m.channel, m.version, m.url, digestText(m.sha256), m.size,
                     m.mandatory ? "true" : "false");
}

namespace detail {

std::string NormalizeVersion(std::string_view raw) {
  std::string v = text::ToLower(raw);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  v = std::string(text::TrimSpace(v));
  if (v.empty()) return "0.0.0.0";
  auto parts = text::Split(v, ".");
  while (parts.size() < 4) parts.push_back("0");
  parts.resize(4);
  return text::Join(parts, ".");
}

// The first differing part decides, as a number, so 1.10 is newer than 1.9. Equal versions are not
// newer.
bool Newer(std::string_view remote, std::string_view local) {
  auto r = versionNumbers(remote), l = versionNumbers(local);
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != l[i]) return r[i] > l[i];
  return false;
}

// Changes m: on success its address is absolute, and callers should keep this m rather than the
// decoded text.
veltrane::Status ValidateManifest(Manifest& m, std::string_view endpoint, const Trust& trust) {
  if (text::TrimSpace(m.version).empty()) return Fail("更新清单缺少版本号");
  if (!fileSafe(NormalizeVersion(m.version))) return Fail("更新清单版本号格式不对");
  if (text::TrimSpace(m.url).empty()) return Fail("更新清单缺少下载地址");
  if (m.size < 1 || m.size > kMaxSize) return Failf("更新包大小异常：{}", m.size);
  std::string sha = digestText(m.sha256);
  if (sha.size() != 64) return Fail("更新包 SHA256 缺失");
  if (!std::all_of(sha.begin(), sha.end(), isHex)) return Fail("更新包 SHA256 格式不对");
  // A relative address is resolved against the manifest's and used in that form from here on:
  // for the host check, the signature and the download.
  if (!url::HasScheme(m.url)) {
    auto resolved = url::Resolve(endpoint, m.url);
    if (!resolved) return Fail("更新包下载地址格式不对");
    m.url = *resolved;
  }
  auto u = url::Parse(m.url);
  if (!u) return Fail("更新包下载地址格式不对");
  // The port is part of the comparison, and an empty trusted host matches nothing. The dev edition
  // skips this check but not the signature.
  if (!trust.dev && (u->scheme != "https" || trust.trustedHost.empty() || !text::EqualFold(u->HostPort(), trust.trustedHost))) {
    return Failf("更新包地址不在受信域名：{}", u->HostPort());
  }
  return verifySignature(m, trust.publicKey);
}

}  // namespace detail

}  // namespace veltrane::update

#include "internal/secure/secure.h"

#include "base/base64.h"
#include "base/text.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"
#include "platform/secret.h"

namespace veltrane::secure {

namespace {

std::string tokenFile() { return paths::Join("token.dat"); }

}  // namespace

Status SaveToken(std::string_view token) {
  std::string_view t = text::TrimSpace(token);
  if (t.empty()) return Fail("内容不能为空", Errc::kInvalid);
  // Sealed and encoded before the file is touched: never a half-protected file.
  auto blob = platform::secret::Protect(t);
  if (!blob) return Fail(Error("DPAPI 加密失败: " + blob.error().text()));
  if (auto st = platform::fs::MkdirAll(paths::Home(), 0755); !st) return st;
  return platform::fs::WriteFileAtomic(tokenFile(), base64::Encode(*blob), 0600);
}

std::string LoadToken() {
  std::string token;
  // One this user cannot read (damaged, or sealed for another user or machine) is kept aside.
  (void)paths::ReadStored(tokenFile(), "登录凭据", [&](std::string_view content) -> Status {
    std::string_view c = text::TrimSpace(content);
    auto blob = c.empty() ? std::nullopt : base64::Decode(c);
    if (!blob || blob->empty()) return Fail(std::string("damaged"), Errc::kCorrupt);
    auto plain = platform::secret::Unprotect(*blob);
    if (!plain) return Fail(std::string("damaged"), Errc::kCorrupt);
    token = std::string(text::TrimSpace(*plain));
    return Ok();
  }, 1 << 20);
  return token;
}

std::optional<std::string> TokenDamage() { return paths::DamagedNotice(tokenFile()); }

Status ClearToken() {
  std::string f = tokenFile();
  if (!platform::fs::Lstat(f)) return Ok();
  return platform::fs::Remove(f);
}

}  // namespace veltrane::secure

// libFuzzer target for the avatar proxy's address check on addresses the account service sends:
// never a crash, only http and https pass, and case never changes the answer.
// fuzz-sources: internal/account/avatar_url.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/account/avatar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  if (size < 2) return 0;
  uint16_t port = uint16_t(data[0] << 8 | data[1]);
  std::string url(reinterpret_cast<const char*>(data + 2), size - 2);
  bool ok = account::AvatarAllowed(url, port);
  std::string upper = url;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (account::AvatarAllowed(upper, port) != ok) __builtin_trap();
  if (ok && !(upper.starts_with("HTTP://") || upper.starts_with("HTTPS://"))) __builtin_trap();
  return 0;
}

// The user's avatar, fetched for the page and kept: one image, until the profile names another.
// The address check is apart, in avatar_url.cpp, so that its fuzz target links nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::account {

// Whether the avatar proxy may fetch url: http or https, and never a loopback address on ownPort,
// this program's own listener, which would take the request for its page's own call.
bool AvatarAllowed(std::string_view url, uint16_t ownPort);

struct AvatarImage {
  std::string type;  // sniffed from the bytes
  std::string data;
};

// The image at url (the profile's avatar address), from the kept copy when url is the one last
// fetched. None for an address AvatarAllowed refuses (redirects included), a failed fetch, a status
// other than 200 or an empty body.
std::optional<AvatarImage> Avatar(const std::string& url, uint16_t ownPort);

namespace detail {
// Tests: forgets the kept image.
void ResetAvatarCache();
}  // namespace detail

}  // namespace veltrane::account

// The avatar proxy's address check, apart so that its fuzz target links nothing else.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrane::app {

// Whether the avatar proxy may fetch url: http or https, and never a loopback address on ownPort,
// this program's own listener, which would take the request for its page's own call.
bool AvatarAllowed(std::string_view url, uint16_t ownPort);

}  // namespace veltrane::app

// Number parsing shared by the network readers. Internal to platform/linux.
#pragma once

#include <charconv>
#include <string_view>

namespace veltrane::platform::net::detail {

template <typename T>
bool parseNum(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace veltrane::platform::net::detail

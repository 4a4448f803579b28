// Standard Base64 (RFC 4648 alphabet with "=" padding): stored tokens and signature texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::base64 {

std::string Encode(std::string_view in);

// Strict standard decoding: padding required, unused trailing bits zero, nothing outside the
// alphabet except line breaks, which are skipped as Go's decoder skips them. nullopt otherwise.
std::optional<std::string> Decode(std::string_view in);

}  // namespace veltrane::base64

// Content sniffing by the WHATWG MIME Sniffing table, as Go's http.DetectContentType has it: the
// type a browser would give a body whose type is not declared. Looks at the first 512 bytes and
// always answers, "application/octet-stream" when nothing matches and the bytes are not text.
// For uploaded pictures, avatars and program icons.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::sniff {

inline constexpr size_t kSniffLen = 512;

std::string DetectContentType(std::string_view data);

}  // namespace veltrane::sniff

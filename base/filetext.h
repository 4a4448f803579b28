// Text files as editors save them.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::text {

// A text file's bytes as UTF-8: a UTF-8 byte-order mark dropped, UTF-16 (with its mark in either
// order, or little-endian text without one) converted. Line ends stay.
std::string FileText(std::string_view bytes);

}  // namespace veltrane::text

// COMPOUND_TEXT, the ISO 2022 form in which Xt and Motif programs give their window names: each run
// of characters is in the set an escape sequence designated last (GB 2312, JIS X 0208, KS C 5601,
// the ISO 8859 parts, UTF-8 segments, named extended segments).
#pragma once

#include <string>
#include <string_view>

namespace veltrane::platform::x11 {

// The UTF-8 text of a COMPOUND_TEXT value. A character of a set not known here, or a broken
// sequence, becomes U+FFFD; direction marks and controls other than tab and newline are dropped.
std::string FromCompoundText(std::string_view ct);

}  // namespace veltrane::platform::x11

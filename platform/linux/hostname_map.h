// The one Windows spelling of each host file name, and back. Internal to platform/linux.
//
// A host name is any run of bytes; a Windows name is UTF-16 (here UTF-8 text) without
// < > : " | ? * \ or control characters, and Windows strips its trailing dots and blanks. So that
// every host file shows (and a scan sees it), each byte Windows cannot spell becomes the
// private-use code point U+F000 + byte, as Unix layers on Windows do for the forbidden characters:
//   - a byte that is not part of valid UTF-8 (U+F080..U+F0FF), NUL, '/' and controls 0x01..0x1F;
//   - < > : " | ? * and \ (U+F03C, U+F03A, ...);
//   - each dot or blank of the trailing run (U+F02E, U+F020), so "a." and "a" stay two files;
//   - each byte of a host character that is itself one of those private-use code points, so a
//     host name already holding one comes back unchanged.
// Everything else is kept: a name Windows can spell (and holding none of those code points) is
// never changed. Every host name has exactly one Windows spelling, which is valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform::detail {

// The Windows spelling of a host name.
std::string WindowsName(std::string_view host);

// The host name of a Windows name; nullopt when the name spells no host name: a forbidden
// character, invalid UTF-8, a trailing dot or blank, any spelling other than the one WindowsName
// gives, "." or "..". Windows would open "a." as "a"; refusing it keeps one spelling per file, so
// no alias can slip past a guard that compares Windows paths.
std::optional<std::string> HostName(std::string_view win);

}  // namespace veltrane::platform::detail

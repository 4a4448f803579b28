// The process log: one file for the whole process, every line prefixed with the local
// "YYYY/MM/DD HH:MM:SS " and written in one write, so concurrent writers interleave by whole lines.
// Until Open succeeds, lines go to standard error.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace veltrane::log {

// Opens hostPath for appending (0600, an older log of ours tightened to it; never through a link at
// the last element).
Status Open(const std::string& hostPath);
// Flushes and closes; later lines go to standard error again.
void Close();
bool IsOpen();

void Line(std::string_view text);
// A line of the caller's own form, written as it is (no stamp added) through the same handle: a
// second handle on the log is refused while this process holds it open.
void Raw(std::string_view text);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  Line(fmt::format(f, std::forward<A>(a)...));
}

// Tests: capture lines in memory instead of the file (pass nullptr to stop).
void CaptureForTest(std::string* sink);

}  // namespace veltrane::log

// Start at log-on: one string value under the current user's Run key, holding the quoted path of
// this executable. No administrator rights are needed and switching off leaves nothing behind.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane::autostart {

inline constexpr const char* kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// The running executable's full Windows path.
Result<std::string> ExePath();

// "Veltrane", or "VeltraneDev" when VELTRANE_EDITION is "dev" in any case.
std::string valueName();

// True when the value holds the quoted executable path (surrounding blanks and case ignored).
// False on every failure: no path, no key, no value, not a string, another path.
bool Enabled();

// Writes or deletes the value. The key is opened, never created; deleting a missing value succeeds.
Status Set(bool on);

}  // namespace veltrane::autostart

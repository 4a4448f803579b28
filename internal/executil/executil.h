// Prepared hidden child processes, above all Windows PowerShell scripts with UTF-8 output.
#pragma once

#include <string>
#include <string_view>

#include "platform/exec.h"

namespace veltrane::executil {

inline constexpr uint32_t createNoWindow = platform::exec::kCreateNoWindow;

// A prepared, unstarted PowerShell command for script. The caller starts it, waits, applies its own
// time limit if any and reads the output as UTF-8.
platform::exec::Command PowerShell(std::string_view script);

// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe when it exists, else the bare name.
std::string windowsPowerShell();

// Marks a command to start with a hidden window and no console.
void Hidden(platform::exec::Command& cmd);

}  // namespace veltrane::executil

// What the files of the child-process layer share: the program lookup, the environment a child
// gets and the test hooks that may answer a command instead of a child.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec.h"

namespace veltrane::platform::exec::detail {

// The Windows path of the program to run (PATHEXT, the search path, dir for a relative one).
std::optional<std::string> Locate(std::string_view program, std::string_view dir);

// The child's environment as NAME=value lines.
std::vector<std::string> ChildEnv(const Command& cmd);

// The recorder notes the command; a hook's or the recorder's answer, when one is given.
std::optional<HookReply> AskHooks(const Command& cmd);

}  // namespace veltrane::platform::exec::detail

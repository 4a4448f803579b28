// The cleaner's way to the chat service, set once by start-up before any task runs. Unset, the AI
// review is unavailable and the analysis judges by local rules.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace veltrane::cleaner {

// System text, user text, model name (empty: the service's default) and a time limit in seconds.
using ChatFunc = std::function<Result<std::string>(const std::string& system, const std::string& user,
                                                   const std::string& model, int timeoutSec)>;
extern ChatFunc ChatHook;
// Whether a login token is stored.
extern std::function<bool()> ChatReadyHook;

}  // namespace veltrane::cleaner

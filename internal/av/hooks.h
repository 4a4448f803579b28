// The engine's way to the chat service, set once by start-up before any task runs.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace veltrane::av {

// System text, user text and model name (empty: the service's default); waits up to 120 s.
using ChatFunc = std::function<Result<std::string>(const std::string& system, const std::string& user,
                                                   const std::string& model)>;
extern ChatFunc ChatHook;
// Whether a login token is stored.
extern std::function<bool()> ChatReadyHook;

}  // namespace veltrane::av

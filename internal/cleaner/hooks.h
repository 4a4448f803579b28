// The cleaner's way to the chat service, put in place once by start-up before any task runs. Unset,
// the AI review is unavailable and the analysis judges by local rules.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/seam.h"

namespace veltrane::cleaner {

// System text, user text, model name (empty: the service's default) and a time limit in seconds.
using ChatFunc = std::function<Result<std::string>(const std::string& system, const std::string& user,
                                                   const std::string& model, int timeoutSec)>;
// Whether a login token is stored.
using ChatReadyFunc = std::function<bool()>;

// Start-up's hooks, for the life of the program.
void SetChatHook(ChatFunc fn);
void SetChatReadyHook(ChatReadyFunc fn);

// A test's stand-in for the life of the object, in force over start-up's.
class ScopedChatHook : public Seam<ChatFunc>::Scoped {
 public:
  explicit ScopedChatHook(ChatFunc fn);
};
class ScopedChatReadyHook : public Seam<ChatReadyFunc>::Scoped {
 public:
  explicit ScopedChatReadyHook(ChatReadyFunc fn);
};

// The hooks in force now; empty when there is none.
ChatFunc ChatHook();
ChatReadyFunc ChatReadyHook();

}  // namespace veltrane::cleaner

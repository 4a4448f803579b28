// The engine's way to the chat service. Start-up sets it once, for the life of the process, before
// any task runs; a test sets a stand-in for the life of a Scoped object.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/seam.h"

namespace veltrane::av::review {

// System text, user text and model name (empty: the service's default); waits up to 120 s.
using ChatFunc = std::function<Result<std::string>(const std::string& system, const std::string& user,
                                                   const std::string& model)>;
// Whether a login token is stored.
using ChatReadyFunc = std::function<bool()>;

// Start-up's, for the life of the process.
void SetChat(ChatFunc fn);
void SetChatReady(ChatReadyFunc fn);

// A test's stand-in, in force over start-up's while the object lives.
class ScopedChat : public Seam<ChatFunc>::Scoped {
 public:
  explicit ScopedChat(ChatFunc fn);
};
class ScopedChatReady : public Seam<ChatReadyFunc>::Scoped {
 public:
  explicit ScopedChatReady(ChatReadyFunc fn);
};

// The ones in force; empty while none is set.
ChatFunc chatHook();
ChatReadyFunc chatReadyHook();

}  // namespace veltrane::av::review

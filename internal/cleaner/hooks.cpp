#include "internal/cleaner/hooks.h"

namespace veltrane::cleaner {

namespace {

struct Hooks {
  Seam<ChatFunc> chat;
  Seam<ChatReadyFunc> ready;
};

Hooks& hooks() {
  static Hooks* h = new Hooks;  // never destroyed: tasks may read it while the process ends
  return *h;
}

}  // namespace

ScopedChatHook::ScopedChatHook(ChatFunc fn) : Scoped(hooks().chat, std::move(fn)) {}

ScopedChatReadyHook::ScopedChatReadyHook(ChatReadyFunc fn) : Scoped(hooks().ready, std::move(fn)) {}

ChatFunc ChatHook() { return hooks().chat.Get(); }

ChatReadyFunc ChatReadyHook() { return hooks().ready.Get(); }

}  // namespace veltrane::cleaner

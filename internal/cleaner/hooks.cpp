#include "internal/cleaner/hooks.h"

#include "base/wiring.h"

namespace veltrane::cleaner {

namespace {

struct Hooks {
  Wiring<ChatFunc> chat;
  Wiring<ChatReadyFunc> ready;
  Seam<ChatFunc> chatStandIn;
  Seam<ChatReadyFunc> readyStandIn;
};

Hooks& hooks() {
  static Hooks* h = new Hooks;  // never destroyed: tasks may read it while the process ends
  return *h;
}

}  // namespace

void SetChatHook(ChatFunc fn) { hooks().chat.Set(std::move(fn)); }

void SetChatReadyHook(ChatReadyFunc fn) { hooks().ready.Set(std::move(fn)); }

ScopedChatHook::ScopedChatHook(ChatFunc fn) : Scoped(hooks().chatStandIn, std::move(fn)) {}

ScopedChatReadyHook::ScopedChatReadyHook(ChatReadyFunc fn) : Scoped(hooks().readyStandIn, std::move(fn)) {}

ChatFunc ChatHook() {
  if (auto fn = hooks().chatStandIn.Get()) return fn;
  return hooks().chat.Get();
}

ChatReadyFunc ChatReadyHook() {
  if (auto fn = hooks().readyStandIn.Get()) return fn;
  return hooks().ready.Get();
}

}  // namespace veltrane::cleaner

#include "internal/avreview/chat.h"

#include "base/wiring.h"

namespace veltrane::av::review {

namespace {

Wiring<ChatFunc> chatWired;
Wiring<ChatReadyFunc> chatReadyWired;
Seam<ChatFunc> chatSeam;
Seam<ChatReadyFunc> chatReadySeam;

}  // namespace

void SetChat(ChatFunc fn) { chatWired.Set(std::move(fn)); }
void SetChatReady(ChatReadyFunc fn) { chatReadyWired.Set(std::move(fn)); }

ScopedChat::ScopedChat(ChatFunc fn) : Scoped(chatSeam, std::move(fn)) {}
ScopedChatReady::ScopedChatReady(ChatReadyFunc fn) : Scoped(chatReadySeam, std::move(fn)) {}

ChatFunc chatHook() {
  if (auto fn = chatSeam.Get()) return fn;
  return chatWired.Get();
}
ChatReadyFunc chatReadyHook() {
  if (auto fn = chatReadySeam.Get()) return fn;
  return chatReadyWired.Get();
}

}  // namespace veltrane::av::review

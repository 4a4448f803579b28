#include "internal/avreview/chat.h"

namespace veltrane::av {

namespace {

Seam<ChatFunc> chatSeam;
Seam<ChatReadyFunc> chatReadySeam;

}  // namespace

ScopedChat::ScopedChat(ChatFunc fn) : Scoped(chatSeam, std::move(fn)) {}
ScopedChatReady::ScopedChatReady(ChatReadyFunc fn) : Scoped(chatReadySeam, std::move(fn)) {}

ChatFunc chatHook() { return chatSeam.Get(); }
ChatReadyFunc chatReadyHook() { return chatReadySeam.Get(); }

}  // namespace veltrane::av

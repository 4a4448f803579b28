#include <gtest/gtest.h>

#include "internal/avreview/chat.h"

namespace veltrane::av::review {
namespace {

std::string answer(const ChatFunc& fn) { return fn ? fn("", "", "").value_or("failed") : "none"; }

// Start-up's hook is a plain setting; a test's stand-in is in force over it only while it lives.
TEST(ChatWiring, StandInOverStartUpsOnlyWhileItLives) {
  EXPECT_EQ(answer(chatHook()), "none");
  EXPECT_FALSE(chatReadyHook());
  SetChat([](const std::string&, const std::string&, const std::string&) -> Result<std::string> { return "start-up"; });
  SetChatReady([] { return true; });
  EXPECT_EQ(answer(chatHook()), "start-up");
  {
    ScopedChat standIn([](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
      return "stand-in";
    });
    ScopedChatReady notReady([] { return false; });
    EXPECT_EQ(answer(chatHook()), "stand-in");
    EXPECT_FALSE(chatReadyHook()());
  }
  EXPECT_EQ(answer(chatHook()), "start-up");
  EXPECT_TRUE(chatReadyHook()());
  SetChat({});
  SetChatReady({});
  EXPECT_EQ(answer(chatHook()), "none");
}

}  // namespace
}  // namespace veltrane::av::review

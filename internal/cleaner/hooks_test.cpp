#include <gtest/gtest.h>

#include "internal/cleaner/hooks.h"

namespace veltrane::cleaner {
namespace {

std::string answer(const ChatFunc& fn) { return fn ? fn("", "", "", 1).value_or("failed") : "none"; }

// Start-up's hook is a plain setting; a test's stand-in is in force over it only while it lives.
TEST(ChatWiring, StandInOverStartUpsOnlyWhileItLives) {
  EXPECT_EQ(answer(ChatHook()), "none");
  EXPECT_FALSE(ChatReadyHook());
  SetChatHook([](const std::string&, const std::string&, const std::string&, int) -> Result<std::string> {
    return "start-up";
  });
  SetChatReadyHook([] { return true; });
  EXPECT_EQ(answer(ChatHook()), "start-up");
  {
    ScopedChatHook standIn([](const std::string&, const std::string&, const std::string&, int) -> Result<std::string> {
      return "stand-in";
    });
    ScopedChatReadyHook notReady([] { return false; });
    EXPECT_EQ(answer(ChatHook()), "stand-in");
    EXPECT_FALSE(ChatReadyHook()());
  }
  EXPECT_EQ(answer(ChatHook()), "start-up");
  EXPECT_TRUE(ChatReadyHook()());
  SetChatHook({});
  SetChatReadyHook({});
  EXPECT_EQ(answer(ChatHook()), "none");
}

}  // namespace
}  // namespace veltrane::cleaner

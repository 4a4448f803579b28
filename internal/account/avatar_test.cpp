/*
 * Runs the avatar address check over a table of addresses, with 8787 as the program's own port.
 */
#include "internal/account/avatar.h"

#include <gtest/gtest.h>

namespace veltrane::account {
namespace {

TEST(AvatarAllowed, RefusesOtherSchemesAndOnlyLoopbackOnTheOwnPort) {
  // Loopback passes on 8788 and on the implied port 80, but is refused on 8787 however it is
  // spelled: 2130706433 is 0x7F000001, which is 127.0.0.1. The last two rows fail on parsing, with
  // an empty host and an eleven-digit port.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://img.example.com/a.png", true},
      {"http://img.example.com:8787/a.png", true},
      {"http://127.0.0.1:8788/a.png", true},
      {"http://127.0.0.1/a.png", true},
      {"http://127.0.0.1:8787/api/quit", false},
      {"HTTP://LOCALHOST:8787/", false},
      {"http://127.1:8787/", false},
      {"http://2130706433:8787/", false},
      {"http://0.0.0.0:8787/", false},
      {"http://[::1]:8787/", false},
      {"http://[::ffff:127.0.0.1]:8787/", false},
      {"http://user@127.0.0.2:8787/", false},
      {"http://a.localhost:8787/", false},
      {"file:///etc/passwd", false},
      {"ftp://img.example.com/a.png", false},
      {"img.example.com/a.png", false},
      {"http://:8787/", false},
      {"http://127.0.0.1:99999999999/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AvatarAllowed(c.url, 8787), c.allowed) << c.url;
}

}  // namespace
}  // namespace veltrane::account

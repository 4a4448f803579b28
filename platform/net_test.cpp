#include <gtest/gtest.h>

#include "platform/net.h"

namespace veltrane::platform {
namespace {

constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:A000 0100007F:2253 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0A00000A:A001 0100007F:2253 01 00000000:00000000 00:00000000 00000000    33        0 3 1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 0000000000000000FFFF00000100007F:A002 0000000000000000FFFF00000100007F:2253 01 00000000:00000000 00:00000000 00000000 65534 0 4 1\n"
    "   1: 00000000000000000000000001000000:A003 00000000000000000000000001000000:2253 01 00000000:00000000 00:00000000 00000000 7 0 5 1\n";

TEST(PeerUid, FindsTheClientRowInBothTables) {
  struct Case {
    uint16_t peer;
    std::optional<uint32_t> uid;
  } cases[] = {{0xA000, 1000}, {0xA002, 65534}, {0xA003, 7}, {0xA001, std::nullopt}, {0x2253, std::nullopt}};
  for (const auto& c : cases) {
    auto r = PeerUidFromTables(kTcp, kTcp6, 0x2253, c.peer);
    if (c.uid) {
      ASSERT_TRUE(r) << c.peer;
      EXPECT_EQ(*r, *c.uid);
    } else {
      EXPECT_FALSE(r) << c.peer << " must not match a non-loopback or listening row";
    }
  }
}

}  // namespace
}  // namespace veltrane::platform

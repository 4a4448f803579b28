/*
 * Checks Encode and Decode against each other, against the host's base64 tool, and against a table
 * of accepted and refused texts.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "testing/host_tool.h"

namespace veltrane::base64 {
namespace {

TEST(Base64, RoundTripsAndMatchesTheBase64Tool) {
  // Lengths 0 to 3 cover each padding case. The last string needs its explicit length, as it
  // starts with a zero byte.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x80", 3)}) {
    auto enc = Encode(s);
    EXPECT_EQ(Decode(enc), s) << enc;
  }
  // printf adds no newline and -w0 turns off line wrapping, so the outputs can match exactly.
  EXPECT_EQ(Encode("hello world"), testing::HostOutput("printf 'hello world' | base64 -w0"));
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"Zm9v", "foo"},
           {"Zm8=", "fo"},
           {"Zg==", "f"},
           {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
           {"Zm8", std::nullopt},        // padding required
           {"Zm9=", std::nullopt},       // unused bits set
           {"Zh==", std::nullopt},
           {"Z===", std::nullopt},
           {"Zg==Zg==", std::nullopt},   // padding only at the end
           {"Zm 9v", std::nullopt},
           {"Zm-_", std::nullopt},       // URL alphabet
       }) {
    EXPECT_EQ(Decode(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace veltrane::base64

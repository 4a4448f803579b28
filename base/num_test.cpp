/*
 * Runs tables of inputs and expected results through the rounding and the two parsers, printing
 * the input of a row that fails.
 */
#include "base/num.h"

#include <cmath>

#include <gtest/gtest.h>

namespace veltrane::num {
namespace {

TEST(Num, Round1IsHalfUp) {
  // 0.25 and -0.25 are exact ties and show the upward direction on both sides of zero; 99.95
  // checks the carry into the whole part.
  const std::pair<double, double> cases[] = {{0.25, 0.3}, {0.35, 0.4}, {-0.25, -0.2}, {2.449, 2.4}, {0, 0}, {99.95, 100}};
  for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(Round1(in), want) << in;
}

TEST(Num, AtoiAsGo) {
  // The last rows sit on the int64 limits: the digits 9223372036854775808 pass with a minus sign
  // and fail without it.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"200", 200}, {"+7", 7}, {"-3", -3}, {"007", 7}, {"", std::nullopt}, {"abc", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt}, {"+", std::nullopt}, {"--1", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Atoi(in), want) << in;
}

TEST(Num, ParseFloatAsGo) {
  // "0x1p4" is 1 * 2^4 = 16, while "0x10" fails for lack of an exponent. Underflow gives 0 but
  // overflow gives nullopt.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"12.5", 12.5}, {"+1e3", 1000}, {"-0.5", -0.5}, {".5", 0.5}, {"5.", 5}, {"0x1p4", 16}, {"0x_1p4", 16},
      {"1e-400", 0}, {"", std::nullopt}, {"1e400", std::nullopt}, {"1_0", std::nullopt}, {"0x10", std::nullopt},
      {" 1", std::nullopt}, {"1,5", std::nullopt}, {"+-1", std::nullopt}, {"infx", std::nullopt}, {"--1", std::nullopt},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ParseFloat(in), want) << in;
  for (const char* s : {"Inf", "+inf", "INFINITY"}) EXPECT_EQ(ParseFloat(s), INFINITY) << s;
  EXPECT_EQ(ParseFloat("-Infinity"), -INFINITY);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(ParseFloat("nAn").value()));
  EXPECT_FALSE(ParseFloat("+NaN"));
}

}  // namespace
}  // namespace veltrane::num

// Numbers as Go's standard library reads and rounds them, for the texts and figures the system
// defines by Go's behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::num {

// math.Floor(v*10+0.5)/10: half up to one decimal, the rounding of every figure the pages show.
double Round1(double v);

// strconv.Atoi: an optional sign and decimal digits, nothing else (no spaces), within int64.
std::optional<int64_t> Atoi(std::string_view s);

// strconv.ParseFloat(s, 64): decimal and hexadecimal forms, "Inf", "Infinity" and "NaN" in any case
// with an optional sign; nullopt for a syntax error or a value beyond the double range.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace veltrane::num

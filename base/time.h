// Instants and their texts, with Go's semantics because the system's texts are defined by Go's
// reference layouts ("2006-01-02 15:04:05") and by Go's RFC 3339 forms.
//
// A Time is an instant with nanosecond precision plus the zone it is shown in: UTC, the process's
// local zone (TZ, read through libc), or a fixed offset met while parsing. The zero value is Go's
// zero time, 0001-01-01T00:00:00Z, shown in UTC. Times built from the clock or from Unix numbers
// are local, so their texts carry the local offset; a parsed time keeps the offset it was given.
// Unlike Go, a fixed zone keeps no abbreviation: "MST" prints it as "-0700".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrane {

namespace json {
using Value = nlohmann::ordered_json;
}

class Time {
 public:
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };

  Time() = default;

  // Go's time.Date: out-of-range fields carry over (month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone);
  // A wall time at a fixed offset east of UTC, as a parsed "+08:00" gives.
  static Time DateInOffset(int year, int month, int day, int hour, int min, int sec, int nsec,
                           int offsetSeconds);
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time FromUnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // undefined outside 1678..2262, as in Go
  // Saturates at the ends of system_clock's range (the zero time lies outside it).
  std::chrono::system_clock::time_point ToSys() const;
  int Nanosecond() const { return nsec_; }

  Time UTC() const { return withZone(Zone::kUTC, 0); }
  Time Local() const { return withZone(Zone::kLocal, 0); }
  Time InOffset(int offsetSeconds) const { return withZone(Zone::kFixed, offsetSeconds); }
  Zone Location() const { return zone_; }
  // Offset east of UTC in seconds at this instant in this time's zone, and the zone's abbreviation
  // ("UTC", the local "CST", or "" for a fixed offset).
  int Offset() const;
  std::string ZoneName() const;

  Time Add(std::chrono::nanoseconds d) const;
  // Saturates at the ends of the nanosecond range, as Go's Sub does.
  std::chrono::nanoseconds Sub(Time u) const;
  // Rounds down to a multiple of d since the zero time; d <= 0 returns t unchanged.
  Time Truncate(std::chrono::nanoseconds d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  // Instants compare; the zone they are shown in does not (Go's Equal, not Go's ==).
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Calendar fields in this time's zone.
  struct Civil {
    int64_t year;
    int month, day, hour, min, sec, nsec;
    int weekday;  // 0 = Sunday
    int yday;     // 1..366
    int offset;   // seconds east of UTC
  };
  Civil Fields() const;

 private:
  Time withZone(Zone z, int off) const {
    Time t = *this;
    t.zone_ = z;
    t.fixedOffset_ = z == Zone::kFixed ? off : 0;
    return t;
  }

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t fixedOffset_ = 0;
  Zone zone_ = Zone::kUTC;
};

// Go's layouts.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";

// Go's Time.Format with a reference layout, in the time's own zone (Local() first for local texts).
std::string Format(Time t, std::string_view layout);
// The JSON text of times: nine fraction digits at most, trailing zeros dropped, "Z" at UTC.
std::string FormatRFC3339Nano(Time t);

// Go's time.Parse: without a zone in the text the time is UTC. A parsed offset equal to the local
// zone's at that instant gives a local time, another a fixed one. Errors read like Go's.
Result<Time> Parse(std::string_view layout, std::string_view text);
// Go's time.ParseInLocation(layout, text, time.Local).
Result<Time> ParseInLocal(std::string_view layout, std::string_view text);
// What Go's time.Parse(time.RFC3339, ...) accepts, fractions included.
Result<Time> ParseRFC3339(std::string_view text);

// Go's Duration.String: "1.5s", "2m0s", "100ms", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// JSON hooks found by argument-dependent lookup: a string as Go's Time.MarshalJSON writes it;
// decoding takes a string, leaves the time alone on null and refuses anything else.
json::Value JsonEncode(const Time& t);
Status JsonDecode(const json::Value& v, Time& t);

}  // namespace veltrane

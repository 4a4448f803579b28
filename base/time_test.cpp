/*
 * Pins down how times and durations are written, read, normalised, compared and carried through
 * JSON, with Go's behaviour as the yardstick. Tests that depend on local time run in a fixture
 * that sets the process's TZ to fixed Pacific rules first and restores it last; some switch the
 * zone again midway, which the same restore undoes. The plain tests pin no zone, so what they
 * expect must hold in whatever zone the process has. Most checks are table rows, where a row pairs
 * an input with the exact text, instant or error it must give.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrane {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// US Pacific rules as a POSIX TZ string, so no zone files are needed.
constexpr const char* kPacific = "PST8PDT,M3.2.0,M11.1.0";

// Runs a test in a given local zone and puts the process's zone back afterwards.
class InZone : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and the C library works from a parsed copy of it. tzset
  // refreshes that copy, so a change to the variable alone might not reach local-time calls. Other
  // threads must not read the environment meanwhile.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The value is copied before SetZone runs, because setenv may invalidate the pointer that
    // getenv returned. The comma puts both assignments under the if.
    if (const char* old = getenv("TZ")) saved_ = old, hadTZ_ = true;
    SetZone(kPacific);
  }
  void TearDown() override {
    // An unset TZ means the system's default zone, which an empty string does not, so a variable
    // that was absent has to be removed rather than set to "".
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this second refresh the C library could go on using the test's zone after the
    // variable is back.
    tzset();
  }

 private:
  std::string saved_;
  // Tells a TZ that was set but empty from one that was not set; saved_ is "" in both cases.
  bool hadTZ_ = false;
};

using TimeFormat = InZone;
using TimeParse = InZone;
using TimeJson = InZone;
using TimeDate = InZone;

// One instant goes through every row. In Pacific time it falls on day 35 of the year (31 + 4) at
// hour 21, so padding, the 12-hour clock and the day-of-year forms all give different texts.
TEST_F(TimeFormat, ReferenceLayouts) {
  // Wed Feb  4 21:00:57.0123456 PST 2009
  const Time t = Time::FromUnixNano(1233810057012345600);
  // Zeros in a fraction fix its width and cut without rounding, so .0123456 under ".000000" gives
  // .012345. Nines drop trailing zeros, so ".999999999" gives .0123456. Text that is no layout
  // element is copied through: in "_3" the underscore stays and only the 3 becomes 9.
  struct Case {
    std::string_view layout, want;
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Wed Feb  4 21:00:57 2009"},
      {"Mon Jan _2 15:04:05 MST 2006", "Wed Feb  4 21:00:57 PST 2009"},
      {"Mon Jan 02 15:04:05 -0700 2006", "Wed Feb 04 21:00:57 -0800 2009"},
      {"02 Jan 06 15:04 MST", "04 Feb 09 21:00 PST"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Wednesday, 04-Feb-09 21:00:57 PST"},
      {kRFC3339, "2009-02-04T21:00:57-08:00"},
      {kRFC3339Nano, "2009-02-04T21:00:57.0123456-08:00"},
      {"3:04PM", "9:00PM"},
      {"3pm", "9pm"},
      {"06 01 02", "09 02 04"},
      // Three-letter names only count when no lower-case letter follows.
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan _2 15:04:05.000", "Feb  4 21:00:57.012"},
      {"Jan _2 15:04:05.000000", "Feb  4 21:00:57.012345"},
      {"Jan _2 15:04:05.000000000", "Feb  4 21:00:57.012345600"},
      {"15:04:05,000", "21:00:57,012"},
      {".99 .999999999", ".01 .0123456"},
      {kDateTime, "2009-02-04 21:00:57"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"2 02 _2 __2", "4 04  4  35"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4 5 05 _5", "0 00 _0 57 57 _57"},
      {"-07 -07:00 -0700 -07:00:00 -070000 Z07 Z07:00 Z0700", "-08 -08:00 -0800 -08:00:00 -080000 -08 -08:00 -0800"},
      {"2006/01/02 15:04:05 ", "2009/02/04 21:00:57 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(t, c.layout), c.want) << c.layout;

  // 21:00 PST is 05:00 UTC the next day. At offset zero the Z07:00 form writes a bare Z, while
  // -07:00 still writes digits.
  EXPECT_EQ(Format(t.UTC(), "15:04 MST Z07:00 -07:00"), "05:00 UTC Z +00:00");
  // The offset is in seconds east of UTC: 19800 is 5 h 30 min, which moves 05:00 UTC to 10:30. A
  // bare offset has no abbreviation, so MST falls back to the numeric form.
  EXPECT_EQ(Format(t.InOffset(5 * 3600 + 30 * 60), "15:04 MST"), "10:30 +0530");
  EXPECT_EQ(Format(t, "3:04 PM"), "9:00 PM");
  // Hour 0 is written as 12 on the 12-hour clock, and a lower-case pm in the layout gives a
  // lower-case am.
  EXPECT_EQ(Format(Time::Date(2009, 2, 4, 0, 5, 0, 0, Time::Zone::kUTC), "03:04 pm"), "12:05 am");
}

TEST_F(TimeFormat, RFC3339NanoDropsTrailingZerosAndZeroTimeIsUTC) {
  // A fraction of 520'000'000 ns shrinks to .52 and a zero fraction loses its point as well, while
  // 1 ns needs all nine digits. The July row expects -07:00 because daylight time applies then.
  struct Case {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time::Date(9999, 4, 12, 23, 20, 50, 520'000'000, Time::Zone::kUTC), "9999-04-12T23:20:50.52Z"},
      {Time::Date(1996, 12, 19, 16, 39, 57, 0, Time::Zone::kLocal), "1996-12-19T16:39:57-08:00"},
      {Time::Date(2024, 7, 1, 8, 0, 0, 120'000'000, Time::Zone::kLocal), "2024-07-01T08:00:00.12-07:00"},
      {Time::DateInOffset(0, 1, 1, 0, 0, 0, 1, 60), "0000-01-01T00:00:00.000000001+00:01"},
      {Time::DateInOffset(2020, 1, 1, 0, 0, 0, 0, 23 * 3600 + 59 * 60), "2020-01-01T00:00:00+23:59"},
      {Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);

  // POSIX counts offsets westwards, so "CST-8" lies eight hours east of UTC and prints +08:00.
  SetZone("CST-8");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixMilli(1700000000123)), "2023-11-15T06:13:20.123+08:00");
  // The zero time stays in UTC even though the local zone is now eight hours ahead.
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  // A local zone at offset zero is written as Z, not as +00:00.
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
}

TEST_F(TimeDate, NormalisesFieldsAndResolvesLocalTransitionsAsGo) {
  // Fields outside their range carry into the next larger one: hour -17 on the 19th is 7:00 on the
  // 18th, month 23 of 2010 is November 2011, and day -43 of January 2012 is 18 November, as day 0
  // is 31 December. In the autumn rows 1:00 and 2:00 lie 7200 s apart because that hour runs
  // twice. The missing 2:30 is taken at the daylight offset of -7 h, giving 09:30 UTC, which is
  // 1:30 PST.
  struct Case {
    int y, mo, d, h, mi, s, ns;
    int64_t unix;
  } cases[] = {
      {2011, 11, 6, 1, 0, 0, 0, 1320566400},    // 1:00 PDT (the first of two)
      {2011, 11, 6, 1, 59, 59, 0, 1320569999},  // 1:59:59 PDT
      {2011, 11, 6, 2, 0, 0, 0, 1320573600},    // 2:00 PST
      {2011, 3, 13, 1, 0, 0, 0, 1300006800},    // 1:00 PST
      {2011, 3, 13, 1, 59, 59, 0, 1300010399},  // 1:59:59 PST
      {2011, 3, 13, 3, 0, 0, 0, 1300010400},    // 3:00 PDT
      {2011, 3, 13, 2, 30, 0, 0, 1300008600},   // 2:30 does not exist: 1:30 PST
      {2012, 12, 24, 0, 0, 0, 0, 1356336000},
      {2011, 11, 18, 7, 56, 35, 0, 1321631795},
      {2011, 11, 19, -17, 56, 35, 0, 1321631795},
      {2011, 11, 17, 31, 56, 35, 0, 1321631795},
      {2011, 11, 18, 6, 116, 35, 0, 1321631795},
      {2011, 10, 49, 7, 56, 35, 0, 1321631795},
      {2011, 11, 18, 7, 55, 95, 0, 1321631795},
      {2011, 11, 18, 7, 56, 34, 1'000'000'000, 1321631795},
      {2011, 12, -12, 7, 56, 35, 0, 1321631795},
      {2012, 1, -43, 7, 56, 35, 0, 1321631795},
      {2012, -1, 18, 7, 56, 35, 0, 1321631795},
      {2010, 23, 18, 7, 56, 35, 0, 1321631795},
      {1970, 1, 15297, 7, 56, 35, 0, 1321631795},
      {1970, 1, -25508, 7, 56, 35, 0, -2203949005 + 8 * 3600},  // 1900-02-28, before Unix time
  };
  for (const auto& c : cases) {
    // The expected seconds include the Pacific offset, so kLocal here relies on the zone set by
    // the fixture: 7:56:35 on 18 November is 15:56:35 UTC.
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Time::Zone::kLocal);
    EXPECT_EQ(t.Unix(), c.unix) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
  }
}

TEST(Time, ZeroValueConversionsAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // A default Time is midnight UTC on 1 January of year 1, not the Unix epoch, which is why
  // FromUnix(0) must not count as zero below.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Location(), Time::Zone::kUTC);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // A 64-bit count of nanoseconds around 1970 reaches back only to 1677, so year 1 cannot be held
  // and is clamped.
  EXPECT_EQ(zero.ToSys(), std::chrono::system_clock::time_point::min());  // saturated

  Time t = Time::FromUnixNano(1'700'000'000'999'999'999);
  // Seconds and milliseconds are cut, not rounded: one more nanosecond would reach ...001, yet
  // both still report the lower value.
  EXPECT_EQ(t.Unix(), 1'700'000'000);
  EXPECT_EQ(t.UnixMilli(), 1'700'000'000'999);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromSys(t.ToSys()), t);
  // Before 1970 the split rounds down, which keeps the nanosecond part between 0 and 999'999'999:
  // -1 ms is second -1 plus 999'000'000 ns, not second 0 with a negative rest.
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999'000'000);
  // A negative nanosecond argument borrows from the seconds: 5 s less 1 ns is 4 s and 999'999'999
  // ns.
  EXPECT_EQ(Time::FromUnix(5, -1).UnixNano(), 4'999'999'999);

  // t is one nanosecond short of a full second, so this step must carry into the seconds and the
  // step back must borrow again.
  Time u = t.Add(nanoseconds(1));
  EXPECT_EQ(u.Unix(), 1'700'000'001);
  EXPECT_EQ(u.Nanosecond(), 0);
  EXPECT_EQ(u.Add(nanoseconds(-1)), t);
  EXPECT_EQ(u.Sub(t), nanoseconds(1));
  EXPECT_EQ(t.Add(hours(-48)).Sub(t), hours(-48));
  EXPECT_TRUE(t.Before(u) && u.After(t) && !t.Equal(u));
  EXPECT_TRUE(t.UTC().Equal(t.Local()));  // the zone shown is not part of the instant
  // Go's Sub saturates instead of wrapping.
  EXPECT_EQ(Time::FromUnix(0).Sub(zero), nanoseconds::max());
  // The two times lie some 1969 years apart, while 64-bit nanoseconds span about 292 years each
  // way, so the difference clamps to the limit of its sign.
  EXPECT_EQ(zero.Sub(Time::FromUnix(0)), nanoseconds::min());

  EXPECT_EQ(Time::FromUnixMilli(1'234'567).Truncate(seconds(1)), Time::FromUnix(1234));
  // Truncation goes towards the earlier time, not towards the epoch: -1.5 s becomes -2 s.
  EXPECT_EQ(Time::FromUnixMilli(-1'500).Truncate(seconds(1)), Time::FromUnix(-2));
  // A step of zero has no multiples to cut to, so the time comes back unchanged.
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
}

TEST_F(TimeParse, GoLayoutsAndZones) {
  // Thu Feb  4 21:00:57 PST 2010
  constexpr int64_t kWant = 1265346057;
  // All rows name the same second, so one constant serves them all. A fraction is read after the
  // seconds even where the layout has none, and digits past the ninth are dropped. 22:00:57 PDT
  // equals 21:00:57 PST. The GMT-8 and UTC rows show the same clock time and give the same
  // instant, so the number after GMT does not shift it. Day 035 alone is enough to fix 4 February.
  struct Case {
    std::string_view layout, value;
    int nsec;
  } cases[] = {
      {"Mon Jan _2 15:04:05 MST 2006", "Thu Feb  4 21:00:57 PST 2010", 0},
      {"Mon Jan 02 15:04:05 -0700 2006", "Thu Feb 04 21:00:57 -0800 2010", 0},
      {"Monday, 02-Jan-06 15:04:05 MST", "Thursday, 04-Feb-10 21:00:57 PST", 0},
      {"Mon, 02 Jan 2006 15:04:05 MST", "Thu, 04 Feb 2010 22:00:57 PDT", 0},
      {kRFC3339, "2010-02-04T21:00:57-08:00", 0},
      {kRFC3339, "2010-02-05T05:00:57Z", 0},
      {kRFC3339, "2010-02-04T21:00:57.012345678-08:00", 12345678},
      {kRFC3339, "2010-02-04T21:00:57,5-08:00", 500000000},
      {kRFC3339Nano, "2010-02-04T21:00:57.1234567891-08:00", 123456789},  // more than nine digits
      {"2006-01-02 15:04:05-07", "2010-02-04 21:00:57-08", 0},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri Feb  5 05:00:57 GMT-8 2010", 0},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri Feb  5 05:00:57 UTC 2010", 0},
      // The amount of white space and the case of names do not matter.
      {"Mon Jan _2 15:04:05 -0700 2006", "THU      feb     4     21:00:57   -0800  2010", 0},
      {"Mon Jan _2 15:04:05.000 -0700 2006", "Thu Feb  4 21:00:57.012 -0800 2010", 12000000},
      {"Mon Jan _2 15:04:05,000000 -0700 2006", "Thu Feb  4 21:00:57.012345 -0800 2010", 12345000},
      {"2006-01-02 15:04:05.9999 -0700 MST", "2010-02-04 21:00:57 -0800 PST", 0},
      {"2006-01-02 15:04:05.9999 -0700 MST", "2010-02-04 21:00:57.0123 -0800 PST", 12300000},
      {"2006-01-02 15:04:05.9 -0700", "2010-02-04 21:00:57.012345678 -0800", 12345678},
      {"2006-01-02 002 15:04:05 -0700", "2010-02-04 035 21:00:57 -0800", 0},
      {"2006-002 15:04:05 -0700", "2010-035 21:00:57 -0800", 0},
      {"200600201 15:04:05 -0700", "201003502 21:00:57 -0800", 0},
      {"3:04:05PM 2006-01-02 -0700", "9:00:57PM 2010-02-04 -0800", 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.layout, c.value);
    // The assertion ends the test at the first row that fails to parse, since the lines after it
    // read the result's value.
    ASSERT_TRUE(r) << c.value << ": " << r.error().text();
    EXPECT_EQ(r->Unix(), kWant) << c.value;
    // Unix() leaves out the fraction, so it needs a check of its own.
    EXPECT_EQ(r->Nanosecond(), c.nsec) << c.value;
  }

  // Without a zone Parse reads UTC and ParseInLocal local time; an offset the local zone has is local.
  EXPECT_EQ(Parse(kDateTime, "2010-02-04 21:00:57")->Location(), Time::Zone::kUTC);
  // The same clock reading taken as UTC comes eight hours before the Pacific one, hence the 28800
  // s subtracted.
  EXPECT_EQ(Parse(kDateTime, "2010-02-04 21:00:57")->Unix(), kWant - 8 * 3600);
  EXPECT_EQ(ParseInLocal(kDateTime, "2010-02-04 21:00:57")->Unix(), kWant);
  EXPECT_EQ(ParseRFC3339("2010-02-04T21:00:57-08:00")->Location(), Time::Zone::kLocal);
  // 13:00:57 at +08:00 is the same instant again, but Pacific time never has that offset, so the
  // result is a fixed zone and not the local one.
  auto fixed = ParseRFC3339("2010-02-05T13:00:57+08:00");
  EXPECT_EQ(fixed->Location(), Time::Zone::kFixed);
  EXPECT_EQ(FormatRFC3339Nano(*fixed), "2010-02-05T13:00:57+08:00");  // keeps the offset it was given
  EXPECT_EQ(ParseRFC3339("2010-02-05T05:00:57Z")->Location(), Time::Zone::kUTC);
}

TEST_F(TimeParse, CommonLocalLayouts) {
  SetZone("CST-8");
  const Time want = Time::Date(2024, 3, 9, 7, 5, 0, 0, Time::Zone::kLocal);
  // Layouts without a clock give local midnight. want is 7:05, which is 425 minutes past it.
  struct Case {
    std::string_view layout, value;
    Time want;
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-03-09 07:05:00", want},
      {"2006-01-02 15:04", "2024-03-09 07:05", want},
      {"2006/1/2 15:04:05", "2024/3/9 07:05:00", want},
      {"01/02/2006 15:04:05", "03/09/2024 07:05:00", want},
      {"2006-01-02T15:04:05", "2024-03-09T07:05:00", want},
      {"2006-01-02", "2024-03-09", want.Add(std::chrono::minutes(-425))},
      {"20060102", "20240309", want.Add(std::chrono::minutes(-425))},
  };
  for (const auto& c : cases) {
    auto r = ParseInLocal(c.layout, c.value);
    ASSERT_TRUE(r) << c.value << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.value;
    // The text depends on the zone shown as well as on the instant, so this also compares the
    // local clock reading.
    EXPECT_EQ(Format(*r, kDateTime), Format(c.want, kDateTime));
  }
  // 1599 lies outside what 64-bit Unix nanoseconds can hold (about 1677 to 2262), so this fails if
  // parsing or formatting goes through such a count.
  EXPECT_EQ(Format(*ParseInLocal("2006-01-02 15:04", "1599-12-31 23:59"), "2006"), "1599");
}

TEST_F(TimeParse, ErrorsReadLikeGo) {
  const std::string_view ansic = "Mon Jan _2 15:04:05 2006";
  // The first problem from the left is the one reported: 24:00:60 names the hour, not the second.
  // A day is judged once month and year are known, so 29 February fails because 2010 is no leap
  // year. Day 034 is 3 February and clashes with the day, while 004 is in January and clashes with
  // the month. Bytes outside ASCII are quoted one by one as \x escapes.
  struct Case {
    std::string_view layout, value, want;  // want: the whole text, or its end after "…"
  } cases[] = {
      {kRFC3339, "x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {ansic, "Feb  4 21:00:60 2010", R"(…cannot parse "Feb  4 21:00:60 2010" as "Mon")"},
      {ansic, "Thu Feb  4 21:00:57 @2010", R"(…cannot parse "@2010" as "2006")"},
      {ansic, "Thu Feb  4 21:00:60 2010", R"(parsing time "Thu Feb  4 21:00:60 2010": second out of range)"},
      {ansic, "Thu Feb  4 21:61:57 2010", "…: minute out of range"},
      {ansic, "Thu Feb  4 24:00:60 2010", "…: hour out of range"},
      {ansic, "Thu Feb 30 21:00:57 2010", "…: day out of range"},
      {ansic, "Thu Feb 29 21:00:57 2010", "…: day out of range"},
      {"2006-01-02", "2010-13-01", "…: month out of range"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59x01 2010", R"(…cannot parse "x01 2010" as ".000")"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59.xxx 2010", R"(…cannot parse ".xxx 2010" as ".000")"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59.-123 2010", "…: fractional second out of range"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.000000", R"(…cannot parse ".000000" as ".000000000")"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.0000000000", R"(…: extra text: "0")"},
      {kRFC3339, "2006-01-02T15:04:05Z07:00", R"(parsing time "2006-01-02T15:04:05Z07:00": extra text: "07:00")"},
      {kRFC3339, "2006-01-02T15:04_abc",
       R"(parsing time "2006-01-02T15:04_abc" as "2006-01-02T15:04:05Z07:00": cannot parse "_abc" as ":")"},
      {kRFC3339, "2006-01-02T15:04:05_abc", R"(…cannot parse "_abc" as "Z07:00")"},
      {kRFC3339, "2006-01-02T15:04:05", R"(…cannot parse "" as "Z07:00")"},
      {kRFC3339, "2010-02-04T21:00:67.012345678-08:00", "…: second out of range"},
      {kRFC3339, "0000-01-01T00:00:.0+00:00", R"(…cannot parse ".0+00:00" as "05")"},
      {kRFC3339, "0000-01-01T00:00:00+00:+0", R"(…cannot parse "+00:+0" as "Z07:00")"},
      {kRFC3339, "0000-01-01T00:00:00+-0:00", R"(…cannot parse "+-0:00" as "Z07:00")"},
      {kRFC3339, "2010-02-04T21:00:57+25:00", "…: time zone offset hour out of range"},
      {"_2 Jan 06 15:04 MST", "4 --- 00 00:00 GMT", R"(…cannot parse "--- 00 00:00 GMT" as "Jan")"},
      {"Jan _2 002 2006", "Feb  4 034 2006", "…: day-of-year does not match day"},
      {"Jan _2 002 2006", "Feb  4 004 2006", "…: day-of-year does not match month"},
      {R"("2006-01-02T15:04:05Z07:00")", "0",
       R"(parsing time "0" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "0" as "\"")"},
      {kRFC3339, "\"", R"(parsing time "\"" as "2006-01-02T15:04:05Z07:00": cannot parse "\"" as "2006")"},
      {"2006-01-02", "22-10-25", R"(…cannot parse "22-10-25" as "2006")"},
      {"06-01-02", "a2-10-25", R"(…cannot parse "a2-10-25" as "06")"},
      {"03:04PM", "12:03pM", R"(…cannot parse "pM" as "PM")"},
      {"2006", "二〇", R"(parsing time "\xe4\xba\x8c\xe3\x80\x87" as "2006": cannot parse "\xe4\xba\x8c\xe3\x80\x87" as "2006")"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.layout, c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().code(), Errc::kInvalid);
    std::string want(c.want);
    if (want.starts_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so substr(3) leaves just the ending to compare.
      EXPECT_TRUE(r.error().text().ends_with(want.substr(3))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), want);
    }
  }
}

TEST_F(TimeParse, RoundTripsEveryTextItWrites) {
  SetZone("CST-8");
  // The fractions cover none at all, the smallest (.000000001), one with trailing zeros to drop
  // (.12) and one that uses all nine digits.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{120'000'000}, int64_t{999'999'999}}) {
    Time t = Time::FromUnix(1'700'000'000, ns);
    std::string s = FormatRFC3339Nano(t);
    auto back = ParseRFC3339(s);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, t) << s;
    // Writing the parsed time again also shows that the +08:00 offset survived, not just the
    // instant.
    EXPECT_EQ(FormatRFC3339Nano(*back), s);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  // The text of the zero time must read back as zero, or an unset time would seem set after a
  // round trip.
  EXPECT_TRUE(zero->IsZero());
}

TEST(Duration, FormatsAsGo) {
  using std::chrono::microseconds;
  using std::chrono::minutes;
  // Below one second a single unit is chosen, with a decimal fraction if needed. From a minute up
  // the smaller units stay even at zero, as in 1h0m0s. The minimum ends in 808 and the maximum in
  // 807, so the minimum cannot be negated in 64 bits and tests the sign handling.
  struct Case {
    nanoseconds d;
    std::string_view want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(2), "2m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST_F(TimeJson, EncodesAsStringAndDecodesLikeGo) {
  Time t = Time::Date(2024, 7, 1, 8, 0, 0, 120'000'000, Time::Zone::kLocal);
  EXPECT_EQ(JsonEncode(t), json::Value("2024-07-01T08:00:00.12-07:00"));
  EXPECT_EQ(JsonEncode(Time()), json::Value("0001-01-01T00:00:00Z"));

  // got is reused to the end of the test: once it holds t, every later decode must leave it as it
  // is.
  Time got;
  ASSERT_TRUE(JsonDecode(json::Value("2024-07-01T08:00:00.12-07:00"), got));
  EXPECT_EQ(got, t);

  // null leaves the value alone; other kinds and bad texts are errors that change nothing.
  ASSERT_TRUE(JsonDecode(json::Value(nullptr), got));
  EXPECT_EQ(got, t);
  for (const json::Value& bad : {json::Value(5), json::Value(true), json::Value::array(), json::Value::object()}) {
    auto s = JsonDecode(bad, got);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Time.UnmarshalJSON: input is not a JSON string");
  }
  auto s = JsonDecode(json::Value("yesterday"), got);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("parsing time \"yesterday\""));
  // A decoder that wrote to its target before the text had parsed would fail here.
  EXPECT_EQ(got, t);
}

}  // namespace
}  // namespace veltrane

/*
 * Converts between instants, calendar fields, text and JSON. A Time holds seconds since 0001-01-01
 * UTC in sec_, a nanosecond part from 0 to 999,999,999 in nsec_, and a zone that changes how the
 * instant is shown, not the instant itself. Date goes from fields to an instant and Fields goes
 * back, both through the day-count helpers. Format and parse share nextChunk, which cuts a layout
 * into literal text and elements, so one layout language serves both directions. Local time asks
 * libc on each use, so results follow the process's TZ.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace veltrane {

namespace {

// sec_ counts from year 1 and Unix time from 1970; this constant is added on the way in and taken
// off in Unix().
constexpr int64_t kUnixToInternal = 62135596800;  // seconds from 0001-01-01 to 1970-01-01
constexpr int64_t kNano = 1'000'000'000;
constexpr int64_t kSecPerDay = 86400;

// C++ division rounds toward zero, so one is taken off when the signs differ and something is left
// over. Second -1 over 86400 gives day -1, and floorMod gives second 86399 of that day, not day 0
// and second -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Proleptic Gregorian calendar, days counted from 1970-01-01.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls last and month lengths follow one formula.
  // January and February belong to the year before: 1970-01-01 becomes year 1969, era 4, year 369
  // of the era, day 306, which makes 719468 in all and so 0 after the shift.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 1970-01-01 doe is 135080, and (135080 - 92
  // + 3 - 0) / 365 gives year 369 of the era; without the corrections it would be 370.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

struct LocalZone {
  int offset = 0;
  std::string name;
};

// The process's zone at a Unix instant; libc follows TZ as of the last tzset().
LocalZone localAt(int64_t unix) {
  time_t tt = static_cast<time_t>(unix);
  struct tm tm {};
  // localtime_r fails when the year doesn't fit its int field; the time is then shown as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// Local wall time, read as if it were UTC, to the instant: the same two-step lookup as Go's Date,
// which settles the hour skipped or repeated at a transition the same way.
int64_t localWallToUnix(int64_t wall) {
  // Example with a zone going from +1 to +2 at 01:00 UTC, where wall time 02:30 doesn't exist:
  // read as UTC it finds offset 7200, then 00:30 UTC finds 3600, so the result is 01:30 UTC, shown
  // as 03:30.
  int off = localAt(wall).offset;
  if (off == 0) return wall;
  return wall - localAt(wall - off).offset;
}

const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

// ---- Time -------------------------------------------------------------------------------------

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone) {
  // Months outside 1 to 12 carry into the year. Month 14 of 2023 gives m0 13, so year 2024 and m0
  // 1, February; month 0 is December of the year before.
  int64_t m0 = int64_t{month} - 1;
  int64_t y = year + floorDiv(m0, 12);
  m0 = floorMod(m0, 12);
  // The day is added to the first of the month, not checked against it, so day 0 or 32 rolls into
  // the neighbouring month. Hours, minutes and seconds roll over the same way in the sum below.
  int64_t days = daysFromCivil(y, static_cast<int>(m0) + 1, 1) + (int64_t{day} - 1);
  int64_t wall = days * kSecPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + sec + floorDiv(nsec, kNano);
  int64_t unix = zone == Zone::kLocal ? localWallToUnix(wall) : wall;
  Time t;
  t.sec_ = unix + kUnixToInternal;
  // The whole seconds in nsec were carried into wall, so only the remainder stays: nsec -1 takes
  // off one second and leaves 999,999,999.
  t.nsec_ = static_cast<int32_t>(floorMod(nsec, kNano));
  // Zone::kFixed needs an offset, which isn't passed here, so it becomes UTC; DateInOffset is the
  // way to a fixed offset.
  t.zone_ = zone == Zone::kLocal ? Zone::kLocal : Zone::kUTC;
  return t;
}

Time Time::DateInOffset(int year, int month, int day, int hour, int min, int sec, int nsec, int offsetSeconds) {
  Time t = Date(year, month, day, hour, min, sec, nsec, Zone::kUTC);
  // Offsets are positive east of UTC: 12:00 at offset 3600 is the instant 11:00 UTC.
  t.sec_ -= offsetSeconds;
  return t.InOffset(offsetSeconds);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  t.sec_ = sec + floorDiv(nsec, kNano) + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(floorMod(nsec, kNano));
  t.zone_ = Zone::kLocal;
  return t;
}

// Floor division keeps the parts right before 1970: -1 ms is second -1 plus 999,000,000 ns.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(floorDiv(ms, 1000), floorMod(ms, 1000) * 1'000'000); }
Time Time::FromUnixNano(int64_t ns) { return FromUnix(floorDiv(ns, kNano), floorMod(ns, kNano)); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1'000'000; }
int64_t Time::UnixNano() const {
  // The product is taken in 128 bits because seconds times 10^9 leave int64_t outside roughly the
  // years 1678 to 2262; the cast keeps the low 64 bits.
  return static_cast<int64_t>(static_cast<__int128>(Unix()) * kNano + nsec_);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  __int128 ns = static_cast<__int128>(Unix()) * kNano + nsec_;
  constexpr auto kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Clamped, unlike UnixNano, so a far date gives the nearest end of the range rather than a
  // wrapped value.
  int64_t v = ns > kMax ? kMax : ns < kMin ? kMin : static_cast<int64_t>(ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(v)));
}

int Time::Offset() const {
  switch (zone_) {
    case Zone::kUTC: return 0;
    case Zone::kFixed: return fixedOffset_;
    // Looked up for this very instant, so one zone can give different offsets in summer and
    // winter.
    case Zone::kLocal: return localAt(Unix()).offset;
  }
  return 0;
}

std::string Time::ZoneName() const {
  switch (zone_) {
    case Zone::kUTC: return "UTC";
    // Format takes the empty name as its cue to write the numeric offset instead.
    case Zone::kFixed: return "";
    case Zone::kLocal: return localAt(Unix()).name;
  }
  return "";
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  int64_t n = d.count();
  t.sec_ += n / kNano;
  // Quotient and remainder share the sign of n, so ns lies above -10^9 and below 2 * 10^9, and one
  // correction is enough. Adding -500 ms to nsec_ 200,000,000 gives -300,000,000, which becomes
  // 700,000,000 and one second less.
  int64_t ns = int64_t{nsec_} + n % kNano;
  if (ns < 0) {
    ns += kNano;
    t.sec_--;
  } else if (ns >= kNano) {
    ns -= kNano;
    t.sec_++;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  // Zones play no part, as sec_ counts UTC seconds in both. A gap beyond about 292 years is
  // clamped to the largest or smallest duration.
  __int128 d = static_cast<__int128>(sec_ - u.sec_) * kNano + (nsec_ - u.nsec_);
  constexpr auto kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Counted from 0001-01-01 UTC, not from local midnight. With an offset of +05:30, 10:45 cut to
  // the hour is 05:15 UTC, gives 05:00 UTC and so shows 10:30.
  __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  __int128 r = total % d.count();
  // Makes the remainder nonnegative for times before year 1, so the result still goes to the
  // earlier instant.
  if (r < 0) r += d.count();
  total -= r;
  Time t = *this;
  __int128 s = total / kNano, ns = total % kNano;
  if (ns < 0) ns += kNano, s--;
  t.sec_ = static_cast<int64_t>(s);
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Time::Civil Time::Fields() const {
  Civil c{};
  c.offset = Offset();
  // Shifting by the offset lets the rest work as if on UTC. floorDiv keeps sod between 0 and 86399
  // for times before 1970 too.
  int64_t wall = Unix() + c.offset;
  int64_t days = floorDiv(wall, kSecPerDay);
  int64_t sod = wall - days * kSecPerDay;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.min = static_cast<int>(sod / 60 % 60);
  c.sec = static_cast<int>(sod % 60);
  c.nsec = nsec_;
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// ---- layouts ----------------------------------------------------------------------------------

namespace {

// The numeric zone values have no case of their own in Format and parse but fall to the default
// branch, so a new value that is not a zone needs a case in both switches.
enum class Std {
  kNone,
  kLongMonth,       // January
  kMonth,           // Jan
  kNumMonth,        // 1
  kZeroMonth,       // 01
  kLongWeekDay,     // Monday
  kWeekDay,         // Mon
  kDay,             // 2
  kUnderDay,        // _2
  kZeroDay,         // 02
  kUnderYearDay,    // __2
  kZeroYearDay,     // 002
  kHour,            // 15
  kHour12,          // 3
  kZeroHour12,      // 03
  kMinute,          // 4
  kZeroMinute,      // 04
  kSecond,          // 5
  kZeroSecond,      // 05
  kLongYear,        // 2006
  kYear,            // 06
  kPM,              // PM
  kpm,              // pm
  kTZ,              // MST
  kISO8601TZ,       // Z0700
  kISO8601SecTZ,    // Z070000
  kISO8601ShortTZ,  // Z07
  kISO8601ColonTZ,  // Z07:00
  kISO8601ColonSecTZ,  // Z07:00:00
  kNumTZ,           // -0700
  kNumSecTZ,        // -070000
  kNumShortTZ,      // -07
  kNumColonTZ,      // -07:00
  kNumColonSecTZ,   // -07:00:00
  kFrac0,           // .000 — exactly that many digits
  kFrac9,           // .999 — trailing zeros dropped
};

struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  int digits = 0;  // of a fraction
  char sep = '.';  // of a fraction
};

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Go's nextStdChunk: the text before the first element of a layout, the element, and the rest.
Chunk nextChunk(std::string_view l) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  auto cut = [&](size_t i, Std s, size_t len) { return Chunk{l.substr(0, i), s, l.substr(i + len)}; };
  for (size_t i = 0; i < l.size(); i++) {
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          // Longer first, as "Jan" also begins "January". A lower-case letter after the short form
          // makes it part of a word: "Janet" stays literal text.
          if (at(i, "January")) return cut(i, Std::kLongMonth, 7);
          if (!startsWithLower(l.substr(i + 3))) return cut(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return cut(i, Std::kLongWeekDay, 6);
          if (!startsWithLower(l.substr(i + 3))) return cut(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return cut(i, Std::kTZ, 3);
        break;
      case '0':
        // 01 to 06 index the table by their second digit: "04" gives k0x[3], kZeroMinute. 06 is
        // the two-digit year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return cut(i, k0x[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return cut(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return cut(i, Std::kHour, 2);
        return cut(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return cut(i, Std::kLongYear, 4);
        return cut(i, Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (at(i + 1, "2006")) return cut(i + 1, Std::kLongYear, 4);
          return cut(i, Std::kUnderDay, 2);
        }
        if (at(i, "__2")) return cut(i, Std::kUnderYearDay, 3);
        break;
      case '3': return cut(i, Std::kHour12, 1);
      case '4': return cut(i, Std::kMinute, 1);
      case '5': return cut(i, Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return cut(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return cut(i, Std::kpm, 2);
        break;
      case '-':
        // Longer spellings must come first: "-07" begins all the others and "-0700" begins
        // "-070000", so a short match would leave digits behind as layout. The Z forms below
        // follow the same rule.
        if (at(i, "-070000")) return cut(i, Std::kNumSecTZ, 7);
        if (at(i, "-07:00:00")) return cut(i, Std::kNumColonSecTZ, 9);
        if (at(i, "-0700")) return cut(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return cut(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return cut(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return cut(i, Std::kISO8601SecTZ, 7);
        if (at(i, "Z07:00:00")) return cut(i, Std::kISO8601ColonSecTZ, 9);
        if (at(i, "Z0700")) return cut(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return cut(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return cut(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // The digits must be all 0 or all 9: ".000" gives j - i = 4 and so 3 digits. In ".001" the
        // run of zeros is followed by another digit, so the point is literal text.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(l, j)) {
            Chunk c = cut(i, ch == '0' ? Std::kFrac0 : Std::kFrac9, j - i);
            c.digits = static_cast<int>(j - i - 1);
            c.sep = l[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  return Chunk{l, Std::kNone, {}};
}

bool isISO(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601SecTZ || s == Std::kISO8601ShortTZ ||
         s == Std::kISO8601ColonTZ || s == Std::kISO8601ColonSecTZ;
}

void appendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    // The sign doesn't count towards width: -5 with width 2 gives "-05". Negating as unsigned also
    // works for the smallest int64_t.
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; i++) b += '0';
  while (n > 0) b += buf[--n];
}

void appendZone(std::string& b, Std s, int offset) {
  if (offset == 0 && isISO(s)) {
    b += 'Z';
    return;
  }
  // For example, -19800 is -330 minutes, so '-' is written, then 330 / 60 = 5 and 330 % 60 = 30,
  // giving "-05:30" in a colon form.
  int zone = offset / 60;
  int abs = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    abs = -abs;
  } else {
    b += '+';
  }
  appendInt(b, zone / 60, 2);
  bool colon = s == Std::kISO8601ColonTZ || s == Std::kNumColonTZ || s == Std::kISO8601ColonSecTZ ||
               s == Std::kNumColonSecTZ;
  if (colon) b += ':';
  if (s != Std::kNumShortTZ && s != Std::kISO8601ShortTZ) appendInt(b, zone % 60, 2);
  if (s == Std::kISO8601SecTZ || s == Std::kNumSecTZ || s == Std::kNumColonSecTZ || s == Std::kISO8601ColonSecTZ) {
    if (s == Std::kNumColonSecTZ || s == Std::kISO8601ColonSecTZ) b += ':';
    appendInt(b, abs % 60, 2);
  }
}

void appendFrac(std::string& b, int nsec, const Chunk& c) {
  bool trim = c.std == Std::kFrac9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  size_t start = b.size();
  b += c.sep;
  // All nine digits are written, then cut, not rounded: 129,000,000 under ".00" gives ".12".
  appendInt(b, nsec, 9);
  if (c.digits < 9) b.resize(b.size() - 9 + c.digits);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.sep) b.pop_back();
  }
}

int hour12(int h) { return h % 12 == 0 ? 12 : h % 12; }

}  // namespace

std::string Format(Time t, std::string_view layout) {
  Time::Civil f = t.Fields();
  std::string b;
  b.reserve(layout.size() + 10);
  // Each round writes literal text and one element, then goes on with the suffix, so text already
  // written is never read as layout.
  while (!layout.empty()) {
    Chunk c = nextChunk(layout);
    b += c.prefix;
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kNone: break;
      case Std::kYear: appendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2); break;
      case Std::kLongYear: appendInt(b, f.year, 4); break;
      case Std::kMonth: b += kShortMonths[f.month - 1]; break;
      case Std::kLongMonth: b += kLongMonths[f.month - 1]; break;
      case Std::kNumMonth: appendInt(b, f.month, 0); break;
      case Std::kZeroMonth: appendInt(b, f.month, 2); break;
      case Std::kWeekDay: b += kShortDays[f.weekday]; break;
      case Std::kLongWeekDay: b += kLongDays[f.weekday]; break;
      case Std::kDay: appendInt(b, f.day, 0); break;
      case Std::kUnderDay:
        if (f.day < 10) b += ' ';
        appendInt(b, f.day, 0);
        break;
      case Std::kZeroDay: appendInt(b, f.day, 2); break;
      case Std::kUnderYearDay:
        if (f.yday < 100) b += f.yday < 10 ? "  " : " ";
        appendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay: appendInt(b, f.yday, 3); break;
      case Std::kHour: appendInt(b, f.hour, 2); break;
      case Std::kHour12: appendInt(b, hour12(f.hour), 0); break;
      case Std::kZeroHour12: appendInt(b, hour12(f.hour), 2); break;
      case Std::kMinute: appendInt(b, f.min, 0); break;
      case Std::kZeroMinute: appendInt(b, f.min, 2); break;
      case Std::kSecond: appendInt(b, f.sec, 0); break;
      case Std::kZeroSecond: appendInt(b, f.sec, 2); break;
      case Std::kPM: b += f.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: b += f.hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        if (std::string name = t.ZoneName(); !name.empty()) {
          b += name;
        } else {
          appendZone(b, Std::kNumTZ, f.offset);
        }
        break;
      case Std::kFrac0:
      case Std::kFrac9: appendFrac(b, f.nsec, c); break;
      default: appendZone(b, c.std, f.offset); break;
    }
  }
  return b;
}

std::string FormatRFC3339Nano(Time t) { return Format(t, kRFC3339Nano); }

// ---- parsing ----------------------------------------------------------------------------------

namespace {

// Go's quoting in time errors: every byte outside printable ASCII as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::unexpected<Error> parseError(std::string_view layout, std::string_view value, std::string_view layoutElem,
                                  std::string_view valueElem, std::string_view message) {
  // An empty message names the value and the layout element that don't agree; otherwise the
  // message replaces that part and must bring its own leading colon.
  if (message.empty()) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", quote(value), quote(layout),
                            quote(valueElem), quote(layoutElem)),
                Errc::kInvalid);
  }
  return Fail(fmt::format("parsing time {}{}", quote(value), message), Errc::kInvalid);
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Go's skip: the layout's literal text must be there; a space matches any run of spaces.
bool skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A value that has ended also satisfies a blank in the layout, but a value with text left
      // needs at least one blank here.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  // s moves only on success, and by the digits taken: from "7:" a free number takes "7", while a
  // fixed one fails.
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool getNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && isDigitAt(s, i); i++) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Go's atoi: an optional sign and decimal digits, all of the text.
bool atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || x > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    x = x * 10 + (c - '0');
  }
  out = neg ? -x : x;
  return true;
}

bool lookupName(const char* const* tab, int n, std::string_view& val, int& idx) {
  // Compares ASCII letters without regard to case, so "JAN" and "jan" both give index 0. val moves
  // past the name only on a match.
  for (int i = 0; i < n; i++) {
    std::string_view v = tab[i];
    if (val.size() < v.size()) continue;
    bool ok = true;
    for (size_t j = 0; j < v.size() && ok; j++) {
      char a = val[j], b = v[j];
      if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
      if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
      ok = a == b;
    }
    if (ok) {
      idx = i;
      val.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Go's parseNanoseconds: value starts with the separator; nbytes counts it.
bool parseNanos(std::string_view value, size_t nbytes, int& ns, std::string& rangeErr) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // Nine digits after the separator reach one nanosecond; further digits are dropped, not rounded.
  if (nbytes > 10) nbytes = 10;
  int64_t x;
  if (!atoi(value.substr(1, nbytes - 1), x)) return false;
  // atoi takes a sign, so ".-5" can get here. True is returned with rangeErr set, since parse
  // looks at rangeErr first.
  if (x < 0) {
    rangeErr = "fractional second";
    return true;
  }
  // Scales to nanoseconds: ".12" has nbytes 3 and x 12, is multiplied by ten seven times and gives
  // 120,000,000.
  for (size_t i = nbytes; i < 10; i++) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

size_t signedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    x = x * 10 + (v[i] - '0');
    if (x > 23) return 0;
    i++;
  }
  return i == 1 ? 0 : i;
}

// Go's parseTimeZone: how long the zone abbreviation at the start of value is, 0 when none.
size_t timeZoneLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  // "GMT+3" is one name of five bytes; with no valid offset after it, only "GMT" is taken.
  if (v.substr(0, 3) == "GMT") return 3 + (v.size() > 3 ? signedOffsetLen(v.substr(3)) : 0);
  if (v[0] == '+' || v[0] == '-') return signedOffsetLen(v);
  size_t n = 0;
  while (n < 6 && n < v.size() && v[n] >= 'A' && v[n] <= 'Z') n++;
  // Counting goes on to six letters so that a longer word is rejected rather than cut to five.
  // Names of four and five letters must end in T, but for WITA.
  switch (n) {
    case 3: return 3;
    case 4: return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// The local zone's offset for an abbreviation near an instant, as Go's lookupName finds it;
// libc gives no list of the zone's abbreviations, so the two seasons around the instant stand in.
bool localOffsetForName(std::string_view name, int64_t unix, int& offset) {
  constexpr int64_t kHalfYear = 182 * kSecPerDay;
  // In a Central European zone, "CET" with a July date misses at unix, where CEST is in force, and
  // is found half a year away, giving 3600.
  for (int64_t probe : {unix, unix - kHalfYear, unix + kHalfYear}) {
    LocalZone z = localAt(probe);
    if (z.name != name) continue;
    // unix is the wall time read as UTC; taking off the offset gives the real instant. If the name
    // is in force there, its offset at that instant wins.
    LocalZone at = localAt(unix - z.offset);
    offset = at.name == name ? at.offset : z.offset;
    return true;
  }
  return false;
}

Result<Time> parse(std::string_view layout, std::string_view value, Time::Zone defaultZone) {
  const std::string_view alayout = layout, avalue = value;
  std::string rangeErr;
  bool amSet = false, pmSet = false;
  int64_t year = 0;
  // -1 means not given, which later separates a missing month or day, defaulting to 1, from one
  // that must agree with a day of the year.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zoneOffset = -1;
  std::string_view zoneName;

  for (;;) {
    Chunk c = nextChunk(layout);
    std::string_view stdstr = layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!skip(value, c.prefix)) return parseError(alayout, avalue, c.prefix, value, "");
    if (c.std == Std::kNone) {
      if (!value.empty()) return parseError(alayout, avalue, "", value, ": extra text: " + quote(value));
      break;
    }
    layout = c.suffix;
    // Some cases take text before they fail, so the error must quote the text as it stood before
    // the element.
    std::string_view hold = value;
    bool ok = true;
    int idx = 0;
    switch (c.std) {
      case Std::kYear: {
        int64_t y;
        if (value.size() < 2 || !atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // 69 to 99 are 1969 to 1999, and 0 to 68 are 2000 to 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case Std::kLongYear:
        // atoi alone would take "+202" as a year, hence the test for a digit.
        if (value.size() < 4 || !isDigitAt(value, 0) || !atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = lookupName(kShortMonths, 12, value, idx);
        month = idx + 1;
        break;
      case Std::kLongMonth:
        ok = lookupName(kLongMonths, 12, value, idx);
        month = idx + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = getNum(value, c.std == Std::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      // The weekday must be a real name, but it is not compared with the date.
      case Std::kWeekDay: ok = lookupName(kShortDays, 7, value, idx); break;
      case Std::kLongWeekDay: ok = lookupName(kLongDays, 7, value, idx); break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getNum(value, c.std == Std::kZeroDay, day);
        break;  // checked against the month once all is read
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        for (int i = 0; i < 2; i++) {
          if (c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getNum3(value, c.std == Std::kZeroYearDay, yday);
        break;
      case Std::kHour:
        ok = getNum(value, false, hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = getNum(value, c.std == Std::kZeroHour12, hour);
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = getNum(value, c.std == Std::kZeroMinute, min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = getNum(value, c.std == Std::kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the text where the layout has none is taken all the same.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
          // layout already starts after the seconds. When a fraction comes next, its own case must
          // read it; otherwise "30.5" under "05" gives 30 seconds and 500,000,000 ns here.
          Std next = nextChunk(layout).std;
          if (next == Std::kFrac0 || next == Std::kFrac9) break;
          size_t n = 2;
          while (isDigitAt(value, n)) n++;
          ok = parseNanos(value, n, nsec, rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = timeZoneLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zoneName = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kFrac0: {
        // The separator and exactly this many digits: ".12" is too short for ".000", and further
        // digits are left to meet the next part of the layout.
        size_t n = 1 + static_cast<size_t>(c.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = parseNanos(value, n, nsec, rangeErr);
        value.remove_prefix(n);
        break;
      }
      case Std::kFrac9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) break;
        size_t n = 1;
        while (isDigitAt(value, n)) n++;
        ok = parseNanos(value, n, nsec, rangeErr);
        value.remove_prefix(n);
        break;
      }
      default: {  // numeric zones
        if (isISO(c.std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view hh, mm, ss = "00";
        char sign = value.empty() ? 0 : value[0];
        auto need = [&](size_t n) { return value.size() >= n; };
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) {
          if (!need(6) || value[3] != ':') { ok = false; break; }
          hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ) {
          if (!need(3)) { ok = false; break; }
          hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == Std::kISO8601ColonSecTZ || c.std == Std::kNumColonSecTZ) {
          if (!need(9) || value[3] != ':' || value[6] != ':') { ok = false; break; }
          hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == Std::kISO8601SecTZ || c.std == Std::kNumSecTZ) {
          if (!need(7)) { ok = false; break; }
          hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (!need(5)) { ok = false; break; }
          hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = getNum(hh, true, h) && getNum(mm, true, m) && getNum(ss, true, s);
        // Offsets of 24 hours or 60 minutes occur in the wild, hence > rather than >=.
        if (h > 24) rangeErr = "time zone offset hour";
        if (m > 60) rangeErr = "time zone offset minute";
        if (s > 60) rangeErr = "time zone offset second";
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800, and "-05:30" the same negated.
        zoneOffset = (h * 60 + m) * 60 + s;
        if (sign == '-') {
          zoneOffset = -zoneOffset;
        } else if (sign != '+') {
          ok = false;
        }
        break;
      }
    }
    // Range errors come first, as they say more than the general mismatch and may be set while ok
    // is true.
    if (!rangeErr.empty()) return parseError(alayout, avalue, stdstr, value, ": " + rangeErr + " out of range");
    if (!ok) return parseError(alayout, avalue, stdstr, hold, "");
  }
  // Applied after the loop because the layout may put PM before the hour. 3 PM becomes 15, 12 PM
  // stays 12 and 12 AM becomes 0.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int d = 0, m = 0;
    if (isLeap(year)) {
      // Day 60 of a leap year is 29 February, settled here; later days move down one so that the
      // table for ordinary years serves.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return parseError(alayout, avalue, "", value, ": day-of-year out of range");
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // The guess is right or one month low, never high. Day 60 of an ordinary year: 59 / 31 + 1 =
      // 2, and kBefore[2] is 59, less than 60, so it is March, and 60 - 59 gives the 1st.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) m++;
      d = yday - kBefore[m - 1];
    }
    if (month >= 0 && month != m) return parseError(alayout, avalue, "", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return parseError(alayout, avalue, "", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Only now are month and year both known, so 29 February is judged by its year; a layout without
  // a year leaves year 0, which counts as a leap year.
  if (day < 1 || day > daysIn(month, year)) return parseError(alayout, avalue, "", value, ": day out of range");

  const int y = static_cast<int>(year);
  if (utc) return Time::Date(y, month, day, hour, min, sec, nsec, Time::Zone::kUTC);
  if (zoneOffset != -1) {
    Time t = Time::DateInOffset(y, month, day, hour, min, sec, nsec, zoneOffset);
    // An offset (and abbreviation, when given) the local zone had at that instant means local time.
    LocalZone here = localAt(t.Unix());
    // Local time carries the zone's name and rules rather than a bare offset, so Format can write
    // the abbreviation.
    if (here.offset == zoneOffset && (zoneName.empty() || here.name == zoneName)) return t.Local();
    return t;
  }
  if (!zoneName.empty()) {
    Time t = Time::Date(y, month, day, hour, min, sec, nsec, Time::Zone::kUTC);
    int offset = 0;
    // t reads the wall time as UTC, so taking off the offset gives the real instant.
    if (localOffsetForName(zoneName, t.Unix(), offset)) return t.Add(std::chrono::seconds(-offset)).Local();
    if (zoneName.size() > 3 && zoneName.substr(0, 3) == "GMT") {
      int64_t h = 0;
      atoi(zoneName.substr(3), h);
      offset = static_cast<int>(h) * 3600;
    }
    // An unknown abbreviation gets the offset Go guesses (0 but for GMT±n) without moving the
    // instant: the wall time is read as UTC, exactly as Go does.
    return t.InOffset(offset);
  }
  return Time::Date(y, month, day, hour, min, sec, nsec, defaultZone);
}

}  // namespace

Result<Time> Parse(std::string_view layout, std::string_view text) { return parse(layout, text, Time::Zone::kUTC); }

Result<Time> ParseInLocal(std::string_view layout, std::string_view text) {
  return parse(layout, text, Time::Zone::kLocal);
}

Result<Time> ParseRFC3339(std::string_view text) { return Parse(kRFC3339, text); }

// ---- durations --------------------------------------------------------------------------------

namespace {

// The fraction of v / 10^prec without trailing zeros (no point when it is zero), written
// backwards into buf ending at w; v becomes the integer part.
void fracBackwards(char* buf, int& w, uint64_t& v, int prec) {
  // Once a digit other than zero is seen, the later ones, which stand further left, are all
  // written: 1,200,000 with prec 6 writes 2, then the point, and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void intBackwards(char* buf, int& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  // w is the index of the first byte written; the text grows from the end towards the front, so a
  // unit is written before its number.
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Unsigned negation also holds for the smallest int64_t, whose positive value doesn't fit
  // int64_t.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 7ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fracBackwards(buf, w, u, prec);
    intBackwards(buf, w, u);
  } else {
    buf[--w] = 's';
    fracBackwards(buf, w, u, 9);
    // For 90.5 s the fraction writes ".5" and leaves 90; 90 % 60 is 30 and 90 / 60 is 1, giving
    // "1m30.5s".
    intBackwards(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      intBackwards(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days differ in length
        buf[--w] = 'h';
        intBackwards(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- JSON -------------------------------------------------------------------------------------

json::Value JsonEncode(const Time& t) { return FormatRFC3339Nano(t); }

Status JsonDecode(const json::Value& v, Time& t) {
  // null counts as success and leaves t as it was.
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string", Errc::kInvalid);
  auto r = ParseRFC3339(v.get_ref<const std::string&>());
  if (!r) return Fail(r.error());
  // Set only after a full parse, so a failed decode leaves the old value.
  t = *r;
  return Ok();
}

}  // namespace veltrane

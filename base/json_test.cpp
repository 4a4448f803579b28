/*
 * Checks the JSON writer, the reader and the record mapping, partly against results recorded from
 * Go and partly with hand-written cases. golden() picks lines of the recorded file by their first
 * column; a test then builds or decodes the matching input and compares the texts byte for byte,
 * errors included. The structs mirror Go types, so their key names and the order of their field
 * lists are part of the expected output: reordering a list breaks the comparison even though the
 * data is the same. The remaining tests spell out their expectations inline, covering number
 * kinds, nesting depth, duplicate keys, hooks, nulls and error texts.
 */
#include "base/json.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/text.h"

namespace veltrane::json {

// Mirrors of the Go types in testdata/json/gen.go. The namespace is named like the generator's Go
// package so that type names in error texts agree.
namespace main {

// The fields are deliberately not in alphabetical order: a writer that sorted struct keys would
// put alpha first, while the listed order starts with zeta.
struct Order {
  std::string zeta;
  int alpha = 0;
  bool mid = false;
};
VELTRANE_JSON(Order, zeta, alpha, mid)

struct Nulls {
  // Pairs each nullable form with its plain one: a nullopt slice or map encodes as null, while an
  // empty vector encodes as [] and an empty map as {}.
  std::optional<std::vector<std::string>> absent;
  std::vector<std::string> empty;
  std::optional<std::map<std::string, int>> nilMap;
  std::map<std::string, int> emptyMap;
  std::optional<int> ptr;
};
VELTRANE_JSON(Nulls, absent, empty, nilMap, emptyMap, ptr)

struct Point {
  int x = 0, y = 0;
};
VELTRANE_JSON(Point, x, y)

struct Omit {
  // The members with omitempty cover the branches of IsEmpty. A zero Point in j is still written,
  // because a record does not count as empty, and n has no tag option, so its 0 is written too.
  std::string a;
  int b = 0;
  bool c = false;
  double d = 0;
  std::vector<std::string> e;
  std::map<std::string, int> f;
  std::optional<int> g, h;
  Value i;
  Point j;
  std::optional<std::vector<std::string>> k;
  int n = 0;
};
VELTRANE_JSON(Omit, (a, ",omitempty"), (b, ",omitempty"), (c, ",omitempty"), (d, ",omitempty"),
              (e, ",omitempty"), (f, ",omitempty"), (g, ",omitempty"), (h, ",omitempty"), (i, ",omitempty"),
              (j, ",omitempty"), (k, ",omitempty"), n)

struct Nested {
  std::string id;
  Point where;
  std::vector<Point> path;
  std::map<std::string, Point> byName;
  Value raw;
  std::string note;
};
VELTRANE_JSON(Nested, (id, "ID"), where, path, byName, raw, (note, "note,omitempty"))

struct Inner {
  int x = 0;
  std::string s;
};
VELTRANE_JSON(Inner, x, s)

struct Rec {
  std::string name;
  int count = 0;
  int64_t big = 0;
  uint8_t small = 0;
  uint32_t u32 = 0;
  double ratio = 0;
  float f32 = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::vector<int> nums;
  std::optional<int> opt;
  std::optional<std::vector<std::string>> opts;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int> dict;
  Value raw;
  // These two names differ only in case. UniqueNames compares exact bytes, so both are allowed; a
  // key such as "iD" matches neither exactly and goes to the first listed, ID.
  std::string ID;
  std::string id;
};
VELTRANE_JSON(Rec, name, count, big, small, u32, ratio, f32, on, tags, nums, opt, opts, inner, items, dict, raw, ID,
              id)

Rec prefilled() {
  // Non-zero starting values make it visible what decoding leaves alone, replaces or merges. For
  // example, {"dict":{"over":5}} must keep "keep":1 and change just "over", whereas a new tags
  // array replaces both old elements.
  Rec r;
  r.name = "old";
  r.count = 7;
  r.tags = {"t1", "t2"};
  r.inner = {1, "i"};
  r.dict = {{"keep", 1}, {"over", 2}};
  r.raw = "r";
  return r;
}

}  // namespace main

namespace {

using main::Inner;
using main::Point;

// ---- the golden file written by Go ----

struct GoldenLine {
  std::vector<std::string> f;  // tab-separated fields
};

// Turns pairs of hex digits into bytes, so "3c0a" becomes '<' and a newline. Hex lets inputs with
// tabs, newlines or invalid UTF-8 sit in a file that is split by line and tab. A lone last digit
// is dropped, and std::stoi throws if a pair does not start with a number.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<GoldenLine> golden(std::string_view kind) {
  // VELTRANE_SOURCE_DIR has to be a string literal, since it is joined to the next literal at
  // compile time.
  std::string path = VELTRANE_SOURCE_DIR "/base/testdata/json/golden.txt";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::vector<GoldenLine> out;
  for (std::string line; std::getline(in, line);) {
    GoldenLine g{text::Split(line, "\t")};
    if (g.f[0] == kind) out.push_back(std::move(g));
  }
  // Without this check a renamed kind or an unreadable file would leave the callers' loops with
  // nothing to compare, and they would pass.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

// Gives the same two columns, status and text, that the golden lines hold, so a success and a
// failure can be compared with one string equality.
std::string got(const Result<std::string>& r) { return r ? "ok\t" + *r : "err\t" + r.error().text(); }

// Built in a loop because the first byte is NUL, which would end a plain C string literal. The
// result has 33 bytes: 0x00 to 0x1f, then 0x7f.
std::string controls() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + "\x7f";
}

// Appends the items one by one because nlohmann's own brace constructor turns a list of
// two-element arrays that begin with a string into an object.
Value array(std::initializer_list<Value> items) {
  Value a = Value::array();
  for (const auto& v : items) a.push_back(v);
  return a;
}

// The keys are the case names in the golden file. The map is static and returned by reference, so
// the iterators that the test takes from separate calls belong to one container and may be
// compared.
const std::map<std::string, std::function<Result<std::string>()>>& marshalCases() {
  static const std::map<std::string, std::function<Result<std::string>()>> cases = {
      {"html_map", [] { return Encode(std::map<std::string, Value>{{"b", 1}, {"a", "<&>"}}); }},
      {"floats",
       [] {
         // Go switches to exponent notation below 1e-6 and from 1e21 up, so values lie on both
         // sides of each edge: 1e-6 and 1e-7, 9.999999999999999e20 and 1e21. Both zeros are here
         // because -0.0 keeps its sign.
         return Encode(std::vector<double>{3.0, 0.1, 1e-7, 1e21, 1e20, 100, -0.0, 0, 1e-6, 1.234e-6,
                                           123456789012345678.0, 5e-324, std::numeric_limits<double>::max(), 2.5e-8,
                                           1.5, -2.75, 123456.789, 1e100, 0.000001, 9.999999999999999e20, 33.3333,
                                           9007199254740992.0, -1e-7});
       }},
      {"float32", [] { return Encode(std::vector<float>{0.1f, 1e-7f, 3.4e38f, 16777216.f, 1.5f, 0.3f}); }},
      {"ints",
       [] {
         // The largest uint64 does not fit int64, so it exercises the separate unsigned kind of
         // Value.
         return Marshal(array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<uint64_t>::max(), 0, -1}));
       }},
      {"control", [] { return Marshal(controls()); }},
      {"separators", [] { return Marshal("a\u2028b\u2029c"); }},
      {"unicode", [] { return Marshal("é中文😀 \"q\" \\ /"); }},
      {"invalid_ff", [] { return Marshal("\xff"); }},
      {"invalid_mixed", [] { return Marshal("a\xff" "b\x80" "c"); }},
      {"invalid_truncated", [] { return Marshal("\xe2\x80"); }},
      {"invalid_surrogate", [] { return Marshal("\xed\xa0\x80"); }},
      {"invalid_overlong", [] { return Marshal("\xc0\xaf"); }},
      {"invalid_too_big", [] { return Marshal("\xf4\x90\x80\x80"); }},
      {"valid_replacement", [] { return Marshal("\xef\xbf\xbd"); }},
      {"map_keys",
       [] {
         // An unordered_map has no order of its own, so a stable result comes from the sort in
         // EncodeValue. It compares raw bytes: "10" comes before "9", and "<k>" falls between "9"
         // and "B". Sorting the escaped text instead would move "<k>" behind "B", since its escape
         // starts with a backslash.
         return Encode(std::unordered_map<std::string, int>{
             {"<k>", 1}, {"\xff", 2}, {"é", 3}, {"10", 4}, {"9", 5}, {"B", 6}, {"_", 7}, {"a", 8}});
       }},
      {"order", [] { return Encode(main::Order{"z", 1, true}); }},
      {"nulls", [] { return Encode(main::Nulls{}); }},
      {"omit_zero", [] { return Encode(main::Omit{.d = -0.0}); }},
      {"omit_set",
       [] {
         // Present but empty differs from absent: h holds 0, k holds an empty vector and i is an
         // empty array rather than null, so all three are written despite omitempty. g is nullopt
         // and is left out.
         return Encode(main::Omit{"a", -1, true, 0.5, {"e"}, {{"f", 1}}, std::nullopt, 0, Value::array(), {1, 2},
                                  std::vector<std::string>{}, 0});
       }},
      {"nested",
       [] {
         return Encode(main::Nested{"i", {1, 2}, {{3, 4}}, {{"b", {5, 6}}, {"a", {7, 8}}}, array({1, "x", nullptr, true})});
       }},
      {"empty_containers", [] { return Marshal(array({Value::object(), Value::array(), ""})); }},
      {"nan", [] { return Marshal(std::nan("")); }},
      {"pos_inf", [] { return Marshal(HUGE_VAL); }},
      {"neg_inf", [] { return Encode(std::vector<double>{1, -HUGE_VAL}); }},
  };
  return cases;
}

TEST(JsonWriterTest, MatchesGoMarshal) {
  auto lines = golden("marshal");
  // The lookup below catches a golden line without a case here; comparing the counts catches a
  // case here without a golden line.
  EXPECT_EQ(lines.size(), marshalCases().size());
  for (const auto& g : lines) {
    auto it = marshalCases().find(g.f[1]);
    ASSERT_NE(it, marshalCases().end()) << g.f[1];
    EXPECT_EQ(got(it->second()), g.f[2] + "\t" + g.f[3]) << g.f[1];
  }
}

TEST(JsonWriterTest, FloatsMatchGoOverAllExponents) {
  for (const auto& g : golden("float")) {
    // The input is stored as the hex of its bits, so the test does not depend on a decimal text
    // being read back exactly.
    auto d = std::bit_cast<double>(std::stoull(g.f[1], nullptr, 16));
    EXPECT_EQ(Marshal(d).value(), g.f[2]) << g.f[1];
  }
  for (const auto& g : golden("float32")) {
    auto f = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(g.f[1], nullptr, 16)));
    // A Value holds floating-point numbers as double, so a float must go through EncodeValue and
    // WidenFloat to keep its short text: 0.1f simply widened would print as 0.10000000149011612.
    // The one-element vector is what adds the brackets.
    EXPECT_EQ(Encode(std::vector<float>{f}).value(), "[" + g.f[2] + "]") << g.f[1];
  }
}

TEST(JsonWriterTest, MatchesGoMarshalIndent) {
  // path and byName stay empty so that [] and {} also occur as struct members. The first case
  // below goes through the record path, the second through ToValue with a custom prefix and
  // indent.
  main::Nested v{"i", {1, 2}, {}, {}, array({1, Value::array(), Value::object()})};
  std::map<std::string, std::function<Result<std::string>()>> cases = {
      {"nested", [&] { return EncodeIndent(v); }},
      {"prefix_tab", [&] { return MarshalIndent(ToValue(v), "> ", "\t"); }},
      {"scalar", [] { return MarshalIndent(5); }},
      {"empty_object", [] { return MarshalIndent(Value::object()); }},
      {"escapes", [] { return MarshalIndent(array({"<\b>"})); }},
  };
  auto lines = golden("indent");
  EXPECT_EQ(lines.size(), cases.size());
  for (const auto& g : lines) {
    ASSERT_TRUE(cases.contains(g.f[1])) << g.f[1];
    auto out = cases[g.f[1]]();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, unhex(g.f[2])) << g.f[1];
  }
}

TEST(JsonWriterTest, ObjectSortsKeysAndLastDuplicateWins) {
  EXPECT_EQ(Marshal(Object({{"b", 1}, {"a", "<&>"}})).value(), R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(Marshal(Object({{"k", 1}, {"a", 2}, {"k", 3}})).value(), R"({"a":2,"k":3})");
}

// ---- reader ----

TEST(JsonReaderTest, MatchesGoUnmarshal) {
  for (const auto& g : golden("parse")) {
    std::string in = unhex(g.f[1]);
    auto v = Parse(in);
    std::string out;
    if (v) {
      SortKeys(*v);  // Go reads objects into maps, which it writes sorted
      out = got(Marshal(*v));
    } else {
      out = "err\t" + v.error().text();
      // Besides the text, each refused input must carry the kInvalid code, which the golden file
      // does not record.
      EXPECT_TRUE(v.error().Is(Errc::kInvalid));
    }
    EXPECT_EQ(out, g.f[2] + "\t" + g.f[3]) << "input: " << in;
  }
}

TEST(JsonReaderTest, NumbersKeepTheirKind) {
  struct Case {
    const char* in;
    Value::value_t type;
    const char* out;
  };
  // The type is checked apart from the text because the text can hide it: 1.0 is a double yet
  // prints as 1. Non-negative integers are unsigned, 2^64 - 1 is the last that fits, and 2^64
  // becomes a double and prints rounded. -0 has to be a double, as an integer cannot hold its
  // sign.
  const Case cases[] = {
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"0", Value::value_t::number_unsigned, "0"},
      {"-0", Value::value_t::number_float, "-0"},
      {"1.0", Value::value_t::number_float, "1"},
      {"18446744073709551616", Value::value_t::number_float, "18446744073709552000"},
      {"-12345678901234567890123", Value::value_t::number_float, "-1.2345678901234568e+22"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->type(), c.type) << c.in;
    EXPECT_EQ(Marshal(*v).value(), c.out) << c.in;
  }
}

TEST(JsonReaderTest, DepthLimitIsGos) {
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto deep = Parse(nest(10000));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(Marshal(*deep).value(), nest(10000));
  EXPECT_EQ(Parse(nest(10001)).error().text(), "invalid character '[' exceeded max depth");
  std::string objects;
  // These openings use up the 10000 levels, so the {} appended next is level 10001. The missing
  // closing braces do not matter, because the error arises at that opening brace.
  for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
  EXPECT_EQ(Parse(objects + "{}").error().text(), "invalid character '{' exceeded max depth");
  // A raw field takes the deepest accepted body without exhausting the stack.
  main::Nested n;
  // The record's own object takes one level, which leaves 9999 for the arrays inside it.
  ASSERT_TRUE(Decode(R"({"raw":)" + nest(9999) + "}", n));
  EXPECT_TRUE(Encode(n).value().ends_with(R"(,"raw":)" + nest(9999) + "}"));
}

TEST(JsonReaderTest, DuplicateKeysKeepFirstPlaceAndLastValue) {
  EXPECT_EQ(Marshal(Parse(R"({"b":1,"a":2,"b":3})").value()).value(), R"({"b":3,"a":2})");
  // Past a handful of members the reader dedupes through a hash table; same outcome.
  std::string body = "{";
  // Key k0 receives 0, 7 and 14 and must end at 14, while k6 receives 6 and 13 and ends at 13. The
  // trailing comma of the last round is what joins the "z" member on.
  for (int i = 0; i < 20; ++i) body += fmt::format(R"("k{}":{},)", i % 7, i);
  body += R"("z":true})";
  EXPECT_EQ(Marshal(Parse(body).value()).value(),
            R"({"k0":14,"k1":15,"k2":16,"k3":17,"k4":18,"k5":19,"k6":13,"z":true})");
}

// ---- records ----

TEST(JsonRecordTest, DecodeMatchesGoUnmarshal) {
  for (const auto& g : golden("decode")) {
    main::Rec r = main::prefilled();
    auto st = Decode(unhex(g.f[2]), r);
    // A golden line with no fifth column expects success. The record is compared below even after
    // an error, since a type mismatch still lets the other fields be filled.
    EXPECT_EQ(st ? "" : st.error().text(), g.f.size() > 4 ? g.f[4] : "") << g.f[1];
    EXPECT_EQ(Encode(r).value(), g.f[3]) << g.f[1];
  }
}

// A type with its own hooks, as base/time.h gives veltrane::Time.
struct Celsius {
  double deg = 0;
};
// HasHooks needs both functions, with exactly these return types, and finds them by
// argument-dependent lookup, so they must stay in the namespace of Celsius.
Value JsonEncode(const Celsius& c) { return fmt::format("{}C", c.deg); }
Status JsonDecode(const Value& v, Celsius& c) {
  if (!v.is_string() || !text::HasSuffix(v.get_ref<const std::string&>(), "C")) return Fail("温度格式不对");
  // std::stod stops at the first character that is not part of the number, so "20C" gives 20 with
  // the suffix still in place.
  c.deg = std::stod(v.get_ref<const std::string&>());
  return Ok();
}

struct Reading {
  Celsius temp;
  std::vector<Celsius> history;
  std::optional<Inner> extra;
  int after = 0;
};
VELTRANE_JSON(Reading, temp, history, (extra, ",omitempty"), after)

TEST(JsonRecordTest, HooksEncodeAndDecode) {
  Reading r{{21.5}, {{1}, {-3.5}}};
  EXPECT_EQ(Encode(r).value(), R"({"temp":"21.5C","history":["1C","-3.5C"],"after":0})");
  Reading back;
  ASSERT_TRUE(Decode(R"({"temp":"20C","history":["2C"],"extra":{"x":4},"after":1})", back));
  EXPECT_EQ(back.temp.deg, 20);
  ASSERT_EQ(back.history.size(), 1u);
  EXPECT_EQ(back.history[0].deg, 2);
  EXPECT_EQ(back.extra->x, 4);
}

TEST(JsonRecordTest, HookErrorStopsDecodingAndWins) {
  Reading r;
  // Two errors occur in turn: the string in "after" is a mismatch, which is noted while decoding
  // goes on, then "warm" lacks the C suffix and the hook fails. The hook's error is the one
  // reported, and "extra" is not reached.
  auto st = Decode(R"({"after":"x","temp":"warm","extra":{"x":1}})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "温度格式不对");
  EXPECT_FALSE(r.extra);  // keys after the failing one stay untouched, as in Go
}

// Lives in an unnamed namespace inside json, so the expected type name below shows that GoTypeName
// leaves the unnamed part out.
struct Anon {
  int n = 0;
};
VELTRANE_JSON(Anon, n)

TEST(JsonRecordTest, TypeNamesInMismatchTexts) {
  struct Case {
    std::function<Status()> run;
    const char* want;
  };
  // The struct named is the innermost one while the path starts at the top, hence Inner.extra.s
  // for a field inside Reading. Vector elements and map keys add nothing to the path. A number's
  // text appears just for numeric targets: 99999 exceeds the int16 maximum of 32767 and is quoted,
  // whereas a number sent to a string field is not.
  const Case cases[] = {
      {[] { Anon a; return Decode("[1]", a); }, "json: cannot unmarshal array into Go value of type json.Anon"},
      {[] { std::vector<Inner> v; return Decode(R"({"x":1})", v); },
       "json: cannot unmarshal object into Go value of type []main.Inner"},
      {[] { std::vector<Inner> v; return Decode(R"([{"x":true}])", v); },
       "json: cannot unmarshal bool into Go struct field Inner.x of type int"},
      {[] { std::map<std::string, std::vector<int16_t>> m; return Decode(R"({"a":[1,99999]})", m); },
       "json: cannot unmarshal number 99999 into Go value of type int16"},
      {[] { Reading r; return Decode(R"({"extra":{"s":1}})", r); },
       "json: cannot unmarshal number into Go struct field Inner.extra.s of type string"},
      {[] { Reading r; return Decode(R"({"history":{}})", r); },
       "json: cannot unmarshal object into Go struct field Reading.history of type []json.Celsius"},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(JsonRecordTest, NullClearsVectorsAndMapsOnly) {
  main::Rec r = main::prefilled();
  r.opt = 3;
  // Despite the test's name, the optional is cleared as well: DecodeValue handles optionals before
  // its general null branch, which empties vectors and maps and leaves strings and records as they
  // were.
  ASSERT_TRUE(Decode(R"({"tags":null,"dict":null,"name":null,"opt":null,"inner":null})", r));
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.dict.empty());
  EXPECT_EQ(r.name, "old");
  EXPECT_FALSE(r.opt);
  EXPECT_EQ(r.inner.s, "i");
}

TEST(JsonRecordTest, ValuesRoundTripThroughToValueAndFromValue) {
  main::Nested n{"i", {1, 2}, {{3, 4}, {5, 6}}, {{"k", {7, 8}}}, array({1, "x"}), "note"};
  Value v = ToValue(n);
  main::Nested back;
  ASSERT_TRUE(FromValue(v, back));
  // Compares the encoded texts because Nested defines no equality operator.
  EXPECT_EQ(Encode(back).value(), Encode(n).value());
  // A value built in code decodes as its JSON text would: 2.0 is written "2" but is no integer literal.
  Point p;
  EXPECT_FALSE(FromValue(Object({{"x", 2.0}}), p));
}

TEST(JsonRecordTest, NumberOutOfRangeFailsTheWholeBody) {
  // Go would report the field and fill the rest; here the reader already refuses the number.
  main::Rec r = main::prefilled();
  auto st = Decode(R"({"name":"n","ratio":1e400})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // "name" comes before the bad number in the body, so its old value shows that the whole text is
  // parsed before any field is written.
  EXPECT_EQ(r.name, "old");
}

struct Wide {
  // The members have no initialisers, so objects must be created as Wide w{} to start at zero. The
  // length of the list makes the for-each macro rescan itself many times, which a short record
  // would not exercise.
  int f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21,
      f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40;
};
VELTRANE_JSON(Wide, f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14, f15, f16, f17, f18,
              f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39,
              (f40, "last"))

TEST(JsonRecordTest, FortyOneFields) {
  Wide w{};
  w.f40 = 40;
  w.f00 = 1;
  auto s = Encode(w).value();
  EXPECT_TRUE(s.starts_with(R"({"f00":1,"f01":0,)")) << s;
  EXPECT_TRUE(s.ends_with(R"("f39":0,"last":40})")) << s;
  Wide back{};
  // Neither key matches exactly, so both rely on case folding, and the last field is found by its
  // tag "last" rather than by its member name f40.
  ASSERT_TRUE(Decode(R"({"LAST":5,"F20":6})", back));
  EXPECT_EQ(back.f40, 5);
  EXPECT_EQ(back.f20, 6);
}

}  // namespace
}  // namespace veltrane::json

#include "internal/paths/stored.h"
#include "internal/paths/stored_list.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::paths {
namespace {

namespace fs = platform::fs;

Status digitsOnly(std::string_view b) {
  if (b.find_first_not_of("0123456789") != std::string_view::npos) return Fail(std::string("no"));
  return Ok();
}

TEST(Stored, MissingIsEmptyDamagedIsKeptAsideAndNeverEmpty) {
  testing::FakeMachine m;
  auto r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  m.Write(R"(C:\d\list.json)", "123");
  r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  m.Write(R"(C:\d\list.json)", "12x");
  r = ReadStored(R"(C:\d\list.json)", "test", digitsOnly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kCorrupt));
  EXPECT_NE(r.error().text().find("list.json 已损坏，已另存为 list.json.damaged-"), std::string::npos) << r.error().text();
  EXPECT_TRUE(SaveAllowedAfter(r.error(), R"(C:\d\list.json)"));
  auto listed = fs::List(R"(C:\d)");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\d\)") + (*listed)[0].name).value(), "12x");

  // One that cannot be moved aside stays, and nothing may be saved over it.
  m.Write(R"(C:\e\list.json)", "bad!");
  fs::FaultScope faults(R"(C:\e\list.json)", fs::Fault::kInUse);
  r = ReadStored(R"(C:\e\list.json)", "test", digitsOnly);
  faults.Clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "list.json 已损坏，无法读取；原文件保持不动");
  EXPECT_FALSE(SaveAllowedAfter(r.error(), R"(C:\e\list.json)"));
}

// What a damaged array still gives: every element that is a whole object, in order, also after a
// stretch whose broken string or bracket would swallow the rest.
TEST(Stored, SplitArrayKeepsEveryWholeObject) {
  const struct {
    std::string text;
    std::vector<std::string> objects;
    size_t broken;
  } cases[] = {
      {R"([{"a":1}, {"a":2}])", {R"({"a":1})", R"({"a":2})"}, 0},
      {R"([{"a":1}, {"a":"2)", {R"({"a":1})"}, 1},
      {"[\n  {\"a\": 1},\n  {\"a\xff\"{]: 2},\n  {\"a\": \"x,]\"}\n]", {R"({"a": 1})", R"({"a": "x,]"})"}, 1},
      {R"([{"a":"q\"},"},7,{"b":[1,{"c":2}]}])", {R"({"a":"q\"},"})", R"({"b":[1,{"c":2}]})"}, 1},
      {R"([{"a":1}, )", {R"({"a":1})"}, 1},
      {R"({"a":1})", {}, 1},
      {"", {}, 1},
      {"[]", {}, 0},
  };
  for (const auto& c : cases) {
    ArrayParts p = SplitArray(c.text);
    EXPECT_EQ(p.objects, c.objects) << c.text;
    EXPECT_EQ(p.broken.size(), c.broken) << c.text;
  }
}

struct Rec {
  std::string name;
  int64_t n = 0;
};
VELTRANE_JSON(Rec, name, n)

// A record with a field of the wrong JSON type is one of the broken stretches, never a record with
// that field at its zero value; the notice reads the name from any stretch that still shows one.
TEST(Stored, AWrongTypedRecordIsBrokenAndNamed) {
  const struct {
    std::string text;
    std::vector<std::string> kept, named;
  } cases[] = {
      {R"([{"name":"a","n":1},{"name":"b","n":"2"},{"name":"c","n":3}])", {"a", "c"}, {"b"}},
      {R"([{"name":"a","n":1},{"name":7,"n":2}])", {"a"}, {"（名字也读不出）"}},
      {R"([{"name":["x"],"n":2},{"name":"c"}])", {"c"}, {"（名字也读不出）"}},
      {R"([{"name":"a"},{"name": "cut", "n":)", {"a"}, {"cut"}},
      {R"([{"name":"a"},{"name": 5, "n": "x)", {"a"}, {"（名字也读不出）"}},
      {R"([{"name":"a"},{"name": "C:\\t\"2", "n":)", {"a"}, {"C:\\t\"2"}},
      {R"([{"name":"a"},{"name":"b"}])", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    Salvaged<Rec> got = SalvageArray<Rec>(c.text);
    std::vector<std::string> kept;
    for (const Rec& r : got.items) kept.push_back(r.name);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(FieldOfEach(got.broken, "name"), c.named) << c.text;
    std::vector<Rec> list;
    EXPECT_EQ(static_cast<bool>(DecodeSalvaging(c.text, list)), c.named.empty()) << c.text;
    EXPECT_EQ(list.size(), c.kept.size()) << c.text;
  }
}

// Line files: a bad line keeps the file aside and only the good lines come back in its place; an
// editor's UTF-16 with CRLF is no damage.
TEST(Stored, LinesKeepTheGoodAndTheCopyKeepsAll) {
  testing::FakeMachine m;
  auto digits = [](std::string_view l) { return l.find_first_not_of("0123456789") == std::string_view::npos; };
  m.Write(R"(C:\d\h.tsv)", std::string("\xFF\xFE" "1\0\r\0\n\0" "2\0\n\0", 12));
  StoredLines r = ReadStoredLines(R"(C:\d\h.tsv)", "test", digits);
  EXPECT_TRUE(r.state);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(DamagedNotice(R"(C:\d\h.tsv)"));

  m.Write(R"(C:\d\h.tsv)", "1\n\nx2\n3\n4");
  r = ReadStoredLines(R"(C:\d\h.tsv)", "test", digits);
  EXPECT_TRUE(r.state);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(r.bad, 1);
  EXPECT_EQ(fs::ReadFile(R"(C:\d\h.tsv)").value(), "1\n3\n4\n");
  auto notice = DamagedNotice(R"(C:\d\h.tsv)");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with(R"(h.tsv 已损坏，原文件原样留在 C:\d\h.tsv.damaged-)")) << *notice;
  auto listed = fs::List(R"(C:\d)").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(fs::ReadFile(std::string(R"(C:\d\)") + listed[1].name).value(), "1\n\nx2\n3\n4");
  EXPECT_FALSE(DamagedNotice(R"(C:\d\other.tsv)"));

  // Damage that cannot be moved aside: what was read is served, nothing is written.
  m.Write(R"(C:\e\h.tsv)", "1\nx\n");
  fs::FaultScope faults(R"(C:\e\h.tsv)", fs::Fault::kInUse);
  r = ReadStoredLines(R"(C:\e\h.tsv)", "test", digits);
  faults.Clear();
  EXPECT_FALSE(r.state);
  EXPECT_EQ(r.lines, std::vector<std::string>{"1"});
  EXPECT_EQ(fs::ReadFile(R"(C:\e\h.tsv)").value(), "1\nx\n");
}

}  // namespace
}  // namespace veltrane::paths

/*
 * Builds hash tables through HashTableBuilder or from TSV files on a fake machine, then checks
 * what lookups, counts and name lists give back. The builder tests cover Add, Put and Build and
 * how they treat a repeated key. The TSV tests read a file, write the table out and read it again,
 * comparing whole tables through dump.
 */
#include "internal/avengine/hashsig.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {
namespace {

// Turns each entry into "size|name", plus "|max" when Max is set, so one map comparison covers
// keys, sizes, names and flags whatever the order of ForEach.
std::map<std::string, std::string> dump(const HashTable& t) {
  std::map<std::string, std::string> out;
  t.ForEach([&](std::string_view key, const hashSigView& s) {
    out[std::string(key)] = std::to_string(s.Size) + "|" + std::string(s.Name) + (s.Max ? "|max" : "");
  });
  return out;
}

TEST(HashTable, FindsEveryKeyOfAManyBucketTable) {
  HashTableBuilder b;
  std::vector<std::string> md5s, shas;
  for (int i = 0; i < 5000; ++i) {
    // The first eight digits are i times the multiplier modulo 2^32, which scatters the keys (i =
    // 1 gives 9e3779b1). The tail holds i itself and keeps them unique.
    md5s.push_back(fmt::format("{:08x}{:024x}", static_cast<uint32_t>(i * 2654435761u), i));
    // Here the largest product, 4999 * 40503 = 202474497, does not wrap, so these keys crowd
    // together at the low end instead of scattering.
    shas.push_back(fmt::format("{:08x}{:056x}", static_cast<uint32_t>(i * 40503u), i));
    b.Add("m", md5s.back(), i, fmt::format("N{}", i % 7), false);
    b.Add("s", shas.back(), i, fmt::format("N{}", i % 7), i % 2 == 0);
  }
  auto t = b.Build();
  EXPECT_EQ(t->Size(), 10000u);
  for (int i = 0; i < 5000; ++i) {
    auto m = t->Find('m', md5s[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Size, i);
    EXPECT_EQ(m->Name, fmt::format("N{}", i % 7));
    auto s = t->Find('s', shas[i]);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->Max, i % 2 == 0);
  }
  EXPECT_FALSE(t->Find('m', std::string(32, 'f')));
  EXPECT_FALSE(t->Find('s', md5s[0]));  // an MD5 is no SHA-256 key
  // 10000 entries share seven names; each is listed once, in sorted order.
  EXPECT_EQ(t->UniqueNames(), (std::vector<std::string>{"N0", "N1", "N2", "N3", "N4", "N5", "N6"}));
}

TEST(HashTable, LaterDuplicateWinsAndOddKeysStayText) {
  HashTableBuilder b;
  std::string a(32, 'a');
  b.Add("m", a, 1, "First", false);
  b.Add("m", std::string(32, 'A'), 2, "Upper", false);  // not the same key as the lower-case one
  b.Add("x", "zz", 3, "Odd", false);
  b.Add("m", a, 4, "Second", true);
  auto t = b.Build();
  EXPECT_EQ(t->Size(), 3u);
  EXPECT_EQ(t->Find('m', a)->Name, "Second");
  EXPECT_TRUE(t->Find('m', a)->Max);
  EXPECT_EQ(t->FindKey("m:" + std::string(32, 'A'))->Name, "Upper");
  EXPECT_EQ(t->FindKey("x:zz")->Name, "Odd");
  EXPECT_FALSE(t->FindKey("x:zy"));
  // "First" is gone with the entry that was replaced: names come from the finished table, not from
  // the calls to Add.
  EXPECT_EQ(t->UniqueNames(), (std::vector<std::string>{"Odd", "Second", "Upper"}));
}

TEST(HashTable, PutTellsNewKeysAndReplacesInPlace) {
  HashTableBuilder b;
  std::string a(32, 'a'), s(64, 'b');
  b.Add("m", a, 1, "Added", false);
  b.Add("m", a, 2, "AddedAgain", false);  // before any Put: folded when the index starts
  EXPECT_FALSE(b.Put("m", a, 3, "Put", false));
  EXPECT_TRUE(b.Put("s", s, 4, "Sha", false));
  EXPECT_FALSE(b.Put("s", s, 5, "ShaAgain", true));
  EXPECT_TRUE(b.Put("x", "odd", 6, "Odd", false));
  EXPECT_FALSE(b.Put("x", "odd", 7, "OddAgain", false));
  // The numbers 1000 to 3999 as 32 hex digits: none equals a, so each Put must report a new key.
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(b.Put("m", fmt::format("{:032x}", i + 1000), i, "N", false)) << i;
  b.Add("m", fmt::format("{:032x}", 1000), 9, "AddAfterPut", false);  // Add keeps the index too
  // One MD5, one SHA-256, the odd key and the 3000 of the loop; repeated keys do not count again.
  EXPECT_EQ(b.Added(), 3003u);
  auto t = b.Build();
  EXPECT_EQ(t->Size(), 3003u);
  EXPECT_EQ(t->Find('m', a)->Name, "Put");
  EXPECT_EQ(t->Find('s', s)->Name, "ShaAgain");
  EXPECT_TRUE(t->Find('s', s)->Max);
  EXPECT_EQ(t->FindKey("x:odd")->Size, 7);
  EXPECT_EQ(t->Find('m', fmt::format("{:032x}", 1000))->Name, "AddAfterPut");
  EXPECT_TRUE(b.Put("m", a, 1, "Fresh", false));  // Build left the builder empty, index included
}

TEST(HashTSV, ReadsTheFormatAndWritesItBack) {
  testing::FakeMachine m;
  std::string md5(32, '0'), sha(64, '9');
  // Each line tries one rule: a size that is no number reads as 0, "+7" as 7, only lower-case
  // "max" sets the flag, and a field after the fifth is ignored. The short line reuses the first
  // key, so accepting it would show as a changed entry.
  m.Write(R"(C:\db\hashes.tsv)",
          "m\t" + md5 + "\t12\tName With Space\t\n"
          "s\t" + sha + "\tnot-a-number\tAnySize\tmax\r\n"
          "m\t" + md5 + "\n"                     // too few fields: skipped
          "s\t" + std::string(64, '8') + "\t+7\tPlus\tMAX\n"
          "q\tfoo\t5\tOdd\t\t extra\n"
          "m\t" + std::string(32, '1') + "\t1\tNoNewline");
  auto t = ReadHashTSV(R"(C:\db\hashes.tsv)");
  ASSERT_TRUE(t);
  std::map<std::string, std::string> want{
      {"m:" + md5, "12|Name With Space"},
      {"m:" + std::string(32, '1'), "1|NoNewline"},
      {"s:" + sha, "0|AnySize|max"},
      {"s:" + std::string(64, '8'), "7|Plus"},
      {"q:foo", "5|Odd"},
  };
  EXPECT_EQ(dump(**t), want);

  ASSERT_TRUE(WriteHashTSV(R"(C:\db\copy.tsv)", **t));
  std::string written = platform::fs::ReadFile(R"(C:\db\copy.tsv)").value();
  // The copy is normalised: the unreadable size is now 0 and the CR is gone.
  EXPECT_NE(written.find("s\t" + sha + "\t0\tAnySize\tmax\n"), std::string::npos);
  EXPECT_NE(written.find("m\t" + md5 + "\t12\tName With Space\t\n"), std::string::npos);
  auto back = ReadHashTSV(R"(C:\db\copy.tsv)");
  ASSERT_TRUE(back);
  EXPECT_EQ(dump(**back), want);
  EXPECT_FALSE(ReadHashTSV(R"(C:\db\missing.tsv)"));
}

// The middle line's name alone is 1 MiB. Reading stops there without an error: the entry before it
// stays, the one after it is not reached.
TEST(HashTSV, ALineLongerThanTheBufferEndsTheReading) {
  testing::FakeMachine m;
  std::string md5(32, '0');
  m.Write(R"(C:\db\h.tsv)", "m\t" + md5 + "\t1\tKept\t\n" + "m\t" + std::string(32, '1') + "\t1\t" +
                                std::string(1 << 20, 'x') + "\t\n" + "m\t" + std::string(32, '2') + "\t1\tLost\t\n");
  auto t = ReadHashTSV(R"(C:\db\h.tsv)");
  ASSERT_TRUE(t);
  EXPECT_EQ(dump(**t), (std::map<std::string, std::string>{{"m:" + md5, "1|Kept"}}));
}

}  // namespace
}  // namespace veltrane::av::engine

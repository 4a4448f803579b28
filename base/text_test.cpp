#include "base/filetext.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace veltrane::text {
namespace {

TEST(Text, TrimSpaceIsUnicodeAware) {
  struct Case { std::string in, want; } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0x\u00a0", "x"},
      {"\t\n\r x \v\f", "x"},
      {"\xff ", "\xff"},  // invalid bytes are never taken for spaces
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMappingAndFolding) {
  EXPECT_EQ(ToLower("ÄBC Σ ДОМ"), "äbc σ дом");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // simple mapping keeps ß
  EXPECT_EQ(ToLower("a\xff" "B"), "a\xff" "b");
  EXPECT_TRUE(EqualFold("Kind", "kIND"));
  EXPECT_TRUE(EqualFold("ÄPFEL", "äpfel"));
  EXPECT_FALSE(EqualFold("kind", "kinds"));
  EXPECT_TRUE(HasPrefixFold("C:\\Users\\X", "c:\\users"));
  EXPECT_FALSE(HasPrefixFold("C:", "c:\\"));
}

TEST(Text, FieldsAndSplit) {
  EXPECT_EQ(Fields("  a\u3000b \t c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \u00a0 ").empty());
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
}

TEST(Text, UTF8Validity) {
  // Go's rules: one replacement per bad byte, truncated sequences included.
  EXPECT_EQ(ToValidUTF8("a\xe2\x80" "b"), "a\ufffd\ufffdb");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // encoded surrogate
  EXPECT_EQ(ToValidUTF8("\xc0\xaf"), "\ufffd\ufffd");            // overlong
  EXPECT_TRUE(ValidUTF8("中文🙂"));
  EXPECT_EQ(RuneCount("中文🙂"), 3u);
}

TEST(Text, LowerValidUTF8IsLowerOfValid) {
  std::string random;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    random += static_cast<char>(x & 0xff);
  }
  for (std::string s : {std::string(""), std::string("MiXeD Ascii"), std::string("\xE2\x84\xAA\xC3\x84\xD0\x96 \xE4\xB8\xAD"),
                        std::string("\xff\xfe\x80" "A\xED\xA0\x80\xF0\x9F\x98\x80\xC0\xAF\xE2\x84"), random}) {
    std::string out = "left over";
    ToLowerValidUTF8(s, out);
    EXPECT_EQ(out, ToLower(ToValidUTF8(s)));
  }
}

TEST(Text, UTF16RoundTrip) {
  std::string s = "Qarvel电脑管家🙂";
  std::u16string w = ToUTF16(s);
  EXPECT_EQ(w.size(), 12u);  // the emoji is a surrogate pair
  EXPECT_EQ(FromUTF16(w), s);
  EXPECT_EQ(FromUTF16(u"\xd800x"), "\ufffdx");  // lone surrogate
}

// What editors save: each spelling of "a电\r\n" reads as the same text; other bytes stay as they are.
TEST(Text, FileTextReadsWhatEditorsSave) {
  const struct {
    std::string bytes, want;
  } cases[] = {
      {"a\xE7\x94\xB5\r\n", "a电\r\n"},
      {"\xEF\xBB\xBF" "a\xE7\x94\xB5\r\n", "a电\r\n"},
      {std::string("\xFF\xFE" "a\0\x35\x75\r\0\n\0", 10), "a电\r\n"},
      {std::string("\xFE\xFF\0a\x75\x35\0\r\0\n", 10), "a电\r\n"},
      {std::string("a\0\x35\x75\r\0\n\0", 8), "a电\r\n"},
      {std::string("\0\x01x", 3), std::string("\0\x01x", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileText(c.bytes), c.want) << c.bytes.size();
}

}  // namespace
}  // namespace veltrane::text

namespace veltrane::text {
namespace {

TEST(Text, DisplayWidthCountsConsoleColumns) {
  const struct {
    std::string_view s;
    size_t width;
  } cases[] = {
      {"", 0},
      {"Git.Git", 7},
      {"微信", 4},                   // Wide
      {"Ｘ.y", 4},                   // Fullwidth letter
      {"ｱｲ", 2},                     // Halfwidth katakana
      {"e\xcc\x81", 1},              // e + combining acute
      {"…", 1},                      // Ambiguous counts narrow
      {"한국어", 6},
      {"\x01\x1b", 0},               // controls take no column
      {"\xff", 1},                   // a bad byte is one U+FFFD
      {"ビジュアル スタジオ", 19},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.s), c.width) << c.s;
  EXPECT_EQ(RuneWidth(0x3000), 2);
  EXPECT_EQ(RuneWidth(0x20DD), 0);  // enclosing mark
}

}  // namespace
}  // namespace veltrane::text

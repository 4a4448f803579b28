/*
 * Feeds literal COMPOUND_TEXT bytes to FromCompoundText and compares the result with the expected
 * UTF-8, one table row per case, well-formed input and broken alike.
 */
#include "platform/x11/ctext.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace veltrane::platform::x11 {
namespace {

// In the extended segments the two bytes after the escape give the length, seven bits each,
// counting the set's name, the \x02 and the text: \x80\x8a is 0 * 128 + 10, for "koi8-r", \x02 and
// three letters, so the \xe9 after them is Latin-1 again.
TEST(CompoundText, ReadsEachDesignatedSet) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so the NUL row reaches the decoder whole. Literals are split
  // where a hex escape would swallow the next character, as in "\x02" "ab".
  struct {
    const char* what;
    std::string_view ct;
    std::string_view utf8;
  } cases[] = {
      {"an Xt program's title: JIS X 0208 and GB 2312 by turns",
       "\x1b$(B8B\x1b$(AJ1Al\x1b$(B<h\x1b$(A:l\x1b$(BJq"sv, "限时领取红包"sv},
      {"plain text", "Hello, world"sv, "Hello, world"sv},
      {"Latin-1 in GR from the start", "Caf\xe9"sv, "Café"sv},
      {"GB 2312 in GR", "\x1b$)A\xc4\xe3\xba\xc3"sv, "你好"sv},
      {"back to ASCII in GL", "\x1b$(A:l\x1b(B!"sv, "红!"sv},
      {"a space inside a two-byte run", "\x1b$(A:l :l"sv, "红 红"sv},
      {"GL and GR sets side by side", "\x1b$(A:l\x1b-L\xc1\xd1"sv, "红Сб"sv},
      {"KS C 5601", "\x1b$(CGQ19"sv, "한국"sv},
      {"ISO 8859-2", "\x1b-B\xb1"sv, "ą"sv},
      {"JIS X 0201 katakana and roman", "\x1b)I\xb1\x1b(J\\~"sv, "ｱ¥‾"sv},
      {"a UTF-8 segment", "a\x1b%G限时\x1b%@b"sv, "a限时b"sv},
      {"an extended segment with its length", "\x1b%/1\x80\x8akoi8-r\x02\xf0\xd2\xc9\xe9"sv, "Приé"sv},
      {"an extended segment as X writes it", "\x1b%/1\x80\x89koi8-r\x02\xf0\xd2\x1b-A\xe9"sv, "Прé"sv},
      {"direction marks and controls", "\x9b" "1]a\x01" "b\tc\nd\x9b]"sv, "ab\tc\nd"sv},
      {"half a character at the end", "\x1b$(A8"sv, "\uFFFD"sv},
      {"a code GB 2312 has not", "\x1b$(A~~x\x1b(Bx"sv, "\uFFFD\uFFFDx"sv},
      {"a set not known here, two bytes a character", "\x1b$(Z!!\x1b(Bok"sv, "\uFFFDok"sv},
      {"a named set not known here", "\x1b%/1\x80\x85xx\x02" "ab"sv, "\uFFFD"sv},
      {"a cut escape", "ab\x1b$"sv, "ab"sv},
      {"0xFF of a 94-character set", "\x1b$)A\xff\xc4\xe3"sv, "\uFFFD你"sv},
      {"NUL is dropped", "a\0b"sv, "ab"sv},
  };
  // EXPECT lets the remaining rows run after a mismatch, and what names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(FromCompoundText(c.ct), c.utf8) << c.what;
}

}  // namespace
}  // namespace veltrane::platform::x11

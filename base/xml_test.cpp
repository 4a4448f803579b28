/*
 * Pins down the behaviour callers can count on from the XML text helpers. Decoding makes a single
 * pass and leaves malformed or forbidden references as written, escaping touches only the
 * ampersand and angle brackets, and an element lookup gives decoded text or nothing.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

namespace veltrane::xml {
namespace {

TEST(Xml, UnescapeDecodesEntitiesAndCharacterReferences) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;x&gt; &quot;q&quot; &apos;s&apos;", "<x> \"q\" 's'"},
      {"&amp;lt; &amp;#38;", "&lt; &#38;"},  // decoded once
      {"&nbsp; & &am", "&nbsp; & &am"},
      {"", ""},
      // Numeric references, decimal and hex, as UTF-8.
      {"a&#xD;&#xA;b", "a\r\nb"},
      {"R&#38;D &#x26; &#0038;", "R&D & &"},
      {"&#9;&#x4e2d;&#20013;&#x1F600;", "\t中中\xF0\x9F\x98\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      // No character, or no reference: kept as written.
      {"&#0; &#x0; &#1; &#x1F;", "&#0; &#x0; &#1; &#x1F;"},
      {"&#xD800; &#xDFFF; &#xFFFE; &#xFFFF;", "&#xD800; &#xDFFF; &#xFFFE; &#xFFFF;"},
      {"&#x110000; &#1114112; &#99999999999999999999;", "&#x110000; &#1114112; &#99999999999999999999;"},
      {"&#X41; &#65 &#; &#x; &#-1; &#x4G;", "&#X41; &#65 &#; &#x; &#-1; &#x4G;"},
  };
  for (auto& c : cases) EXPECT_EQ(Unescape(c.in), c.want) << c.in;
}

TEST(Xml, EscapeLeavesQuotesAndReadsBack) {
  std::string_view in = "C:\\R&D\\\"a<b>\" 'c' &#38;\r\n";
  EXPECT_EQ(Escape(in), "C:\\R&amp;D\\\"a&lt;b&gt;\" 'c' &amp;#38;\r\n");
  // The input holds a literal &#38;, which escapes to &amp;#38; and must come back as &#38;. A
  // second decoding pass would turn it into a bare ampersand and fail here.
  EXPECT_EQ(Unescape(Escape(in)), in);
}

TEST(Xml, ElementIsTheFirstWholeOne) {
  std::string_view doc = "<Task><Command>C:\\a &amp; b.exe</Command><Command>second</Command><Open>";
  EXPECT_EQ(Element(doc, "Command"), "C:\\a & b.exe");
  // An empty element yields an empty string, which callers can tell apart from the nullopt of an
  // absent one.
  EXPECT_EQ(Element("<A></A>", "A"), "");
  EXPECT_EQ(Element(doc, "Open"), std::nullopt) << "never closed";
  EXPECT_EQ(Element(doc, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace veltrane::xml

#include "base/xml.h"

#include <gtest/gtest.h>

namespace veltrane::xml {
namespace {

TEST(Xml, UnescapeDecodesThePredefinedEntitiesOnly) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;x&gt; &quot;q&quot; &apos;s&apos;", "<x> \"q\" 's'"},
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&nbsp; &#38; & &am", "&nbsp; &#38; & &am"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Unescape(c.in), c.want) << c.in;
}

TEST(Xml, ElementIsTheFirstWholeOne) {
  std::string_view doc = "<Task><Command>C:\\a &amp; b.exe</Command><Command>second</Command><Open>";
  EXPECT_EQ(Element(doc, "Command"), "C:\\a & b.exe");
  EXPECT_EQ(Element("<A></A>", "A"), "");
  EXPECT_EQ(Element(doc, "Open"), std::nullopt) << "never closed";
  EXPECT_EQ(Element(doc, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace veltrane::xml

/*
 * Checks address splitting and reference resolution on literal inputs, without any network access.
 * Rejected addresses and resolved references run as tables, with the input shown on failure.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace veltrane::url {
namespace {

TEST(URL, PartsOfAnAbsoluteAddress) {
  auto p = Parse("HTTPS://Dl.Example.com:8443/a/b?q=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->port, "8443");
  // Built from p->host, so the check does not depend on the letter case the host comes back in.
  EXPECT_EQ(p->HostPort(), p->host + ":8443");
  auto d = Parse("https://h/x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, "");
  EXPECT_EQ(d->PortOrDefault(), "443");
  EXPECT_EQ(d->HostPort(), "h");
  auto v6 = Parse("http://[::1]:81/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:81");
  for (const std::string& bad : std::vector<std::string>{"", "/rel", "h/x", "https://h:99999/", std::string("https://h/\0x", 11), "https://a b/"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

TEST(URL, ReferenceResolution) {
  const std::string base = "https://h:1/download/veltrane/stable.json";
  struct Case {
    std::string ref, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a.exe", "https://h:1/download/veltrane/a.exe"},
           {"../a.exe", "https://h:1/download/a.exe"},
           {"/a.exe", "https://h:1/a.exe"},
           {"//other/a.exe", "https://other/a.exe"},
           {"https://x/y", "https://x/y"},
       }) {
    auto r = Resolve(base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(*r, c.want) << c.ref;
  }
  EXPECT_TRUE(HasScheme("https://x"));
  EXPECT_TRUE(HasScheme("a+b.c-d:x"));
  EXPECT_FALSE(HasScheme("a.exe"));
  EXPECT_FALSE(HasScheme("1a:x"));
  // The slash comes before the colon, so this is a relative path.
  EXPECT_FALSE(HasScheme("dir/a:b"));
}

}  // namespace
}  // namespace veltrane::url

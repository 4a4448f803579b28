// The pure half of the site icons: scoring image bytes and reading icon links out of a page. Both
// read what a web site sent, so the fuzz target drives them.
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/text.h"
#include "base/url.h"
#include "internal/appstore/appstore.h"

namespace veltrane::appstore {

namespace {

// Counts every link tag the scan takes, stylesheets included, so the work per page stays bounded.
constexpr int kMaxTags = 24;
constexpr size_t kMaxLinks = 3;

// Big-endian, as PNG stores its header numbers. The caller makes sure that at + 3 is still inside
// b.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

int le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// An ICO entry keeps each side in one byte, so a side of 256 is stored as 0.
int icoSide(char c) { return c == 0 ? 256 : static_cast<unsigned char>(c); }

}  // namespace

// The score is the shorter side in pixels where the header tells it: a 180 by 120 PNG scores 120.
// SVG has no fixed size and gets 999. A body too short for its type's check falls through to 32.
int iconScore(std::string_view b, std::string_view type) {
  if (type.find("svg") != std::string_view::npos) return 999;
  // More than 24 bytes guarantees that both four-byte reads, at 16 and 20, stay inside the body.
  if (type.find("png") != std::string_view::npos && b.size() > 24 && b.substr(12, 4) == "IHDR")
    return static_cast<int>(std::min<uint32_t>({be32(b, 16), be32(b, 20), INT_MAX}));
  if (type.find("x-icon") != std::string_view::npos && b.size() > 8) return std::min(icoSide(b[6]), icoSide(b[7]));
  if (type.find("gif") != std::string_view::npos && b.size() > 10) return std::min(le16(b, 6), le16(b, 8));
  if (type.find("webp") != std::string_view::npos) return 128;
  return 32;
}

std::vector<std::string> candidates(const std::string& page) {
  auto u = url::Parse(page);
  if (!u || u->host.empty()) return {};
  // Always https, whatever the page's scheme; the port stays.
  std::string base = "https://" + u->HostPort();
  return {base + "/apple-touch-icon.png", base + "/favicon-32x32.png", base + "/favicon.ico", base + "/favicon.png"};
}

std::vector<std::string> htmlIconURLs(std::string_view html, const std::string& page) {
  // Both patterns are case-sensitive, as the tags most sites write are.
  static const RE2 linkTag("(<link[^>]*>)");
  static const RE2 href(R"re(href\s*=\s*(?:"([^"]+)"|'([^']+)'|([^\s>"']+)))re");
  if (!url::Parse(page)) return {};
  std::vector<std::string> apple, other;
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece tag;
  for (int n = 0; n < kMaxTags && RE2::FindAndConsume(&in, linkTag, &tag); ++n) {
    std::string_view t(tag.data(), tag.size());
    // The lowered copy serves only the keyword tests; the address is taken from the original tag,
    // since paths can be case-sensitive.
    std::string lower = text::ToLower(t);
    if (lower.find("icon") == std::string::npos) continue;
    std::string g1, g2, g3;
    if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), href, &g1, &g2, &g3)) continue;
    // Only one of the three groups can match: double-quoted, single-quoted or bare.
    std::string v(text::TrimSpace(!g1.empty() ? g1 : !g2.empty() ? g2 : g3));
    if (v.empty() || v.starts_with("data:")) continue;
    auto abs = url::Resolve(page, v);
    if (!abs) continue;
    (lower.find("apple-touch") != std::string::npos ? apple : other).push_back(std::move(*abs));
  }
  // Apple icons go first, so the cut to three drops the others before them: two apple and four
  // other links leave two apple and one other.
  apple.insert(apple.end(), other.begin(), other.end());
  if (apple.size() > kMaxLinks) apple.resize(kMaxLinks);
  return apple;
}

}  // namespace veltrane::appstore

#include "base/xml.h"

#include <utility>

namespace veltrane::xml {

std::string Unescape(std::string_view s) {
  static const std::pair<std::string_view, char> ents[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (auto& [e, c] : ents) {
        if (s.substr(i, e.size()) == e) {
          out += c;
          i += e.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

std::optional<std::string> Element(std::string_view doc, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = doc.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return Unescape(doc.substr(a, b - a));
}

}  // namespace veltrane::xml

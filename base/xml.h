// The little of XML that task definitions need: the text of an element, with the five
// predefined entities decoded. No attributes, namespaces or CDATA.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::xml {

// s with &amp; &lt; &gt; &quot; &apos; decoded; any other '&' stays as it is.
std::string Unescape(std::string_view s);

// The decoded text of the first <tag>…</tag> in doc; nullopt when there is none.
std::optional<std::string> Element(std::string_view doc, std::string_view tag);

}  // namespace veltrane::xml

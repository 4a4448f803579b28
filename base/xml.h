// The little of XML that task definitions need: the text of an element, with the five predefined
// entities and numeric character references decoded, and element text to write. No attributes,
// namespaces or CDATA.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::xml {

// s with &amp; &lt; &gt; &quot; &apos; and the references &#38; and &#x26; decoded (characters as
// UTF-8). A reference to what XML allows no document to hold (NUL and other controls, surrogates,
// U+FFFE, U+FFFF, past U+10FFFF) stays as it is written, as does any other '&'.
std::string Unescape(std::string_view s);

// Element text for a document: & < > escaped; quotes stay as they are, as the scheduler writes them.
std::string Escape(std::string_view s);

// The decoded text of the first <tag>…</tag> in doc; nullopt when there is none.
std::optional<std::string> Element(std::string_view doc, std::string_view tag);

}  // namespace veltrane::xml

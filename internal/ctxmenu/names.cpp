// The text rules of the handler list, apart from the registry so that they can be fuzzed alone.
#include "base/text.h"
#include "internal/ctxmenu/ctxmenu.h"

namespace veltrane::ctxmenu {

std::string cleanName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(raw, i, n);
    i += n ? n : 1;
    // An invalid byte decodes as U+FFFD and goes with it.
    if (n == 0 || r < 0x20 || r == 0xFFFD || (r >= 0xE000 && r <= 0xF8FF)) continue;
    text::AppendRune(out, r);
  }
  std::string_view t = text::TrimSpace(out);
  if (t.empty()) return std::string(raw);
  return std::string(t);
}

std::string normalizeCLSID(std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  if (t.empty()) return "";
  std::string w = t.starts_with('{') ? std::string(t) : "{" + std::string(t) + "}";
  return text::ToUpper(w);
}

bool isGUID(std::string_view s) {
  constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (kShape[i] == 'x' ? text::HexDigit(s[i]) < 0 : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace veltrane::ctxmenu

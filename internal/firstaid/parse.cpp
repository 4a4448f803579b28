/*
 * Holds the two text helpers, which work on strings alone: one counts custom hosts lines, the
 * other shortens messages for display.
 */
#include "base/text.h"
#include "internal/firstaid/firstaid.h"

namespace veltrane::firstaid {

hostsLines parseHosts(std::string_view text) {
  hostsLines h;
  for (const auto& raw : text::Split(text, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Samples stop at two while the count goes on.
    if (h.samples.size() < 2) h.samples.emplace_back(line);
    h.count++;
  }
  return h;
}

std::string firstLine(std::string_view s) {
  s = text::TrimSpace(s);
  s = s.substr(0, s.find_first_of("\r\n"));
  if (text::RuneCount(s) <= 120) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < 120; n++) {
    size_t w = 0;
    text::DecodeRune(s, i, w);
    // Steps by whole characters; the fallback of one byte keeps the loop moving if the decoder
    // reports no width.
    i += w ? w : 1;
  }
  return std::string(s.substr(0, i)) + "…";
}

}  // namespace veltrane::firstaid

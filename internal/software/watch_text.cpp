// The watch file's reader and the backup name rule: text only, so the fuzz target links base alone.
#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/software/leftovers.h"

namespace veltrane::software {

// Reads watch records from JSON text and turns arbitrary text into a usable file name, neither
// touching the disk.
VELTRANE_JSON(watchRec, id, name, location, at)

std::optional<std::vector<watchRec>> parseWatch(std::string_view text) {
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<watchRec> list;
  if (json::Decode(text, list)) return list;
  watchRec one;
  // A lone object is accepted as a list of one, but it must carry an id, so {} gives nullopt.
  if (json::Decode(text, one) && !one.id.empty()) return std::vector<watchRec>{std::move(one)};
  return std::nullopt;
}

std::string regFileSafe(std::string_view s) {
  constexpr std::string_view bad = " \"*/:<>?\\|";
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [&](char c) { return bad.find(c) != std::string_view::npos; }, '_');
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "leftover";
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.size() > 60) {
    // Backs off UTF-8 continuation bytes so no character is split: a three-byte one starting at
    // byte 59 makes the cut 59.
    size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out.empty() ? "leftover" : out;
}

}  // namespace veltrane::software

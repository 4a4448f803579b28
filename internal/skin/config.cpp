// The record and its repairs, apart from the files so that the fuzz target needs no machine.
#include <algorithm>
#include <cmath>

#include "base/json_record.h"
#include "internal/skin/skin.h"

namespace veltrane::skin {

VELTRANE_JSON(Config, mode, color, from, to, opacity, blur, dim, cardAlpha, heroFade, dialogAlpha, topbarAlpha,
              accent, dark);

namespace {

// NaN cannot come out of JSON, but a clamp that let it through would break the file's encoding.
double clampF(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Config Default() { return Config{}; }

bool validMode(std::string_view m) { return m == "default" || m == "color" || m == "gradient" || m == "image"; }

// The pattern ^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$, written out.
bool validColor(std::string_view c) {
  if ((c.size() != 4 && c.size() != 7) || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), isHex);
}

Config clamp(Config c, bool hasImage) {
  c.opacity = clampF(c.opacity, 0.15, 1);
  c.blur = std::clamp(c.blur, 0, 24);
  c.dim = clampF(c.dim, 0, 0.6);
  c.cardAlpha = clampF(c.cardAlpha, 0.4, 1);
  c.heroFade = clampF(c.heroFade, 0, 1);
  c.dialogAlpha = clampF(c.dialogAlpha, 0.7, 1);
  c.topbarAlpha = clampF(c.topbarAlpha, 0.5, 1);
  if (c.mode == "image" && !hasImage) c.mode = "default";
  return c;
}

Config Parse(std::string_view data, bool hasImage) {
  Config c = Default();
  // Not reported: a type mismatch still fills the other keys, as in Go, and a file that is not
  // JSON at all leaves everything at the defaults.
  (void)json::Decode(data, c);
  const Config d = Default();
  if (!validMode(c.mode)) c.mode = d.mode;
  for (auto [v, def] : {std::pair{&c.color, &d.color}, {&c.from, &d.from}, {&c.to, &d.to}, {&c.accent, &d.accent}}) {
    if (!validColor(*v)) *v = *def;
  }
  return clamp(std::move(c), hasImage);
}

}  // namespace veltrane::skin

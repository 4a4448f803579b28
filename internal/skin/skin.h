// Skins: the page's background, overlay, transparencies, accent colour and dark mode, kept in
// skin.json, and the background picture as uploaded in skin-image.bin, both in the data directory.
// Every value is repaired and clamped whenever it is read or written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::skin {

struct Config {
  std::string mode = "default";  // default, color, gradient, image
  std::string color = "#f5f7fb";
  std::string from = "#eaf1ff";
  std::string to = "#f7f9fd";
  double opacity = 0.9;  // of the picture, 0.15..1
  int blur = 0;          // of the picture in pixels, 0..24
  double dim = 0.15;     // darkening overlay, 0..0.6
  double cardAlpha = 0.86;
  double heroFade = 0.22;  // extra transparency of the home page's large card
  double dialogAlpha = 0.94;
  double topbarAlpha = 0.72;
  std::string accent = "#2f6feb";
  bool dark = false;
};
VELTRANE_JSON_DECLARE(Config);

// The picture's limit: 12 MiB.
inline constexpr size_t kMaxImage = 12u << 20;

Config Default();
bool validMode(std::string_view mode);
// "#" and 3 or 6 hexadecimal digits.
bool validColor(std::string_view c);
// Each real limited to its range, blur to 0..24, and "image" without a picture made "default".
Config clamp(Config c, bool hasImage);
// A stored file as the page should use it: decoded over the defaults (a value of the wrong type
// keeps its default, a file that is not JSON gives the defaults), bad modes and colours replaced
// by their defaults, then clamped.
Config Parse(std::string_view data, bool hasImage);

// The settings as stored, repaired. Never fails.
Config Load();
// Validates (mode, then color, from, to, accent), clamps and writes skin.json.
Status Save(const Config& c);

bool HasImage();
std::string ImagePath();
// Stores the bytes as they are; 0 bytes and more than 12 MiB are refused and change nothing.
Status SaveImage(std::string_view bytes);
Result<std::string> ReadImage();
// Removes the picture; a stored mode "image" then becomes "default".
Status ClearImage();

}  // namespace veltrane::skin

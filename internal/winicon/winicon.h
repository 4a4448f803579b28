// Icons of files, without Win32: image files are read as they are; an executable or library has
// the n-th icon group of its resources (an .ico file's content under any name serves too) decoded
// and scaled to size × size, then written as PNG. Icon bytes are outside input: every offset and
// size is checked, sizes outside 1..1024 are refused and nothing is allocated beyond the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pe.h"

namespace veltrane::winicon {

struct Icon {
  std::string bytes;
  std::string mime;
};

Result<Icon> Load(std::string_view path, int index, int size);
// Whether a 32-pixel icon of index 0 can be taken, from the headers only.
bool HasIcon(std::string_view path);
std::string sniff(std::string_view b);

// Internal, exposed for tests and the fuzzer.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // non-premultiplied, rows top-down
};
// The icon of index from a PE image or ICO content in memory, at exactly size × size.
Result<Image> extractBytes(std::string_view file, int index, int size);
Result<Image> extractFrom(const pe::Input& in, int index, int size);
bool hasIconIn(const pe::Input& in);
// One icon image (PNG or DIB with its AND mask) decoded as stored.
Result<Image> decodeEntry(std::string_view data);
Result<std::string> toPNG(const Image& img);
Result<Image> decodePNG(std::string_view data);

}  // namespace veltrane::winicon

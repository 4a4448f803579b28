/*
 * Turns a text file's raw bytes into UTF-8, judging the encoding by its first bytes alone and
 * copying them unchanged when nothing there points to UTF-16.
 */
#include "base/filetext.h"

#include "base/text.h"

namespace veltrane::text {

std::string FileText(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return std::string(b.substr(3));
  bool le = b.starts_with("\xFF\xFE"), be = b.starts_with("\xFE\xFF");
  // Notepad's "Unicode" without a mark: ASCII text leaves every second byte zero.
  bool bare = !le && !be && b.size() >= 2 && b.size() % 2 == 0 && b[0] != 0 && b[1] == 0;
  if (!le && !be && !bare) return std::string(b);
  std::u16string u;
  u.reserve(b.size() / 2);
  // With FF FE 41 00 it starts behind the mark and yields U+0041; an odd last byte is dropped.
  for (size_t i = bare ? 0 : 2; i + 1 < b.size(); i += 2) {
    auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    u += be ? static_cast<char16_t>(lo << 8 | hi) : static_cast<char16_t>(hi << 8 | lo);
  }
  return FromUTF16(u);
}

}  // namespace veltrane::text

/*
 * Finds an icon in an ICO file or in the resources of a PE file and turns it into RGBA pixels, and
 * can write such pixels as PNG. groupEntries lists the images of one group from their headers,
 * pick chooses the one nearest to the wanted size, and only that one is read whole, decoded as PNG
 * or DIB and scaled. Sizes and offsets come from the file, so they are compared with the data
 * before use. Nothing is kept between calls.
 */
#include "internal/winicon/winicon.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/pe.h"

namespace veltrane::winicon {

namespace {

// Applies to headers and decoded images alike, so one decoded image takes at most 1024 * 1024 * 4
// bytes, or 4 MiB.
constexpr int kMaxSide = 1024;
constexpr size_t kMaxGroupEntries = 256;
constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";
constexpr std::string_view errNoIcon = "这个文件里没有可用的图标资源";
constexpr std::string_view errMono = "这个图标只有单色掩码";
constexpr std::string_view errSize = "图标尺寸异常";
constexpr std::string_view errBroken = "图标数据损坏";

// No bounds check here: the caller must have i + 1 inside s, or i + 3 for the 32-bit readers. The
// casts to uint8_t keep a byte of 0x80 or more from being extended as a negative char.
uint16_t le16(std::string_view s, size_t i) { return uint16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8); }
uint32_t le32(std::string_view s, size_t i) { return uint32_t(le16(s, i)) | uint32_t(le16(s, i + 2)) << 16; }
uint32_t be32(std::string_view s, size_t i) {
  return uint32_t(uint8_t(s[i])) << 24 | uint32_t(uint8_t(s[i + 1])) << 16 | uint32_t(uint8_t(s[i + 2])) << 8 |
         uint8_t(s[i + 3]);
}

// One image of an icon group: where its bytes are and what its own header says.
struct entry {
  int64_t offset = 0;
  uint32_t size = 0;
  int width = 0;
  int height = 0;
  int bpp = 0;
};

// The image's own header: PNG IHDR or BITMAPINFOHEADER (height counts the mask too).
std::optional<entry> readHeader(const pe::Input& in, int64_t offset, uint32_t size) {
  // 40 bytes cover a whole BITMAPINFOHEADER as well as the PNG signature and the width and height
  // at offsets 16 and 20.
  if (size < 40) return std::nullopt;
  auto h = pe::ReadAt(in, offset, 40);
  if (!h) return std::nullopt;
  entry e{offset, size};
  if (h->starts_with(kPngMagic)) {
    // Clamped so that a huge unsigned width cannot turn negative as an int; sizeOk then turns it
    // down.
    e.width = int(std::min<uint32_t>(be32(*h, 16), INT32_MAX));
    e.height = int(std::min<uint32_t>(be32(*h, 20), INT32_MAX));
    // Counted as 32 whatever the PNG's own colour type, so in pick it ranks with the deepest DIBs.
    e.bpp = 32;
    return e;
  }
  if (le32(*h, 0) < 40) return std::nullopt;
  auto w = int32_t(le32(*h, 4)), ht = int32_t(le32(*h, 8));
  e.width = w;
  // A 32 x 32 icon states a height of 64: 32 colour rows and 32 mask rows.
  e.height = ht / 2;
  e.bpp = le16(*h, 14);
  return e;
}

bool sizeOk(const entry& e) { return e.width >= 1 && e.width <= kMaxSide && e.height >= 1 && e.height <= kMaxSide; }

// The images of the index-th icon group: RT_GROUP_ICON entries point at RT_ICON ids; an ICO file
// holds its images at offsets and has one group.
Result<std::vector<entry>> groupEntries(const pe::Input& in, int index) {
  std::vector<entry> out;
  auto head = pe::ReadAt(in, 0, std::min<int64_t>(in.size, 6));
  if (!head) return Fail(std::string(errNoIcon));
  // An ICO file starts with a reserved 0 and the type 1. Other input goes on to the PE parser.
  if (head->size() == 6 && le16(*head, 0) == 0 && le16(*head, 2) == 1) {
    if (index != 0) return Fail(std::string(errNoIcon));
    size_t n = std::min<size_t>(le16(*head, 4), kMaxGroupEntries);
    auto dir = pe::ReadAt(in, 6, n * 16);
    if (!dir) return Fail(std::string(errBroken));
    for (size_t i = 0; i < n; ++i) {
      uint32_t size = le32(*dir, i * 16 + 8), off = le32(*dir, i * 16 + 12);
      // The offset is tested first, so the subtraction cannot go below zero. An entry that reaches
      // past the end is skipped and the others remain usable.
      if (int64_t(off) > in.size || size > in.size - int64_t(off)) continue;
      if (auto e = readHeader(in, off, size)) out.push_back(*e);
    }
    return out;
  }
  auto f = pe::Parse(in);
  if (!f) return Fail(std::string(errNoIcon));
  auto res = pe::Resources(in, *f);
  if (!res) return Fail(res.error());
  const pe::Resource* group = nullptr;
  int seen = 0;
  for (auto& r : *res) {
    if (r.type != pe::kRtGroupIcon) continue;
    // Counts only group resources, in the order the walk returns them: index 1 is the second
    // group, whatever its id.
    if (seen++ == index) {
      group = &r;
      break;
    }
  }
  if (!group || group->size < 6) return Fail(std::string(errNoIcon));
  auto g = pe::ReadAt(in, group->offset, std::min<size_t>(group->size, 6 + kMaxGroupEntries * 14));
  if (!g) return Fail(std::string(errBroken));
  // Takes the smaller of the stated count and what the bytes can hold: 34 bytes give (34 - 6) / 14
  // = 2 entries, even if the header says 10.
  size_t n = std::min<size_t>(le16(*g, 4), (g->size() - 6) / 14);
  for (size_t i = 0; i < n; ++i) {
    // A group entry in a PE file is 14 bytes and ends with the id of an RT_ICON resource, where an
    // ICO directory entry has 16 bytes and ends with a file offset.
    uint16_t id = le16(*g, 6 + i * 14 + 12);
    auto it = std::find_if(res->begin(), res->end(),
                           [&](const pe::Resource& r) { return r.type == pe::kRtIcon && !r.hasName && r.id == id; });
    if (it == res->end()) continue;
    if (auto e = readHeader(in, it->offset, it->size)) out.push_back(*e);
  }
  return out;
}

// The entry Windows would draw at size: colour entries only, the closest side, larger on a tie,
// then the deepest colour.
Result<entry> pick(const std::vector<entry>& es, int size) {
  if (es.empty()) return Fail(std::string(errNoIcon));
  const entry* best = nullptr;
  // For size 48, sides of 32 and 64 are both 16 away, so the width decides and 64 wins; between
  // two of 64 the higher bpp wins.
  auto worse = [&](const entry& a, const entry& b) {  // a worse than b
    int da = std::abs(std::max(a.width, a.height) - size), db = std::abs(std::max(b.width, b.height) - size);
    if (da != db) return da > db;
    if (a.width != b.width) return a.width < b.width;
    return a.bpp < b.bpp;
  };
  // Separates the two failures: no entry with an acceptable size, or acceptable ones that are all
  // monochrome.
  bool anySized = false;
  for (auto& e : es) {
    if (!sizeOk(e)) continue;
    anySized = true;
    if (e.bpp <= 1) continue;
    if (!best || worse(*best, e)) best = &e;
  }
  if (!anySized) return Fail(std::string(errSize));
  if (!best) return Fail(std::string(errMono));
  return *best;
}

struct spngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Nearest-neighbour scaling to a square; an image that is not square is stretched. From 32 to 48
// pixels, column 47 reads 47 * 32 / 48 = 31, the last source column, so the index stays in range.
Image scale(const Image& src, int size) {
  if (src.width == size && src.height == size) return src;
  Image out{size, size, std::vector<uint8_t>(size_t(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    int sy = int(int64_t(y) * src.height / size);
    for (int x = 0; x < size; ++x) {
      int sx = int(int64_t(x) * src.width / size);
      std::copy_n(&src.rgba[(size_t(sy) * src.width + sx) * 4], 4, &out.rgba[(size_t(y) * size + x) * 4]);
    }
  }
  return out;
}

Result<Image> decodeDIB(std::string_view d) {
  if (d.size() < 40) return Fail(std::string(errBroken));
  uint32_t hdr = le32(d, 0);
  int32_t w = int32_t(le32(d, 4)), h2 = int32_t(le32(d, 8));
  int bpp = le16(d, 14);
  int h = h2 / 2;
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide) return Fail(std::string(errSize));
  if (bpp == 1) return Fail(std::string(errMono));
  if (bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return Fail("不支持的图标位深");
  if (hdr > d.size()) return Fail(std::string(errBroken));
  size_t colors = 0;
  if (bpp <= 8) {
    uint32_t used = le32(d, 32);
    // 0, or a count not below the maximum, means the full palette. With 8 bits, a count of 16
    // gives 16 colours and so 64 palette bytes.
    colors = used != 0 && used < (1u << bpp) ? used : (1u << bpp);
  }
  size_t pal = hdr, bits = pal + colors * 4;
  // Rows are padded to 4 bytes. For a width of 10 at 24 bits, (240 + 31) / 32 * 4 = 32 bytes; its
  // mask row is (10 + 31) / 32 * 4 = 4 bytes.
  size_t stride = (size_t(w) * bpp + 31) / 32 * 4, maskStride = (size_t(w) + 31) / 32 * 4;
  // bits is compared first because the subtraction is unsigned and would wrap if the palette ended
  // past the data.
  if (bits > d.size() || stride * h > d.size() - bits) return Fail(std::string(errBroken));
  size_t mask = bits + stride * h;
  // A mask that is absent or cut short is no error; it is then not read at all.
  bool hasMask = maskStride * h <= d.size() - mask;
  Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  bool anyAlpha = false;
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom-up, so output row 0 is the last one in the data.
    const auto* row = reinterpret_cast<const uint8_t*>(d.data() + bits + stride * (h - 1 - y));
    for (int x = 0; x < w; ++x) {
      uint8_t b, g, r, a = 0;
      if (bpp == 32 || bpp == 24) {
        const uint8_t* p = row + size_t(x) * (bpp / 8);
        b = p[0], g = p[1], r = p[2];
        if (bpp == 32) a = p[3];
      } else {
        size_t bit = size_t(x) * bpp;
        // The leftmost pixel is in the high bits: with 4 bits, x = 0 shifts by 4 and x = 1 by 0.
        uint8_t v = uint8_t(row[bit / 8] >> (8 - bpp - bit % 8)) & uint8_t((1 << bpp) - 1);
        // With a shortened palette an index can lie beyond it; it then takes the first colour,
        // which keeps the read inside the table.
        if (v >= colors) v = 0;
        const auto* c = reinterpret_cast<const uint8_t*>(d.data() + pal + size_t(v) * 4);
        b = c[0], g = c[1], r = c[2];
      }
      anyAlpha = anyAlpha || a != 0;
      uint8_t* o = &img.rgba[(size_t(y) * w + x) * 4];
      o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    }
  }
  // Also reached by 32-bit images whose alpha bytes are all 0; taken literally, those would be
  // fully invisible.
  if (!anyAlpha) {
    // No alpha channel: the AND mask says which pixels are transparent (a set bit is white).
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint8_t*>(d.data() + mask + maskStride * (h - 1 - y));
      for (int x = 0; x < w; ++x) {
        bool white = hasMask && (row[x / 8] >> (7 - x % 8)) & 1;
        img.rgba[(size_t(y) * w + x) * 4 + 3] = white ? 0 : 255;
      }
    }
  }
  return img;
}

}  // namespace

Result<Image> extractFrom(const pe::Input& in, int index, int size) {
  auto es = groupEntries(in, index);
  if (!es) return Fail(es.error());
  auto e = pick(*es, size);
  if (!e) return Fail(e.error());
  // The header fields served only for the choice; decodeDIB and decodePNG test the dimensions
  // again on the full data.
  auto data = pe::ReadAt(in, e->offset, e->size);
  if (!data) return Fail(std::string(errBroken));
  auto img = decodeEntry(*data);
  if (!img) return Fail(img.error());
  return scale(*img, size);
}

Result<Image> decodePNG(std::string_view data) {
  std::unique_ptr<spng_ctx, spngFree> ctx(spng_ctx_new(0));
  if (!ctx) return Fail("解不开 PNG 图标");
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  // Chunks beyond the image data are never larger than the entry itself.
  spng_set_chunk_limits(ctx.get(), data.size(), data.size());
  // Chunks with a wrong checksum are used instead of refused, both critical and ancillary ones.
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  spng_set_png_buffer(ctx.get(), data.data(), data.size());
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    if (rc == SPNG_EWIDTH || rc == SPNG_EHEIGHT || rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT)
      return Fail(std::string(errSize));
    return Fail(std::string("解不开 PNG 图标：") + spng_strerror(rc));
  }
  if (ihdr.width < 1 || ihdr.width > kMaxSide || ihdr.height < 1 || ihdr.height > kMaxSide)
    return Fail(std::string(errSize));
  size_t n = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &n) != 0) return Fail("解不开 PNG 图标");
  Image img{int(ihdr.width), int(ihdr.height), std::vector<uint8_t>(n)};
  // The output is RGBA whatever the PNG's colour type, and SPNG_DECODE_TRNS carries a tRNS chunk
  // into the alpha channel.
  if (int rc = spng_decode_image(ctx.get(), img.rgba.data(), n, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0)
    return Fail(std::string("解不开 PNG 图标：") + spng_strerror(rc));
  return img;
}

Result<Image> decodeEntry(std::string_view data) {
  if (data.starts_with(kPngMagic)) return decodePNG(data);
  return decodeDIB(data);
}

Result<std::string> toPNG(const Image& img) {
  std::unique_ptr<spng_ctx, spngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Fail("写不出 PNG");
  // Must be set before encoding: the library then collects the output itself and
  // spng_get_png_buffer can return it.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(img.width);
  ihdr.height = uint32_t(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  // The pixels must match the header set above, so rgba has to hold width * height * 4 bytes.
  if (int rc = spng_encode_image(ctx.get(), img.rgba.data(), img.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); rc != 0)
    return Fail(std::string("写不出 PNG：") + spng_strerror(rc));
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return Fail("写不出 PNG");
  std::string out(static_cast<const char*>(buf), len);
  // The buffer belongs to the caller once fetched and comes from malloc, hence free after the
  // copy.
  std::free(buf);
  return out;
}

Result<Image> extractBytes(std::string_view file, int index, int size) {
  return extractFrom(pe::FromBytes(file), index, size);
}

std::string sniff(std::string_view b) {
  if (b.size() > 8 && uint8_t(b[0]) == 0x89 && b[1] == 0x50) return "image/png";
  // The length is given because the literal starts with a NUL; without it the view would be empty
  // and match every input.
  if (b.size() > 4 && b.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (b.size() > 12 && b.starts_with("RIFF")) return "image/webp";
  // Only the first 256 bytes are searched, so an <svg tag after a longer preamble is not
  // recognised.
  if (b.size() > 5 && b.substr(0, 256).find("<svg") != std::string_view::npos) return "image/svg+xml";
  return "application/octet-stream";
}

// Reads headers and decodes no pixels. The 32 affects which entry wins, not whether there is one.
bool hasIconIn(const pe::Input& in) {
  auto es = groupEntries(in, 0);
  return es && pick(*es, 32).has_value();
}

}  // namespace veltrane::winicon

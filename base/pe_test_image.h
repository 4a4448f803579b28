// Test support: small PE images built in memory, so each malformed or hand-shaped case is a few
// lines of a test instead of a file in the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace veltrane::pe::testimage {

struct Sec {
  std::string name;          // up to 8 bytes
  std::string data;          // raw data
  uint32_t characteristics = 0x60000020;  // code, execute, read
  uint32_t virtualSize = 0;  // 0: the data's size
};

struct Lib {
  std::string name;
  std::vector<std::string> functions;
  std::vector<uint16_t> ordinals;
  bool firstThunkOnly = false;  // OriginalFirstThunk left 0, as packers do
};

struct Layout {
  bool is64 = false;
  uint32_t entry = 0x1000;  // RVA; sections start at 0x1000, one page apart
  std::vector<Sec> sections;
  std::vector<Lib> imports;  // placed in an extra ".idata" section when given
  // When not 0, the security directory is set to this size and to the end of the section data.
  // Build adds no certificate bytes itself; they have to come from overlay, which starts at that
  // same offset.
  uint32_t certificateSize = 0;
  std::string overlay;
};

// Little-endian, like the other two writers. They overwrite in place and never grow the string, so
// it must already reach past the last byte written.
inline void put16(std::string& b, size_t off, uint16_t v) {
  b[off] = char(v & 0xff);
  b[off + 1] = char(v >> 8);
}
inline void put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = char((v >> (8 * i)) & 0xff);
}
inline void put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

constexpr size_t kPeOffset = 0x40;
// The section table starts at 0x58 + 240 = 0x148 in a 64-bit image, which leaves room for 17
// section headers of 40 bytes, .idata included.
constexpr size_t kHeaders = 0x400;

// Offsets of header fields in the images Build makes, for tests that corrupt them.
constexpr size_t kFileHeader = kPeOffset + 4;
constexpr size_t kOptionalHeader = kFileHeader + 20;

// Lays out the descriptors first, then a lookup and an address table for each library, then the
// strings. Positions are offsets into the result, and va turns them into RVAs. With two libraries
// and 32-bit thunks the descriptors take 60 bytes; a first library with three imports has its
// tables at 60 and 76.
inline std::string buildImports(const std::vector<Lib>& libs, uint32_t va, bool is64) {
  const size_t thunk = is64 ? 8 : 4;
  size_t descBytes = (libs.size() + 1) * 20;
  size_t pos = descBytes;
  std::vector<size_t> ilt(libs.size()), iat(libs.size());
  for (size_t i = 0; i < libs.size(); ++i) {
    size_t n = libs[i].functions.size() + libs[i].ordinals.size() + 1;
    ilt[i] = pos;
    pos += n * thunk;
    iat[i] = pos;
    pos += n * thunk;
  }
  // The zero fill supplies the closing thunk of each table and the closing descriptor.
  std::string b(pos, '\0');
  // Starts each string at an even offset and returns where it starts. With hint set, that is the
  // two-byte hint in front of the name, which is what a thunk points to.
  auto append = [&](const std::string& s, bool hint) {
    if (b.size() % 2) b += '\0';
    size_t at = b.size();
    if (hint) b += std::string(2, '\0');
    b += s;
    b += '\0';
    return at;
  };
  for (size_t i = 0; i < libs.size(); ++i) {
    const Lib& l = libs[i];
    size_t k = 0;
    auto putThunk = [&](uint64_t v) {
      for (size_t table : {ilt[i], iat[i]}) {
        if (is64) put64(b, table + k * thunk, v); else put32(b, table + k * thunk, uint32_t(v));
      }
      ++k;
    };
    for (const auto& fn : l.functions) putThunk(va + append(fn, true));
    // The top bit of a thunk marks an import by ordinal: 7 becomes 0x80000007 in a 32-bit image.
    for (uint16_t o : l.ordinals) putThunk((is64 ? (uint64_t(1) << 63) : 0x80000000u) | o);
    size_t nameAt = append(l.name, false);
    size_t d = i * 20;
    put32(b, d, l.firstThunkOnly ? 0 : uint32_t(va + ilt[i]));
    put32(b, d + 12, uint32_t(va + nameAt));
    put32(b, d + 16, uint32_t(va + iat[i]));
  }
  return b;
}

// Rounds up to a multiple of a: 300 with 0x200 gives 512, and 0 stays 0.
inline uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline std::string Build(const Layout& layout) {
  std::vector<Sec> secs = layout.sections;
  uint32_t importVa = 0, importSize = 0;
  if (!layout.imports.empty()) {
    // Must equal the address the section loop gives the last section, or the import RVAs point
    // elsewhere: after two sections it is 0x3000.
    importVa = 0x1000 * uint32_t(secs.size() + 1);
    std::string idata = buildImports(layout.imports, importVa, layout.is64);
    importSize = uint32_t((layout.imports.size() + 1) * 20);
    secs.push_back({".idata", idata, 0xC0000040});
  }
  std::string b(kHeaders, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, kPeOffset);
  std::memcpy(&b[kPeOffset], "PE\0\0", 4);
  const uint16_t optSize = layout.is64 ? 240 : 224;
  put16(b, kFileHeader, layout.is64 ? 0x8664 : 0x14c);
  put16(b, kFileHeader + 2, uint16_t(secs.size()));
  put16(b, kFileHeader + 16, optSize);
  put16(b, kFileHeader + 18, layout.is64 ? 0x0022 : 0x0102);
  // The fixed fields written below have the same offsets in both header kinds; only the
  // directories start at a different place.
  const size_t o = kOptionalHeader;
  put16(b, o, layout.is64 ? 0x20b : 0x10b);
  put32(b, o + 16, layout.entry);
  put32(b, o + 32, 0x1000);
  put32(b, o + 36, 0x200);
  put32(b, o + 56, 0x1000 * uint32_t(secs.size() + 1));
  put32(b, o + 60, kHeaders);
  put16(b, o + 68, 3);
  const size_t dirs = o + (layout.is64 ? 112 : 96);
  // The directory count is the four bytes just before the directories in both kinds.
  put32(b, dirs - 4, 16);
  put32(b, dirs + 8 * 1, importVa);
  put32(b, dirs + 8 * 1 + 4, importSize);
  size_t table = o + optSize;
  uint32_t raw = kHeaders;
  std::string body;
  for (size_t i = 0; i < secs.size(); ++i) {
    const Sec& s = secs[i];
    size_t h = table + i * 40;
    std::memcpy(&b[h], s.name.data(), std::min<size_t>(8, s.name.size()));
    uint32_t rawSize = alignUp(uint32_t(s.data.size()), 0x200);
    put32(b, h + 8, s.virtualSize ? s.virtualSize : uint32_t(s.data.size()));
    // Sections are one page apart, so any but the last must fit in 0x1000 bytes to keep their RVAs
    // from overlapping.
    put32(b, h + 12, 0x1000 * uint32_t(i + 1));
    put32(b, h + 16, rawSize);
    put32(b, h + 20, rawSize ? raw : 0);
    put32(b, h + 36, s.characteristics);
    std::string d = s.data;
    d.resize(rawSize, '\0');
    body += d;
    raw += rawSize;
  }
  if (layout.certificateSize) {
    // Unlike the other directories, this one holds a file offset, not an RVA.
    put32(b, dirs + 8 * 4, raw);
    put32(b, dirs + 8 * 4 + 4, layout.certificateSize);
  }
  return b + body + layout.overlay;
}

}  // namespace veltrane::pe::testimage

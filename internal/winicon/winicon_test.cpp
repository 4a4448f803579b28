/*
 * Checks icon decoding from both ends: small images built byte by byte, whose pixels are known
 * beforehand, and real executables judged by outside tools. The builders nest: dib makes one
 * image, ico wraps images in an icon file, and group and rsrc lay out a resource section that
 * peWith puts into a PE image. The tests pass the result to extractBytes, or to Load and HasIcon
 * through a FakeMachine's Windows paths, and compare pixels or the exact error text. Tests that
 * need host tools or packages fail when their check finds them missing.
 */
#include "internal/winicon/winicon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "base/pe_test_image.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"
#include "testing/temp_dir.h"

namespace veltrane::winicon {
namespace {

using pe::testimage::put16;
using pe::testimage::put32;

// A DIB icon image: BITMAPINFOHEADER, the BGRA/BGR rows bottom-up, then the AND mask.
std::string dib(int w, int h, int bpp, const std::vector<uint32_t>& argb, const std::vector<bool>& maskWhite) {
  std::string d(40, '\0');
  put32(d, 0, 40);
  put32(d, 4, uint32_t(w));
  // The header counts the colour rows and the mask rows together, so a 2 × 2 image stores a height
  // of 4.
  put32(d, 8, uint32_t(h * 2));
  put16(d, 12, 1);
  put16(d, 14, uint16_t(bpp));
  // Rows are padded to 4 bytes. Two 24-bit pixels take 6 bytes and a stride of 8, and their mask
  // row takes 4, so the whole image is 40 + 16 + 8 = 64 bytes.
  size_t stride = (size_t(w) * bpp + 31) / 32 * 4, mstride = (size_t(w) + 31) / 32 * 4;
  // The palette of a 1-bit image, black then white. The explicit length keeps the zero bytes, at
  // which a plain literal would end.
  if (bpp == 1) d += std::string("\0\0\0\0\xff\xff\xff\0", 8);
  for (int y = h - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    // Below 24 bits the colour rows stay zero and argb is not read, so callers may pass it empty.
    for (int x = 0; x < w && bpp >= 24; ++x) {
      uint32_t c = argb[size_t(y) * w + x];
      // The low byte goes first, which turns 0xAARRGGBB into the B, G, R, A order of a DIB; 24-bit
      // rows drop the top byte.
      for (int k = 0; k < bpp / 8; ++k) row[size_t(x) * (bpp / 8) + k] = char((c >> (8 * k)) & 0xff);
    }
    d += row;
  }
  for (int y = h - 1; y >= 0; --y) {
    std::string row(mstride, '\0');
    // The leftmost pixel is the highest bit: x = 0 sets 0x80, x = 1 sets 0x40.
    for (int x = 0; x < w; ++x)
      if (maskWhite[size_t(y) * w + x]) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    d += row;
  }
  return d;
}

// Only the size and offset of each directory entry are filled in. Its width and height bytes stay
// 0, which the format reads as 256, so the true dimensions stand in the image headers alone. Two
// 64-byte images land at offsets 38 and 102.
std::string ico(const std::vector<std::string>& images) {
  std::string out(6 + 16 * images.size(), '\0');
  put16(out, 2, 1);
  put16(out, 4, uint16_t(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    put32(out, 6 + i * 16 + 8, uint32_t(images[i].size()));
    put32(out, 6 + i * 16 + 12, uint32_t(out.size()));
    out += images[i];
  }
  // Directory offsets were taken while appending, so they already point at each image.
  return out;
}

// One resource: its numeric type and id, and the raw bytes its data entry will point at.
struct res {
  uint32_t type, id;
  std::string data;
};

// A .rsrc section at RVA 0x1000: type, id and one language level, as linkers write it.
std::string rsrc(const std::vector<res>& items) {
  // The map puts the types in ascending order, as the format wants. Ids within a type keep the
  // caller's order, so callers list them ascending themselves.
  std::map<uint32_t, std::vector<const res*>> byType;
  for (auto& r : items) byType[r.type].push_back(&r);
  auto dirSize = [](size_t n) { return 16 + 8 * n; };
  // Places are assigned before anything is written, because each level stores the offsets of the
  // next: root, type directories, language directories, data entries, then blobs. One type-3 and
  // one type-14 item give a root of 32 bytes, type directories at 32 and 56, language directories
  // at 80 and 104, and data entries at 128 and 144.
  size_t pos = dirSize(byType.size());
  std::map<uint32_t, size_t> typeDir;
  for (auto& [t, v] : byType) typeDir[t] = pos, pos += dirSize(v.size());
  // Keyed by address, so two items with equal contents still get places of their own.
  std::map<const res*, size_t> langDir, dataEntry, blob;
  for (auto& r : items) langDir[&r] = pos, pos += dirSize(1);
  for (auto& r : items) dataEntry[&r] = pos, pos += 16;
  // Blobs start on 8-byte boundaries: a 20-byte group takes up 24.
  for (auto& r : items) blob[&r] = pos, pos += (r.data.size() + 7) / 8 * 8;
  std::string s(pos, '\0');
  // Offset 14 holds the number of entries with numeric ids; the count of named entries before it
  // stays 0.
  auto header = [&](size_t at, size_t n) { put16(s, at + 14, uint16_t(n)); };
  header(0, byType.size());
  size_t i = 0;
  for (auto& [t, v] : byType) {
    put32(s, 16 + 8 * i, t);
    // The high bit marks the target as another directory; the remaining bits are its offset from
    // the start of the section.
    put32(s, 16 + 8 * i + 4, 0x80000000u | uint32_t(typeDir[t]));
    header(typeDir[t], v.size());
    for (size_t j = 0; j < v.size(); ++j) {
      put32(s, typeDir[t] + 16 + 8 * j, v[j]->id);
      put32(s, typeDir[t] + 16 + 8 * j + 4, 0x80000000u | uint32_t(langDir[v[j]]));
    }
    ++i;
  }
  for (auto& r : items) {
    header(langDir[&r], 1);
    put32(s, langDir[&r] + 16, 1033);
    // Without the high bit the entry is a leaf and leads to a data entry.
    put32(s, langDir[&r] + 20, uint32_t(dataEntry[&r]));
    // Unlike the directory offsets, a data entry holds an RVA, so the blobs are found only if the
    // section is mapped at 0x1000.
    put32(s, dataEntry[&r], 0x1000 + uint32_t(blob[&r]));
    put32(s, dataEntry[&r] + 4, uint32_t(r.data.size()));
    s.replace(blob[&r], r.data.size(), r.data);
  }
  return s;
}

std::string peWith(const std::string& section) {
  pe::testimage::Layout l;
  l.sections.push_back({".rsrc", section, 0x40000040});
  std::string b = pe::testimage::Build(l);
  // In a 32-bit optional header the data directories begin at byte 96. The resource directory is
  // the third 8-byte slot, hence 16 for its RVA and 20 for its size.
  size_t dirs = pe::testimage::kOptionalHeader + 96;
  put32(b, dirs + 16, 0x1000);
  put32(b, dirs + 20, uint32_t(section.size()));
  return b;
}

// RT_GROUP_ICON data naming RT_ICON ids.
std::string group(const std::vector<uint16_t>& ids) {
  std::string g(6 + 14 * ids.size(), '\0');
  put16(g, 2, 1);
  put16(g, 4, uint16_t(ids.size()));
  // A group entry is 14 bytes, not the 16 of an .ico file, because it ends in a 16-bit icon id
  // where the file has a 32-bit offset.
  for (size_t i = 0; i < ids.size(); ++i) put16(g, 6 + 14 * i + 12, ids[i]);
  return g;
}

std::vector<uint8_t> rgba(const Image& i) { return i.rgba; }

TEST(WinIcon, DecodesDibEntries) {
  // 2 × 2: red, green / blue, white; the top-left pixel is transparent by the mask.
  std::vector<uint32_t> px = {0x00ff0000, 0x0000ff00, 0x000000ff, 0x00ffffff};
  std::vector<bool> mask = {true, false, false, false};
  auto img = extractBytes(ico({dib(2, 2, 24, px, mask)}), 0, 2);
  ASSERT_TRUE(img) << img.error().text();
  // The masked pixel keeps its red and loses only its alpha.
  EXPECT_EQ(rgba(*img), (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));

  // Own alpha wins over the mask once any pixel has some.
  std::vector<uint32_t> alpha = {0x80ff0000, 0x00000000, 0xff0000ff, 0x10101010};
  img = extractBytes(ico({dib(2, 2, 32, alpha, mask)}), 0, 2);
  ASSERT_TRUE(img);
  // The mask still covers the first pixel, yet its alpha stays 0x80 = 128. The last pixel comes
  // out as stored, with no division by its alpha.
  EXPECT_EQ(rgba(*img), (std::vector<uint8_t>{255, 0, 0, 128, 0, 0, 0, 0, 0, 0, 255, 255, 16, 16, 16, 16}));

  // Scaled to exactly the size asked for; the closest entry is the one drawn.
  img = extractBytes(ico({dib(2, 2, 24, px, mask), dib(4, 4, 24, std::vector<uint32_t>(16, 0x00123456),
                                                          std::vector<bool>(16, false))}),
                     0, 6);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 6);
  EXPECT_EQ(img->height, 6);
  // The 4 × 4 entry has one uniform colour, which scaling to 6 leaves alone, so this byte tells
  // which entry was drawn.
  EXPECT_EQ(img->rgba[0], 0x12);

  // In order: a 1-bit image, a width above 1024, an image cut 4 bytes into its pixel rows, an MZ
  // file with no PE structure behind it, and an icon directory with no entries.
  struct {
    std::string file;
    std::string err;
  } bad[] = {
      {ico({dib(2, 2, 1, {}, mask)}), "这个图标只有单色掩码"},
      {ico({dib(2000, 1, 24, std::vector<uint32_t>(2000), std::vector<bool>(2000))}), "图标尺寸异常"},
      {ico({dib(2, 2, 24, px, mask).substr(0, 44)}), "图标数据损坏"},
      {std::string("MZ") + std::string(100, 'x'), "这个文件里没有可用的图标资源"},
      {ico({}), "这个文件里没有可用的图标资源"},
  };
  for (auto& b : bad) {
    auto r = extractBytes(b.file, 0, 32);
    ASSERT_FALSE(r) << b.err;
    EXPECT_EQ(r.error().text(), b.err);
  }
}

TEST(WinIcon, ResourceGroupsInDirectoryOrder) {
  std::vector<bool> mask(4, false);
  std::string red = dib(2, 2, 24, std::vector<uint32_t>(4, 0x00ff0000), mask);
  std::string blue = dib(2, 2, 24, std::vector<uint32_t>(4, 0x000000ff), mask);
  // The groups name the icons crosswise, so a lookup that followed icon ids instead of group order
  // would return the wrong colour.
  std::string file = peWith(rsrc({{3, 1, red}, {3, 2, blue}, {14, 100, group({2})}, {14, 101, group({1})}}));
  auto first = extractBytes(file, 0, 2);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->rgba[2], 255);  // group 100 → icon 2, blue
  auto second = extractBytes(file, 1, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rgba[0], 255);
  EXPECT_EQ(extractBytes(file, 2, 2).error().text(), "这个文件里没有可用的图标资源");

  // A directory entry that points back at the root, and one that points past the section.
  std::string loop = rsrc({{3, 1, red}, {14, 100, group({1})}});
  // The root's first entry begins at 16 and its target at 20. The high bit with offset 0 makes the
  // root its own child, which must end in an error and not in endless descent.
  put32(loop, 16 + 4, 0x80000000u);
  auto r = extractBytes(peWith(loop), 0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "资源目录损坏：目录重复出现");
  std::string out = rsrc({{3, 1, red}, {14, 100, group({1})}});
  put32(out, 16 + 4, 0x80000000u | 0x7ffff000u);
  r = extractBytes(peWith(out), 0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "资源目录损坏：目录越界");
  // A language entry that is a directory again: a fourth level.
  std::string deep = rsrc({{3, 1, red}, {14, 100, group({1})}});
  // The first language directory starts at 80 and its entry's target at 80 + 20. It already held
  // 128, so only the added high bit changes a leaf into a directory.
  put32(deep, 80 + 20, 0x80000000u | 128u);  // first language directory's entry → a data entry
  r = extractBytes(peWith(deep), 0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "资源目录损坏：层级过深");
}

TEST(WinIcon, LoadAndSniff) {
  testing::FakeMachine m;
  std::vector<bool> mask(4, false);
  m.Write(R"(C:\a\app.exe)", ico({dib(2, 2, 24, std::vector<uint32_t>(4, 0x00ff0000), mask)}));
  m.Write(R"(C:\a\pic.svg)", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  m.Write(R"(C:\a\small.ico)", std::string(15, '\0'));
  m.Write(R"(C:\a\fake.png)", "GIF89a" + std::string(14, '\0'));
  // A negative index and a size of 0 are accepted, and the result is 256 pixels wide.
  auto png = Load(R"(C:\a\app.exe)", -2, 0);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->mime, "image/png");
  auto back = decodePNG(png->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 256);
  EXPECT_TRUE(HasIcon(R"(C:\a\app.exe)"));
  // Load serves this file as it is, but it holds no icon to extract.
  EXPECT_FALSE(HasIcon(R"(C:\a\pic.svg)"));
  EXPECT_EQ(Load(R"(C:\a\pic.svg)", 0, 256)->mime, "image/svg+xml");
  // The content decides, not the extension: a GIF signature does not pass as PNG.
  EXPECT_EQ(Load(R"(C:\a\fake.png)", 0, 256)->mime, "application/octet-stream");
  EXPECT_EQ(Load(R"(C:\a\small.ico)", 0, 256).error().text(), "图标文件读不出来");
  EXPECT_EQ(Load(R"(C:\a\nope.exe)", 0, 256).error().text(), "图标文件不存在");
  EXPECT_EQ(Load(R"(C:\a)", 0, 256).error().text(), "图标文件不存在");
}

// Executables nobody here wrote: the installers' and Wine's own icons come out at 256 × 256, and an
// exact-size entry decodes to the pixels icoutils give for it.
TEST(WinIcon, RealExecutables) {
  testing::FakeMachine m;
  m.Mount(R"(Z:\clam\)", "/usr/share/clamav-testfiles");
  m.Mount(R"(Z:\wine\)", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows");
  if (!platform::fs::Exists(R"(Z:\clam\clam-nsis.exe)") || !platform::fs::Exists(R"(Z:\wine\shell32.dll)"))
    FAIL() << "clamav-testfiles or wine64 missing (scripts/setup.sh installs them)";
  for (auto f : {R"(Z:\clam\clam-nsis.exe)", R"(Z:\clam\clam.ea06.exe)", R"(Z:\clam\clam_ISmsi_ext.exe)",
                 R"(Z:\wine\regedit.exe)", R"(Z:\wine\shell32.dll)"}) {
    auto icon = Load(f, 0, 256);
    ASSERT_TRUE(icon) << f << ": " << icon.error().text();
    auto img = decodePNG(icon->bytes);
    ASSERT_TRUE(img) << f;
    EXPECT_EQ(img->width, 256) << f;
    EXPECT_EQ(img->height, 256) << f;
    EXPECT_TRUE(HasIcon(f)) << f;
  }
  // Executables without icon resources; Load and HasIcon have to agree on them.
  for (auto f : {R"(Z:\clam\clam.exe)", R"(Z:\clam\clam-upx.exe)"}) {
    auto r = Load(f, 0, 256);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().text(), "这个文件里没有可用的图标资源") << f;
    EXPECT_FALSE(HasIcon(f));
  }
}

// A program built by mingw-w64 with windres around a generated .ico: the linker's resource layout,
// not ours.
TEST(WinIcon, MingwProgram) {
  if (testing::HostOutput("command -v x86_64-w64-mingw32-windres && command -v x86_64-w64-mingw32-gcc-posix").empty())
    FAIL() << "mingw-w64 missing";
  testing::TempDir tmp("veltrane-mingw");
  std::vector<uint32_t> px = {0x00ff0000, 0x0000ff00, 0x000000ff, 0x00ffffff};
  std::vector<bool> mask = {true, false, false, false};
  struct {
    const char* name;
    std::string ico;
    std::string err;
  } cases[] = {{"mask", ico({dib(2, 2, 24, px, mask)}), ""}, {"mono", ico({dib(2, 2, 1, {}, mask)}), "这个图标只有单色掩码"}};
  for (auto& c : cases) {
    std::string n = c.name;
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the tools read them.
    std::ofstream(tmp.path() + "/" + n + ".ico", std::ios::binary) << c.ico;
    std::ofstream(tmp.path() + "/" + n + ".rc") << "1 ICON \"" << n << ".ico\"\n";
    std::ofstream(tmp.path() + "/main.c") << "int main(void) { return 0; }\n";
    // The .rc file names its icon by a relative path, hence the change of folder first.
    testing::HostOutput("cd " + testing::ShellQuote(tmp.path()) + " && x86_64-w64-mingw32-windres " + n + ".rc -O coff -o " + n +
                        ".res && x86_64-w64-mingw32-gcc-posix -s main.c " + n + ".res -o " + n + ".exe 2>&1");
    std::ifstream in(tmp.path() + "/" + n + ".exe", std::ios::binary);
    std::string exe((std::istreambuf_iterator<char>(in)), {});
    // A failed build shows up here, since reading an absent file yields an empty string.
    ASSERT_FALSE(exe.empty()) << n;
    auto img = extractBytes(exe, 0, 2);
    if (!c.err.empty()) {
      ASSERT_FALSE(img) << n;
      EXPECT_EQ(img.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->rgba[3], 0);  // mask-white
    EXPECT_EQ(img->rgba[7], 255);
    EXPECT_EQ(img->rgba[4], 0);
    EXPECT_EQ(img->rgba[5], 255);
  }
}

// icoutils as the judge: wrestool takes the first icon group out, icotool writes its 32-pixel
// 32-bit entry as PNG; our decode of the same entry must give the same pixels.
TEST(WinIcon, SameRgbaAsIcoutils) {
  if (testing::HostOutput("command -v wrestool && command -v icotool").empty()) FAIL() << "icoutils missing";
  testing::TempDir tmp("veltrane-icoutils");
  // Wine's own groups hold a 256-pixel DIB entry that icotool refuses, so only the installer here.
  for (std::string f : {"/usr/share/clamav-testfiles/clam-nsis.exe"}) {
    std::ifstream in(f, std::ios::binary);
    if (!in) FAIL() << f << " missing";
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string name = testing::HostOutput("wrestool -l -t14 '" + f + "' | head -n1 | sed 's/.*--name=\\([^ ]*\\).*/\\1/'");
    // With empty output the search returns npos, and npos + 1 wraps to 0, so the erase is still
    // valid.
    name.erase(name.find_last_not_of("\n") + 1);
    std::string ico = tmp.path() + "/g.ico", png = tmp.path() + "/g.png";
    testing::HostOutput("wrestool -x -t14 --name=" + name + " " + testing::ShellQuote(f) + " -o " + testing::ShellQuote(ico) +
                        " 2>/dev/null; icotool -x -w 32 -b 32 " + testing::ShellQuote(ico) + " -o " + testing::ShellQuote(png) +
                        " 2>/dev/null");
    std::ifstream pin(png, std::ios::binary);
    std::string pngBytes((std::istreambuf_iterator<char>(pin)), {});
    auto want = decodePNG(pngBytes);
    // The tools' error output is discarded, so a failed extraction surfaces here as a PNG that
    // does not decode.
    ASSERT_TRUE(want) << f << " " << name;
    // Asking for 32 matches the entry icotool exported, so no scaling blurs the comparison.
    auto got = extractBytes(bytes, 0, 32);
    ASSERT_TRUE(got) << f;
    EXPECT_EQ(got->width, want->width) << f;
    // Compared as a bool so that a mismatch does not print two arrays of 32 × 32 × 4 = 4096 bytes.
    EXPECT_TRUE(got->rgba == want->rgba) << f;
  }
}

}  // namespace
}  // namespace veltrane::winicon

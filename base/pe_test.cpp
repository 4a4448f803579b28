/*
 * Tests the PE reader against images that Build assembles in memory, so the expected offsets
 * follow from the layout rules of that builder. Each test wraps the bytes with FromBytes, parses
 * them and hands the same input and the parsed File to Imports, ReadSection or RvaToOffset.
 * Malformed cases start from a good image and patch header fields or import data at known offsets.
 * An Input only views its string, so the image has to stay alive for as long as the input is used.
 */
#include "base/pe.h"

#include <gtest/gtest.h>

#include "base/pe_test_image.h"

namespace veltrane::pe {
namespace {

using testimage::Build;
using testimage::put16;
using testimage::put32;

// Build adds the imports as a third section, so .text lies at RVA 0x1000, .data at 0x2000 and
// .idata at 0x3000. KERNEL32.dll also has one import by ordinal, 7, which must not show up among
// the names.
testimage::Layout twoSections(bool is64) {
  testimage::Layout s;
  s.is64 = is64;
  s.sections = {{".text", std::string(300, '\x90'), 0x60000020}, {".data", "hello", 0xC0000040}};
  s.imports = {{"KERNEL32.dll", {"ExitProcess", "GetProcAddress"}, {7}}, {"USER32.dll", {"MessageBoxA"}, {}}};
  return s;
}

// Flattens each import to "function:library", so one vector comparison checks names, owners and
// order together.
std::vector<std::string> importTexts(const std::vector<Import>& imps) {
  std::vector<std::string> out;
  for (const auto& i : imps) out.push_back(i.function + ":" + i.library);
  return out;
}

TEST(PE, ParsesBothWidthsWithSectionsDirectoriesAndNamedImports) {
  for (bool is64 : {false, true}) {
    std::string img = Build(twoSections(is64));
    Input in = FromBytes(img);
    auto f = Parse(in);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->is64, is64);
    EXPECT_EQ(f->machine, is64 ? 0x8664 : 0x14c);
    EXPECT_EQ(f->entryPoint, 0x1000u);
    EXPECT_EQ(f->dataDirectories.size(), 16u);
    ASSERT_EQ(f->sections.size(), 3u);
    EXPECT_EQ(f->sections[0].name, ".text");
    EXPECT_EQ(f->sections[1].name, ".data");
    EXPECT_EQ(f->sections[2].name, ".idata");
    // The headers take 0x400 bytes and the 300 bytes of .text are padded to 0x200, which puts
    // .data at 0x600.
    EXPECT_EQ(f->sections[1].pointerToRawData, 0x600u);
    EXPECT_EQ(f->sections[1].sizeOfRawData, 0x200u);
    auto imps = Imports(in, *f);
    ASSERT_TRUE(imps) << imps.error().text();
    // The ordinal import of KERNEL32 is not listed.
    EXPECT_EQ(importTexts(*imps), (std::vector<std::string>{"ExitProcess:KERNEL32.dll", "GetProcAddress:KERNEL32.dll",
                                                            "MessageBoxA:USER32.dll"}))
        << "is64=" << is64;
  }
}

TEST(PE, ImportLookupPolicy) {
  auto layout = twoSections(false);
  layout.imports[0].firstThunkOnly = true;  // packed: only the address table is filled
  std::string img = Build(layout);
  Input in = FromBytes(img);
  auto f = Parse(in);
  ASSERT_TRUE(f);
  auto imps = Imports(in, *f);
  ASSERT_TRUE(imps);
  // Two names from KERNEL32.dll, read through its FirstThunk, and one from USER32.dll.
  EXPECT_EQ(imps->size(), 3u);

  // The descriptors start the import section; one whose tables are both empty is passed over,
  // an all-zero one ends the walk.
  int64_t desc = *RvaToOffset(*f, Directory(*f, kDirImport).virtualAddress);
  // Clears OriginalFirstThunk (offset 0) and FirstThunk (offset 16) of the first descriptor. The
  // library name at offset 12 stays, so the descriptor is not all zero and the walk has to go on
  // to USER32.dll. The headers are untouched, so the File parsed from img still fits.
  std::string noTables = img;
  put32(noTables, size_t(desc), 0);
  put32(noTables, size_t(desc) + 16, 0);
  Input in2 = FromBytes(noTables);
  EXPECT_EQ(importTexts(*Imports(in2, *f)), std::vector<std::string>{"MessageBoxA:USER32.dll"});

  std::string allZero = img;
  // A descriptor is 20 bytes. With the first one cleared the list comes out empty, though the
  // USER32.dll descriptor behind it is intact.
  std::fill_n(allZero.begin() + desc, 20, '\0');
  Input in3 = FromBytes(allZero);
  EXPECT_TRUE(Imports(in3, *f)->empty());
}

TEST(PE, NotAPE) {
  std::string good = Build(twoSections(false));
  // Edits a fresh copy each time, so every case carries just its own defect.
  auto with = [&](auto edit) {
    std::string b = good;
    edit(b);
    return b;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"two bytes", "MZ"},
      {"no MZ", with([](std::string& b) { b[0] = 'X'; })},
      {"PE offset past the end", with([](std::string& b) { put32(b, 0x3c, 0xFFFFFFF0); })},
      {"no PE signature", with([](std::string& b) { b[testimage::kPeOffset + 2] = 'X'; })},
      {"unknown optional magic", with([](std::string& b) { put16(b, testimage::kOptionalHeader, 0x107); })},
      {"optional header too short for its kind", with([](std::string& b) { put16(b, testimage::kFileHeader + 16, 40); })},
      {"65535 sections in a small file", with([](std::string& b) { put16(b, testimage::kFileHeader + 2, 0xFFFF); })},
      {"cut inside the headers", good.substr(0, testimage::kOptionalHeader + 50)},
  };
  for (const auto& [name, bytes] : cases) {
    auto f = Parse(FromBytes(bytes));
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().code(), Errc::kInvalid) << name;
  }
  // Every prefix of a good image either parses or fails cleanly.
  for (size_t n = 0; n <= good.size(); n += 7) {
    // A prefix that parses goes through the import walk as well, since its headers can describe
    // section data that was cut off.
    Input in = FromBytes(std::string_view(good).substr(0, n));
    if (auto f = Parse(in)) (void)Imports(in, *f);
  }
}

TEST(PE, SectionDataIsStreamedAndBounded) {
  auto layout = twoSections(true);
  // The 1004 bytes are padded to 1024 in the file. The callback therefore gets 20 zero bytes after
  // the data, which is why the content check looks at the first 1004 only.
  layout.sections[0].data = std::string(1000, 'a') + "tail";
  std::string img = Build(layout);
  Input in = FromBytes(img);
  auto f = Parse(in);
  ASSERT_TRUE(f);
  std::string got;
  size_t biggest = 0;
  ASSERT_TRUE(ReadSection(in, *f, f->sections[0], [&](std::string_view c) {
    got += c;
    biggest = std::max(biggest, c.size());
  }, 7));
  EXPECT_EQ(got.substr(0, 1004), layout.sections[0].data);
  EXPECT_EQ(got.size(), f->sections[0].sizeOfRawData);
  EXPECT_LE(biggest, 7u);

  // A section claiming nearly 4 GB in a small file: refused before anything is read or allocated.
  File huge = *f;
  // The raw data starts at 0x400, and 0x400 + 0xFFFFFFF0 wraps to 0x3F0 in 32 bits, which would
  // look like an end inside the file. The bounds check has to hold for such a sum.
  huge.sections[0].sizeOfRawData = 0xFFFFFFF0;
  bool called = false;
  auto st = ReadSection(in, huge, huge.sections[0], [&](std::string_view) { called = true; });
  EXPECT_FALSE(st);
  EXPECT_FALSE(called);
}

TEST(PE, ImportCaps) {
  testimage::Layout layout;
  layout.sections = {{".text", "x"}};
  // One name is 100 bytes over the name cap and b.dll has 50 functions more than the thunk cap, so
  // both caps are hit in one walk.
  std::string longName(kMaxNameLength + 100, 'A');
  std::vector<std::string> many(kMaxImports + 50, "F");
  layout.imports = {{"a.dll", {longName}, {}}, {"b.dll", many, {}}};
  std::string img = Build(layout);
  Input in = FromBytes(img);
  auto f = Parse(in);
  ASSERT_TRUE(f);
  auto imps = Imports(in, *f);
  ASSERT_TRUE(imps);
  // The cap counts thunks read (the terminators included), not names kept.
  ASSERT_LE(imps->size(), kMaxImports);
  // a.dll uses two thunks, its name and the terminator, which leaves 19998 for b.dll. The bound
  // allows a little slack around that count.
  ASSERT_GT(imps->size(), kMaxImports - 5);
  EXPECT_EQ((*imps)[0].function, std::string(kMaxNameLength, 'A'));
}

TEST(PE, LongSectionNamesFromTheStringTable) {
  testimage::Layout layout;
  layout.sections = {{"/4", "x"}, {"/99", "y"}};
  std::string img = Build(layout);
  uint32_t symPtr = uint32_t(img.size());
  // The first four bytes are the table's own size, 16, and offsets count from there, so "/4" names
  // the string right after it. The length is passed explicitly because the literal contains NULs.
  std::string table("\x10\0\0\0.debug_info\0", 16);
  img += table;
  // Points the header at the table. The symbol count stays 0, so the string table begins directly
  // at this offset.
  put32(img, testimage::kFileHeader + 8, symPtr);
  auto f = Parse(FromBytes(img));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sections[0].name, ".debug_info");
  EXPECT_EQ(f->sections[0].rawName, "/4");
  EXPECT_EQ(f->sections[1].name, "/99");  // past the table: the short name stays
}

TEST(PE, RvaToOffset) {
  std::string img = Build(twoSections(false));
  auto f = Parse(FromBytes(img));
  ASSERT_TRUE(f);
  // .data maps RVA 0x2000 to file offset 0x600, so three bytes in gives 0x603.
  EXPECT_EQ(*RvaToOffset(*f, 0x2003), 0x603);
  EXPECT_EQ(*RvaToOffset(*f, 0x10), 0x10);  // inside the headers
  EXPECT_FALSE(RvaToOffset(*f, 0x1000 + 0x200));  // past the raw data of .text, before .data
  EXPECT_FALSE(RvaToOffset(*f, 0x900000));
}

}  // namespace
}  // namespace veltrane::pe

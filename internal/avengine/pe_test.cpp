/*
 * Builds small PE images in memory, puts them on a fake machine and checks what analyzePE reads
 * out of them, then checks how score turns such features into points and reasons. In the AnalyzePE
 * tests a Layout becomes bytes in Build, analyze stores them as a file, and the returned peInfo is
 * compared field by field. The Score tests skip the images and fill a peInfo by hand, so a signal
 * can be set alone. Reason texts are compared to the character, so a change of wording or rounding
 * fails here too.
 */
#include "internal/avengine/pe.h"

#include <gtest/gtest.h>

#include "base/pe_test_image.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {
namespace {

using pe::testimage::Build;
using pe::testimage::Sec;
using pe::testimage::Layout;

constexpr uint32_t kCode = 0x60000020;       // code, execute, read
constexpr uint32_t kData = 0xC0000040;       // initialised data, read, write
constexpr uint32_t kCodeRWX = 0xE0000020;    // code, execute, read, write

// Holds each of the 256 byte values exactly repeat times, so its entropy is 8 bits whatever the
// repeat, which only sets the length: 1024 bytes for 4, 512 for 2.
std::string allBytes(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int b = 0; b < 256; ++b) s += char(b);
  return s;
}

// The fake machine is built anew for each call, so no file is left over from an earlier image.
peResult analyze(const std::string& image) {
  testing::FakeMachine m;
  m.Write(R"(C:\s\a.exe)", image);
  return analyzePE(R"(C:\s\a.exe)");
}

std::vector<std::string> reasons(const peInfo& f) { return score(f).reasons; }

TEST(AnalyzePE, LinkerLikeImageGetsNoWritableSignals) {
  Layout s;
  s.sections = {{".text", std::string(600, 'A'), kCode}, {".data", "x", kData}};
  auto r = analyze(Build(s));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.Sections, 2);
  EXPECT_FALSE(r.info.WritableExec);
  EXPECT_FALSE(r.info.EntryInWritable);
  EXPECT_LT(r.info.MaxEntropy, 1.0);
}

TEST(AnalyzePE, SectionNamesPackersAndSuspiciousSections) {
  struct Case {
    const char* raw;
    const char* name;
    bool packer;
    bool suspicious;
  };
  // A hit on "xvmpx" needs a match inside the name, while the miss on ".adata1" shows that
  // ".adata" must match whole. Names are trimmed and lowercased first, so " .UpX1" is recorded as
  // ".upx1".
  const Case cases[] = {
      {"UPX0", "upx0", true, false},       {" .UpX1", ".upx1", true, false},
      {"xvmpx", "xvmpx", true, false},     {".adata", ".adata", false, true},
      {".adata1", ".adata1", false, false}, {".BOOM", ".boom", false, true},
      {".text", ".text", false, false},
  };
  for (const auto& c : cases) {
    Layout s;
    s.sections = {{c.raw, "x", kCode}};
    auto r = analyze(Build(s));
    ASSERT_TRUE(r.ok) << c.raw;
    EXPECT_EQ(r.info.SectionNames, std::vector<std::string>{c.name}) << c.raw;
    // A packer name sets both flags and is enough for Strong by itself; a suspicious name sets
    // neither.
    EXPECT_EQ(r.info.ExplicitPacker, c.packer) << c.raw;
    EXPECT_EQ(r.info.Packed, c.packer) << c.raw;
    EXPECT_EQ(Strong(r.info), c.packer) << c.raw;
    EXPECT_EQ(r.info.SuspiciousSections.size(), c.suspicious ? 1u : 0u) << c.raw;
  }
  Layout twice;
  twice.sections = {{".adata", "x"}, {".adata", "y"}};
  auto r = analyze(Build(twice));
  EXPECT_EQ(reasons(r.info)[0], "可疑壳指示节 .adata,.adata(+15)");
}

TEST(AnalyzePE, EntrySectionUsesRawSpan) {
  // Writable code section holding the entry point, with high-entropy data.
  Layout s;
  s.sections = {{".text", allBytes(4), kCodeRWX}};
  auto r = analyze(Build(s));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.info.WritableExec);
  EXPECT_TRUE(r.info.EntryInWritable);
  EXPECT_TRUE(r.info.EntryHighEntropy);
  EXPECT_DOUBLE_EQ(r.info.MaxEntropy, 8.0);

  // Virtual size beyond the raw data: an entry point past the raw bytes matches no section.
  s.sections = {{".text", allBytes(2), kCodeRWX, 0x3000}};
  // 0x800 is 2048 bytes into the section: inside its 0x3000 virtual bytes but beyond the 512 raw
  // ones. WritableExec stays set because it depends on the section's flags, not on the entry
  // point.
  s.entry = 0x1000 + 0x800;
  r = analyze(Build(s));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.info.WritableExec);
  EXPECT_FALSE(r.info.EntryInWritable);
  EXPECT_FALSE(r.info.EntryHighEntropy);

  s.entry = 0;  // no entry point: no entry signals
  s.sections[0].virtualSize = 0;
  r = analyze(Build(s));
  EXPECT_FALSE(r.info.EntryInWritable);
}

TEST(AnalyzePE, ManifestIsFoundAcrossReadChunks) {
  // The word is 20 bytes long. At 65536 - 7 = 65529 its first 7 bytes end the first 64 KiB and the
  // other 13 begin the next, so a search of each chunk by itself would miss it. Its capitals also
  // check that case is ignored.
  for (size_t at : {size_t(10), size_t(64 * 1024 - 7)}) {  // the second straddles the first chunk
    Layout s;
    std::string rsrc(70000, 'z');
    rsrc.replace(at, 20, "RequireAdministrator");
    s.sections = {{".text", "x", kCode}, {".rsrc", rsrc, 0x40000040}};
    auto r = analyze(Build(s));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.info.RequiresAdmin) << at;
  }
  Layout other;  // the word in another section does not count
  other.sections = {{".text", "requireadministrator", kCode}};
  EXPECT_FALSE(analyze(Build(other)).info.RequiresAdmin);
}

TEST(AnalyzePE, OverlayAndSignature) {
  struct Case {
    size_t overlay;
    uint32_t cert;
    const char* reason;  // nullptr: no overlay reason
  };
  // Sizes are rounded to the nearest KB: 150000 / 1024 = 146.48 gives 146 and 100000 / 1024 =
  // 97.66 gives 98. The limit is counted in bytes, so 99999 gives no reason although it too would
  // print as 98.
  const Case cases[] = {
      {150000, 0, "无签名且存在 146 KB 附加数据(+10)"},
      {100000, 0, "无签名且存在 98 KB 附加数据(+10)"},
      {99999, 0, nullptr},
      {150000, 0x100, nullptr},
  };
  for (const auto& c : cases) {
    Layout s;
    s.sections = {{".text", "x", kCode}};
    s.overlay = std::string(c.overlay, '\0');
    s.certificateSize = c.cert;
    auto r = analyze(Build(s));
    ASSERT_TRUE(r.ok);
    // The certificate table is not part of the overlay: with 0x100 bytes of it the size is still
    // 150000.
    EXPECT_EQ(r.info.OverlaySize, int64_t(c.overlay));
    EXPECT_EQ(r.info.Embedded, c.cert != 0);
    auto rs = reasons(r.info);
    bool has = std::any_of(rs.begin(), rs.end(), [](const std::string& t) { return t.find("附加数据") != t.npos; });
    EXPECT_EQ(has, c.reason != nullptr) << c.overlay;
    if (c.reason) {
      EXPECT_NE(std::find(rs.begin(), rs.end(), c.reason), rs.end()) << c.overlay;
    }
  }
}

TEST(AnalyzePE, ImportsAndTheirWords) {
  Layout s;
  s.is64 = true;
  s.sections = {{".text", "x", kCode}};
  s.imports = {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread"}, {12}},
               {"WS2_32.dll", {"WSAStartup"}, {}}};
  auto r = analyze(Build(s));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.Imports, (std::vector<std::string>{"VirtualAllocEx:KERNEL32.dll", "WriteProcessMemory:KERNEL32.dll",
                                                      "CreateRemoteThread:KERNEL32.dll", "WSAStartup:WS2_32.dll"}));
  EXPECT_TRUE(r.info.NetworkAPIs);
  EXPECT_TRUE(r.info.MemoryUnpackAPIs);  // "virtualalloc" inside "virtualallocex"
  EXPECT_TRUE(Strong(r.info));
  // The summary is sorted by byte value, hence "WSAStartup" before "WriteProcessMemory" ('S' is
  // 0x53, 'r' is 0x72), while Imports keeps the order of the import table.
  EXPECT_EQ(importSummary(r.info),
            "CreateRemoteThread:KERNEL32.dll, VirtualAllocEx:KERNEL32.dll, WSAStartup:WS2_32.dll, "
            "WriteProcessMemory:KERNEL32.dll");
}

TEST(AnalyzePE, NotAPEOrUnreadableGivesNotOk) {
  Layout s;
  s.sections = {{".text", "x", kCode}};
  std::string good = Build(s);
  // Four ways to fall short: no bytes, two bytes, an image cut off at 200 bytes, and a full
  // kilobyte without the "MZ" start. The info must then hold nothing from a half-read header.
  for (const std::string& bad : {std::string(), std::string("MZ"), good.substr(0, 200), std::string(1024, 'M')}) {
    auto r = analyze(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.info.Sections, 0);
    EXPECT_TRUE(r.info.SectionNames.empty());
  }
  testing::FakeMachine m;
  EXPECT_FALSE(analyzePE(R"(C:\missing.exe)").ok);
  m.Mkdir(R"(C:\dir.exe)");
  EXPECT_FALSE(analyzePE(R"(C:\dir.exe)").ok);

  // A section claiming gigabytes of data in a 1 KB file only loses that section's tests.
  std::string hostile = good;
  // In this 32-bit image the section table follows the 224 bytes of the optional header, and
  // offset 16 of its first entry is the raw data size. 0xFFFFF000 claims nearly 4 GiB; the overlay
  // size must come out as 0, not negative.
  pe::testimage::put32(hostile, pe::testimage::kOptionalHeader + 224 + 16, 0xFFFFF000);
  auto r = analyze(hostile);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.MaxEntropy, 0);
  EXPECT_EQ(r.info.OverlaySize, 0);
}

peInfo features(std::function<void(peInfo&)> edit) {
  peInfo f;
  f.Embedded = true;  // signed unless a case says otherwise, so the unsigned signals stay quiet
  edit(f);
  return f;
}

TEST(Score, EachSignalAlone) {
  struct Case {
    const char* name;
    std::function<void(peInfo&)> edit;
    int points;
    std::vector<std::string> reasons;
  };
  // Three imports on an unsigned file count as very few; none at all and eight do not, and a
  // signed file with three gets nothing.
  const std::vector<std::string> three = {"a:k.dll", "b:k.dll", "c:k.dll"};
  // The entropy bands start at 7.5 (25 points), 7.2 (18) and 6.9 (8). They compare the exact value
  // while the text shows two decimals, so 7.4996 prints as 7.50 but earns 18. Imports are searched
  // over the full "function:library" text, which lets a library name containing "ShellCode" give
  // the WinExec reason. Points add up: unsigned with admin rights at 7.6 is 25 + 15 + 10 = 50.
  const Case cases[] = {
      {"nothing", [](peInfo&) {}, 0, {}},
      {"writable exec", [](peInfo& f) { f.WritableExec = true; }, 20, {"存在可写可执行节(+20)"}},
      {"entropy 7.5", [](peInfo& f) { f.MaxEntropy = 7.5; }, 25, {"最高节熵 7.50（疑似加密/压缩壳）(+25)"}},
      {"entropy 7.4996 stays in the 7.2 band", [](peInfo& f) { f.MaxEntropy = 7.4996; }, 18, {"最高节熵 7.50(+18)"}},
      {"entropy 7.2", [](peInfo& f) { f.MaxEntropy = 7.2; }, 18, {"最高节熵 7.20(+18)"}},
      {"entropy 7.1999", [](peInfo& f) { f.MaxEntropy = 7.1999; }, 8, {"最高节熵 7.20(+8)"}},
      {"entropy 6.9", [](peInfo& f) { f.MaxEntropy = 6.9; }, 8, {"最高节熵 6.90(+8)"}},
      {"entropy 6.8999", [](peInfo& f) { f.MaxEntropy = 6.8999; }, 0, {}},
      {"packer", [](peInfo& f) { f.ExplicitPacker = f.Packed = true; }, 25, {"节名命中明确加壳特征(+25)"}},
      {"suspicious", [](peInfo& f) { f.SuspiciousSections = {".boom"}; }, 15, {"可疑壳指示节 .boom(+15)"}},
      {"entry writable", [](peInfo& f) { f.EntryInWritable = true; }, 15, {"入口点位于可写节(+15)"}},
      {"entry entropy", [](peInfo& f) { f.EntryHighEntropy = true; }, 15, {"入口点位于高熵节(+15)"}},
      {"triad",
       [](peInfo& f) { f.Imports = {"WriteProcessMemory:k", "VirtualAllocEx:k", "CreateRemoteThread:k"}; },
       40, {"导入表含进程注入三件套(+40)"}},
      {"two of the triad", [](peInfo& f) { f.Imports = {"WriteProcessMemory:k", "VirtualAllocEx:k"}; }, 0, {}},
      {"download", [](peInfo& f) { f.Imports = {"URLDownloadToFileW:urlmon.dll"}; }, 20,
       {"导入表含 URLDownloadToFile(+20)"}},
      {"winexec", [](peInfo& f) { f.Imports = {"WinExec:k"}; }, 10, {"导入表含 WinExec(+10)"}},
      {"shellcode in a library name", [](peInfo& f) { f.Imports = {"x:ShellCodeLib.dll"}; }, 10,
       {"导入表含 WinExec(+10)"}},
      {"unsigned high entropy", [](peInfo& f) { f.Embedded = false; f.MaxEntropy = 7.3; }, 33,
       {"最高节熵 7.30(+18)", "无数字签名且高熵(+15)"}},
      {"unsigned 3 imports", [=](peInfo& f) { f.Embedded = false; f.Imports = three; }, 10, {"无签名且导入表极少(+10)"}},
      {"unsigned 0 imports", [](peInfo& f) { f.Embedded = false; }, 0, {}},
      {"unsigned 8 imports",
       [](peInfo& f) { f.Embedded = false; f.Imports = std::vector<std::string>(8, "a:k"); }, 0, {}},
      {"signed 3 imports", [=](peInfo& f) { f.Imports = three; }, 0, {}},
      {"unsigned admin high entropy",
       [](peInfo& f) { f.Embedded = false; f.RequiresAdmin = true; f.MaxEntropy = 7.6; }, 50,
       {"最高节熵 7.60（疑似加密/压缩壳）(+25)", "无数字签名且高熵(+15)", "无签名、要求管理员权限且高熵(+10)"}},
      {"signed admin high entropy", [](peInfo& f) { f.RequiresAdmin = true; f.MaxEntropy = 7.6; }, 25,
       {"最高节熵 7.60（疑似加密/压缩壳）(+25)"}},
      {"unsigned network and unpacking",
       [](peInfo& f) { f.Embedded = false; f.NetworkAPIs = f.MemoryUnpackAPIs = true; f.Imports = std::vector<std::string>(9, "a:k"); },
       15, {"无签名且同时具备网络与内存展开能力(+15)"}},
  };
  for (const auto& c : cases) {
    auto s = score(features(c.edit));
    EXPECT_EQ(s.points, c.points) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
  }
}

TEST(Score, CappedAtHundredWithEveryReasonAndInTableOrder) {
  peInfo f;
  // Embedded stays false, so unsigned signals fire too. The eleven reasons sum to 210 and the
  // first five already make 100, yet the later ones must still be listed after the cap.
  f.WritableExec = f.EntryInWritable = f.EntryHighEntropy = f.ExplicitPacker = f.Packed = true;
  f.MaxEntropy = 7.9;
  f.SuspiciousSections = {".adata"};
  f.Imports = {"WriteProcessMemory:k", "VirtualAllocEx:k", "CreateRemoteThread:k", "URLDownloadToFileA:u"};
  f.OverlaySize = 200000;
  auto s = score(f);
  EXPECT_EQ(s.points, 100);
  EXPECT_EQ(s.reasons, (std::vector<std::string>{
                           "存在可写可执行节(+20)", "最高节熵 7.90（疑似加密/压缩壳）(+25)", "节名命中明确加壳特征(+25)",
                           "可疑壳指示节 .adata(+15)", "入口点位于可写节(+15)", "入口点位于高熵节(+15)",
                           "导入表含进程注入三件套(+40)", "导入表含 URLDownloadToFile(+20)", "无数字签名且高熵(+15)",
                           "无签名且导入表极少(+10)", "无签名且存在 195 KB 附加数据(+10)"}));
  EXPECT_TRUE(Strong(f));
}

TEST(PEHelpers, EntropyAndSummary) {
  EXPECT_EQ(entropy(""), 0);
  EXPECT_EQ(entropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(entropy("ab"), 1.0);
  EXPECT_DOUBLE_EQ(entropy(allBytes(3)), 8.0);
  peInfo f;
  EXPECT_EQ(importSummary(f), "");
  // Eight entries in, six out: the list is sorted with capitals first, and "g:x" and "h:x" fall
  // off the end.
  f.Imports = {"h:x", "g:x", "f:x", "e:x", "d:x", "c:x", "b:x", "B:x"};
  EXPECT_EQ(importSummary(f), "B:x, b:x, c:x, d:x, e:x, f:x");
  EXPECT_EQ(f.Imports[0], "h:x");  // the features keep their order
}

}  // namespace
}  // namespace veltrane::av::engine

// Executables no one here wrote (the ClamAV test files) and small programs built with mingw-w64 at
// test time, checked against an outside reader where one is installed.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/pe.h"
#include "internal/avengine/pe.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

// POSIX leaves this declaration to the program; run passes it on so that children inherit the
// environment.
extern char** environ;

namespace veltrane::av::engine {
namespace {

namespace sfs = std::filesystem;

const char* const kClamDir = "/usr/share/clamav-testfiles";
const char* const kMingwCc = "x86_64-w64-mingw32-gcc-posix";
const char* const kWindres = "x86_64-w64-mingw32-windres";

// Runs argv (no shell), standard output to outFile when given; the exit code, or -1.
int run(const std::vector<std::string>& argv, const std::string& outFile = "") {
  // posix_spawnp wants a null-terminated array of mutable pointers. These point into argv's
  // strings, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened as descriptor 1 in the child only; O_TRUNC drops earlier output. Standard error still
  // goes to the test's own.
  if (!outFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // Searches PATH when the name has no slash, and returns the error number instead of setting
  // errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit code, so it counts as a failure to run.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Looks for an executable file in each PATH directory. Empty entries are skipped, and an unset
// PATH finds nothing.
bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads from the real disk, not the fake machine. A file that cannot be opened gives an empty
// string.
std::string readHost(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the data is written out before a
// compiler opens the file.
void writeHost(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The programs, one concern each. None of them is ever run.
const char* const kPlain = "int main(void) { return 0; }\n";
// One section flagged both executable and writable, holding a lone ret. With start as the linker's
// entry, the entry point falls inside it.
const char* const kRwx = "__asm__(\".section .rwx,\\\"xw\\\"\\n.globl start\\nstart:\\n ret\\n\");\n";
// The argument count is unknown at compile time, so the optimizer must keep the guarded calls, and
// with them their imports.
const char* const kTriad =
    "#include <windows.h>\n"
    "int main(int c, char** v) {\n"
    "  if (c > 5) { HANDLE h = 0; void* p = VirtualAllocEx(h, 0, 1, MEM_COMMIT, PAGE_READWRITE);\n"
    "    WriteProcessMemory(h, p, v, 1, 0); CreateRemoteThread(h, 0, 0, 0, 0, 0, 0); }\n"
    "  return 0; }\n";
// The negative case: the same program without CreateRemoteThread, so one word of the triad is
// absent.
const char* const kTwoOfTriad =
    "#include <windows.h>\n"
    "int main(int c, char** v) {\n"
    "  if (c > 5) { HANDLE h = 0; void* p = VirtualAllocEx(h, 0, 1, MEM_COMMIT, PAGE_READWRITE);\n"
    "    WriteProcessMemory(h, p, v, 1, 0); }\n"
    "  return 0; }\n";
// The mixed case of the level attribute also exercises the lower-casing in sectionScan.
const char* const kManifest =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><trustInfo "
    "xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges><requestedExecutionLevel "
    "level=\"requireAdministrator\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>\n";

// The programs are built once for the suite and shared. Tests read them into memory and change
// only their own copies, so test order does not matter.
class Mingw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves dir_ null, which SetUp turns into a failure of each test in the suite.
    if (!onPath(kMingwCc) || !onPath(kWindres)) return;
    dir_ = new testing::TempDir("veltrane-mingw");
    auto src = [](const char* name, const char* text) {
      writeHost(dir_->Join(name), text);
      return dir_->Join(name);
    };
    // -s matters beyond size: a COFF symbol table lies after the section data, where peOverlaySize
    // would count it, and the plain program is expected to have no overlay.
    auto cc = [](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {kMingwCc, "-s", "-O1"});
      // A failed build is reported with its last argument, and the remaining programs are still
      // built.
      EXPECT_EQ(run(argv), 0) << argv.back();
    };
    std::string plain = src("plain.c", kPlain);
    cc({"-o", exe("plain"), plain});
    cc({"-nostdlib", "-Wl,-e,start", "-o", exe("rwx"), src("rwx.c", kRwx)});
    cc({"-o", exe("triad"), src("triad.c", kTriad)});
    cc({"-o", exe("two"), src("two.c", kTwoOfTriad)});
    src("app.manifest", kManifest);
    // Embeds the manifest as resource 1 of type 24, the Windows manifest type. -I lets windres
    // find the file, which the script names without a directory.
    std::string rc = src("res.rc", "1 24 \"app.manifest\"\n");
    EXPECT_EQ(run({kWindres, "-I", dir_->path(), rc, "-O", "coff", "-o", dir_->Join("res.o")}), 0);
    // The same source as plain, so the linked resource is what sets the two programs apart.
    cc({"-o", exe("admin"), plain, dir_->Join("res.o")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running; exe would otherwise dereference the
    // null dir_.
    if (!dir_) FAIL() << "mingw-w64 is not installed";
  }
  static std::string exe(const std::string& name) { return dir_->Join(name + ".exe"); }
  static std::string bytes(const std::string& name) { return readHost(exe(name)); }

  // Goes through analyzePE instead of analyzePEInput, so opening the file and taking its size are
  // covered too. Each call has its own machine.
  static peResult analyzeBytes(const std::string& image) {
    testing::FakeMachine m;
    m.Write(R"(C:\t\a.exe)", image);
    return analyzePE(R"(C:\t\a.exe)");
  }
  // Matches part of a reason, so a test can leave out the points or the measured value.
  static bool hasReason(const peInfo& f, std::string_view part) {
    auto rs = score(f).reasons;
    return std::any_of(rs.begin(), rs.end(), [&](const std::string& r) { return r.find(part) != r.npos; });
  }

  // Null until the suite is set up, and for good when a tool is absent.
  static testing::TempDir* dir_;
};
testing::TempDir* Mingw::dir_ = nullptr;

TEST_F(Mingw, PlainProgramHasNoWritableCode) {
  auto r = analyzeBytes(bytes("plain"));
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.info.WritableExec);
  EXPECT_FALSE(r.info.EntryInWritable);
  EXPECT_FALSE(Strong(r.info));
  EXPECT_NE(std::find(r.info.SectionNames.begin(), r.info.SectionNames.end(), ".text"), r.info.SectionNames.end());
  EXPECT_FALSE(r.info.Imports.empty());
  // Holds only while the programs are linked with -s.
  EXPECT_EQ(r.info.OverlaySize, 0);
}

TEST_F(Mingw, WritableEntrySection) {
  auto r = analyzeBytes(bytes("rwx"));
  ASSERT_TRUE(r.ok);
  auto rs = score(r.info).reasons;
  // Compared whole, points included: changing the wording or a weight in score means changing
  // these strings.
  EXPECT_NE(std::find(rs.begin(), rs.end(), "存在可写可执行节(+20)"), rs.end());
  EXPECT_NE(std::find(rs.begin(), rs.end(), "入口点位于可写节(+15)"), rs.end());
}

TEST_F(Mingw, InjectionTriad) {
  auto all = analyzeBytes(bytes("triad"));
  ASSERT_TRUE(all.ok);
  EXPECT_TRUE(hasReason(all.info, "导入表含进程注入三件套(+40)"));
  EXPECT_TRUE(Strong(all.info));
  auto two = analyzeBytes(bytes("two"));
  ASSERT_TRUE(two.ok);
  // Searched without points, so the check still holds if the weight changes.
  EXPECT_FALSE(hasReason(two.info, "三件套"));
  EXPECT_FALSE(Strong(two.info));
}

TEST_F(Mingw, OverlayOnUnsignedAndSignedFiles) {
  std::string plain = bytes("plain");
  auto big = analyzeBytes(plain + std::string(150000, '\x5a'));
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.info.OverlaySize, 150000);
  auto rs = score(big.info).reasons;
  // 150000 / 1024 is 146.48, shown without decimals as 146.
  EXPECT_NE(std::find(rs.begin(), rs.end(), "无签名且存在 146 KB 附加数据(+10)"), rs.end());

  // One byte under the 100000 limit; the plain program adds no overlay of its own.
  EXPECT_FALSE(hasReason(analyzeBytes(plain + std::string(99999, '\x5a')).info, "附加数据"));

  // Marked as carrying a certificate table: the security directory's size is set.
  std::string signedImage = plain + std::string(150000, '\x5a');
  auto f = pe::Parse(pe::FromBytes(signedImage));
  // The offset below is for the 64-bit layout; in a 32-bit image the directories start 16 bytes
  // earlier.
  ASSERT_TRUE(f && f->is64);
  // The PE header's offset is stored little-endian at 0x3c. Its low two bytes are enough for
  // headers that start below 64 KB.
  size_t peOff = size_t(uint8_t(signedImage[0x3c])) | size_t(uint8_t(signedImage[0x3d])) << 8;
  // 4 signature bytes and a 20-byte file header make 24; the directories start 112 bytes into the
  // 64-bit optional header, 8 bytes each, and the final 4 steps over the entry's address to its
  // size.
  size_t sizeField = peOff + 24 + 112 + 8 * pe::kDirSecurity + 4;
  // Only the size becomes nonzero, and that is all Embedded looks at; no certificate is added.
  signedImage[sizeField] = 0x10;
  auto s = analyzeBytes(signedImage);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.info.Embedded);
  // The same 150000 bytes earned a reason above, so the certificate table alone switches the rule
  // off.
  EXPECT_FALSE(hasReason(s.info, "附加数据"));
}

TEST_F(Mingw, ManifestAskingForAdministrator) {
  auto r = analyzeBytes(bytes("admin"));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.info.RequiresAdmin);
  EXPECT_FALSE(analyzeBytes(bytes("plain")).info.RequiresAdmin);
}

// Takes clam.exe and clam-*.exe. Sorted, because directory order is unspecified.
std::vector<std::string> realExecutables() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a directory that is not there yields an empty range instead of an
  // exception.
  for (const auto& e : sfs::directory_iterator(kClamDir, ec)) {
    std::string n = e.path().filename().string();
    if (n == "clam.exe" || (n.rfind("clam-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".exe"))
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two lower-case digits a byte, as Python's bytes.hex() writes them. Names in real files need not
// be valid UTF-8, which JSON text could not carry unchanged.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) { h += d[c >> 4]; h += d[c & 15]; }
  return h;
}

// Section names (the header bytes up to the NUL) and "function:library" imports, as hex.
const char* const kPefileScript = R"(
import json, sys, pefile
for path in sys.argv[1:]:
    rec = {"file": path}
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_IMPORT']])
        rec["sections"] = [s.Name.split(b"\0")[0].hex() for s in pe.sections]
        imps = []
        for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            for i in e.imports:
                if i.name:
                    imps.append((i.name + b":" + e.dll).hex())
        rec["imports"] = imps
        rec["importsRefused"] = any("IMAGE_IMPORT_DESCRIPTOR" in w for w in pe.get_warnings())
    except pefile.PEFormatError as e:
        rec["error"] = str(e)
    print(json.dumps(rec))
)";

TEST(RealExecutables, ParseCleanAndAgreeWithPefile) {
  std::vector<std::string> files = realExecutables();
  if (files.empty()) FAIL() << "clamav-testfiles is not installed";
  if (run({"/usr/bin/python3", "-c", "import pefile"}) != 0) FAIL() << "python3-pefile is not installed";
  testing::TempDir tmp("veltrane-pefile");
  // With -c, Python puts "-c" in sys.argv[0], so the script's file list starts at index 1.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPefileScript};
  argv.insert(argv.end(), files.begin(), files.end());
  ASSERT_EQ(run(argv, tmp.Join("out.jsonl")), 0);
  std::ifstream out(tmp.Join("out.jsonl"));
  size_t compared = 0;
  for (std::string line; std::getline(out, line);) {
    auto rec = nlohmann::json::parse(line);
    std::string path = rec["file"];
    std::string image = readHost(path);
    pe::Input in = pe::FromBytes(image);
    auto f = pe::Parse(in);

    testing::FakeMachine m;
    m.Write(R"(C:\s\x.exe)", image);
    auto r = analyzePE(R"(C:\s\x.exe)");
    // Parsing the bytes directly and going through the fake machine must agree, also on files the
    // outside reader refuses, so this comes before the skip.
    EXPECT_EQ(r.ok, bool(f)) << path;
    if (rec.contains("error")) continue;  // the outside reader refuses it: we only must not crash
    ASSERT_TRUE(f) << path << ": " << f.error().text();
    std::vector<std::string> names;
    for (const auto& s : f->sections) names.push_back(hex(s.rawName));
    EXPECT_EQ(names, rec["sections"].get<std::vector<std::string>>()) << path;
    std::vector<std::string> imps;
    // An unreadable import table leaves imps empty, which then shows as a mismatch if the outside
    // reader lists any names.
    if (auto list = pe::Imports(in, *f)) {
      for (const auto& i : *list) imps.push_back(hex(i.function + ":" + i.library));
    }
    if (rec["importsRefused"].get<bool>()) {
      // The outside reader gives up on a descriptor that runs past its section's raw data (Upack
      // does this on purpose); the loader and this reader see the bytes the file holds there.
      EXPECT_FALSE(imps.empty()) << path;
      continue;
    }
    // Order and repeats count. The script leaves out imports without a name, so this reader's list
    // must leave them out as well.
    EXPECT_EQ(imps, rec["imports"].get<std::vector<std::string>>()) << path;
    ++compared;
  }
  // Keeps the test from passing on nothing: files that were refused, or whose imports were, do not
  // count.
  EXPECT_GE(compared, 5u);
}

// Stricter than the test above: these images are well formed, so neither reader may refuse one and
// there is no exception for imports.
TEST_F(Mingw, FixturesAgreeWithPefile) {
  if (run({"/usr/bin/python3", "-c", "import pefile"}) != 0) FAIL() << "python3-pefile is not installed";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPefileScript};
  for (const char* n : {"plain", "rwx", "triad", "admin"}) argv.push_back(exe(n));
  ASSERT_EQ(run(argv, dir_->Join("out.jsonl")), 0);
  std::ifstream out(dir_->Join("out.jsonl"));
  for (std::string line; std::getline(out, line);) {
    auto rec = nlohmann::json::parse(line);
    std::string image = readHost(rec["file"]);
    pe::Input in = pe::FromBytes(image);
    auto f = pe::Parse(in);
    ASSERT_TRUE(f);
    ASSERT_FALSE(rec.contains("error"));
    std::vector<std::string> names, imps;
    for (const auto& s : f->sections) names.push_back(hex(s.rawName));
    auto list = pe::Imports(in, *f);
    ASSERT_TRUE(list);
    for (const auto& i : *list) imps.push_back(hex(i.function + ":" + i.library));
    EXPECT_EQ(names, rec["sections"].get<std::vector<std::string>>()) << rec["file"];
    EXPECT_EQ(imps, rec["imports"].get<std::vector<std::string>>()) << rec["file"];
  }
}

}  // namespace
}  // namespace veltrane::av::engine

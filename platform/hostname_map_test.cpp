/*
 * Checks the two-way mapping between host file names, which are plain bytes, and the spellings
 * Windows programs see. A byte Windows cannot spell becomes one private-use character, and each
 * host name has exactly one accepted spelling. The first tests call WindowsName and HostName
 * directly; the fixture tests create files by raw host name and then reach them through the fs
 * functions. The table from hostileNames feeds both, so a new row is tested as text and as a real
 * file.
 */
#include "platform/linux/hostname_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "testing/fake_machine.h"

namespace veltrane::platform {
namespace {

using detail::HostName;
using detail::WindowsName;

// The escape for one host byte is the code point 0xF000 plus the byte: ':' is 0x3A and becomes
// U+F03A, in UTF-8 EF 80 BA.
std::string pua(unsigned b) {
  std::string s;
  text::AppendRune(s, 0xF000 + b);
  return s;
}

// Host names Windows cannot spell, each with the spelling it must get.
struct Named {
  std::string host;
  std::string win;
};

std::vector<Named> hostileNames() {
  // A host name that already holds these three bytes is escaped byte by byte. Left alone, "pua"
  // plus this character would be spelled just like the host name "pua:", and two files would share
  // one Windows name.
  std::string literal = "\xEF\x80\xBA";  // U+F03A on the host, the spelling of ':'
  return {
      {"bad\xff.exe", "bad" + pua(0xFF) + ".exe"},
      {"x\x80y", "x" + pua(0x80) + "y"},
      {"lone\xbf", "lone" + pua(0xBF)},                               // a continuation byte alone
      {"over\xc0\xaf", "over" + pua(0xC0) + pua(0xAF)},               // over-long "/"
      {"over3\xe0\x80\xae", "over3" + pua(0xE0) + pua(0x80) + pua(0xAE)},  // over-long "."
      {"sur\xed\xa0\x80", "sur" + pua(0xED) + pua(0xA0) + pua(0x80)},  // a surrogate
      {"a:b", "a" + pua(':') + "b"},
      {"x?y", "x" + pua('?') + "y"},
      {"<img src=x onerror=alert(1)>", pua('<') + "img src=x onerror=alert(1)" + pua('>')},
      {"q\"*|\\", "q" + pua('"') + pua('*') + pua('|') + pua('\\')},
      {"tab\tnl\n", "tab" + pua('\t') + "nl" + pua('\n')},
      {"a.", "a" + pua('.')},
      {"b. .", "b" + pua('.') + pua(' ') + pua('.')},
      {"blank ", "blank" + pua(' ')},
      {"pua" + literal, "pua" + pua(0xEF) + pua(0x80) + pua(0xBA)},
  };
}

TEST(HostNameMapTest, WindowsNamesStayAsTheyAre) {
  // Dots and blanks matter only at the end of a name, so " lead", ".hidden" and "a.b" pass
  // unchanged. The bytes EF 81 81 are U+F041, which would stand for 'A'; as 'A' needs no escape,
  // the character is an ordinary one.
  for (std::string n : {"a", "con", "a.b", " lead", ".hidden", "中文 名.txt", "e\xcc\x81", "\xef\x81\x81",
                        "emoji\xf0\x9f\x98\x80"}) {
    EXPECT_EQ(WindowsName(n), n) << n;
    EXPECT_EQ(HostName(n).value_or("?"), n) << n;
  }
}

TEST(HostNameMapTest, EachHostNameHasOneSpellingThatLeadsBack) {
  for (const auto& [host, win] : hostileNames()) {
    EXPECT_EQ(WindowsName(host), win) << host;
    // The host name may be invalid UTF-8, but its Windows spelling must not be.
    EXPECT_TRUE(text::ValidUTF8(WindowsName(host))) << host;
    EXPECT_EQ(HostName(win).value_or("?"), host) << host;
  }
  // Windows would open "a." as "a": refused, so "a" keeps its one spelling; "a" + U+F02E is "a.".
  EXPECT_FALSE(HostName("a."));
  EXPECT_FALSE(HostName("a . "));
  // The last character is still a bare dot, so escaping the one before it does not help.
  EXPECT_FALSE(HostName("a" + pua('.') + "."));
}

TEST(HostNameMapTest, OtherSpellingsAreRefused) {
  // Refused are characters that need an escape and lack it, escapes where none is needed ("a.b" is
  // already spelled "a.b", and C3 A9 is a valid é), and escapes for NUL and '/', which no host
  // name can contain. The length 3 keeps the string from ending at its NUL.
  for (std::string w : {std::string("a:b"), std::string("x?y"), std::string("bad\xff"), "a" + pua('.') + "b",
                        pua(0xC3) + pua(0xA9) /* é as bytes */, pua(0), pua('/'), std::string("..."),
                        pua('.'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(HostName(w)) << w;
  }
  // U+F041 is no escape ('A' is never escaped): kept as it is, both ways.
  EXPECT_EQ(HostName("x" + pua('A')).value_or("?"), "x" + pua('A'));
}

// Files are made and looked for with raw system calls under the machine's root, past the mapping,
// so a mistake in the mapping cannot hide itself.
class HostNameFsTest : public ::testing::Test {
 protected:
  void SetUp() override { m.Mkdir(R"(C:\t)"); }
  std::string hostDir() { return m.Root() + "/c/t/"; }
  // A failed ASSERT in here leaves only this helper; the calling test runs on.
  void put(const std::string& host, const std::string& data) {
    int fd = ::open((hostDir() + host).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << host;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  bool onHost(const std::string& host) {
    // lstat asks for the exact bytes of the name and does not follow a link.
    struct stat st;
    return ::lstat((hostDir() + host).c_str(), &st) == 0;
  }
  testing::FakeMachine m;
};

TEST_F(HostNameFsTest, EveryHostFileListsOpensRenamesAndGoes) {
  auto names = hostileNames();
  names.push_back({"con", "con"});
  names.push_back({"a", "a"});  // beside "a."
  for (const auto& n : names) put(n.host, "data of " + n.host);
  auto l = fs::List(R"(C:\t)");
  ASSERT_TRUE(l) << l.error().text();
  // Keyed by Windows spelling: two host names sharing one spelling would make the map smaller than
  // the table.
  std::map<std::string, fs::Info> listed;
  for (const auto& i : *l) listed[i.name] = i;
  EXPECT_EQ(listed.size(), names.size());
  for (const auto& [host, win] : names) {
    std::string path = R"(C:\t\)" + win;
    ASSERT_TRUE(listed.count(win)) << host;
    EXPECT_EQ(listed[win].size, static_cast<int64_t>(("data of " + host).size())) << host;
    EXPECT_EQ(fs::ReadFile(path).value_or("?"), "data of " + host) << host;
    auto st = fs::Stat(path);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->name, win);
    EXPECT_EQ(fs::Canonical(path).value_or("?"), R"(C:\t\)" + win);
    EXPECT_EQ(WindowsPath(hostDir() + host).value_or("?"), R"(C:\t\)" + win);
    EXPECT_EQ(HostPath(path).value_or("?"), hostDir() + host);
    // Rename out and back under the same host name.
    ASSERT_TRUE(fs::Rename(path, R"(C:\t\moved)")) << host;
    EXPECT_FALSE(onHost(host));
    // Coming back from a plain name, the file must get its original raw bytes again, not the UTF-8
    // of the escapes.
    ASSERT_TRUE(fs::Rename(R"(C:\t\moved)", path)) << host;
    EXPECT_TRUE(onHost(host));
  }
  // The walk sees each as its own file; a write lands on the named one only.
  int files = 0;
  ASSERT_TRUE(fs::Walk(R"(C:\t)", [&](const std::string& p, const fs::Info& i) {
    if (i.IsFile()) {
      ++files;
      EXPECT_EQ(fs::ReadFile(p).value_or("?").substr(0, 8), "data of ") << p;
    }
    return fs::WalkAction::kContinue;
  }));
  EXPECT_EQ(files, static_cast<int>(names.size()));
  ASSERT_TRUE(fs::WriteFile(R"(C:\t\a)" + pua('.'), "new"));
  EXPECT_EQ(fs::ReadFile(R"(C:\t\a)").value_or("?"), "data of a");
  auto dotted = fs::ReadFile(R"(C:\t\a.)");  // no second spelling of "a"
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().code(), Errc::kInvalid);
  // Each removal takes exactly the named file.
  for (size_t k = 0; k < names.size(); ++k) {
    ASSERT_TRUE(fs::Remove(R"(C:\t\)" + names[k].win)) << names[k].host;
    // After step k the files 0 to k are gone and the later ones remain, so a removal that hits a
    // neighbour such as "a" instead of "a." shows at once.
    for (size_t j = 0; j < names.size(); ++j) EXPECT_EQ(onHost(names[j].host), j > k) << names[j].host;
  }
}

TEST_F(HostNameFsTest, RemoveAllReportsWindowsSpellings) {
  m.Mkdir(R"(C:\t\sub)");
  put("sub/bad\xff", "x");
  put("sub/a:b", "y");
  std::vector<std::string> gone;
  fs::RemoveOptions opt;
  opt.removed = [&](const std::string& p, const fs::Info& i) { gone.push_back(p + "|" + i.name); };
  ASSERT_TRUE(fs::RemoveAll(R"(C:\t\sub)", opt));
  // The files were created in the other order, so this fixes the order of removal too. The folder
  // itself goes as well but is not passed to the callback.
  EXPECT_EQ(gone, (std::vector<std::string>{R"(C:\t\sub\a)" + pua(':') + "b|a" + pua(':') + "b",
                                            R"(C:\t\sub\bad)" + pua(0xFF) + "|bad" + pua(0xFF)}));
  EXPECT_FALSE(onHost("sub"));
}

TEST_F(HostNameFsTest, CaseBlindLookupComparesWindowsSpellings) {
  put("Bad\xff", "one");
  put("X\x80", "two");
  // Two different invalid bytes must never match each other.
  EXPECT_EQ(fs::ReadFile(R"(C:\t\bad)" + pua(0xFF)).value_or("?"), "one");
  // Letter case is ignored but the escaped byte is not: 0xFF must not find the file whose name
  // ends in 0x80.
  EXPECT_FALSE(fs::ReadFile(R"(C:\t\x)" + pua(0xFF)));
  EXPECT_EQ(fs::ReadFile(R"(C:\t\x)" + pua(0x80)).value_or("?"), "two");
}

}  // namespace
}  // namespace veltrane::platform

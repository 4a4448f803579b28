/*
 * Exercises the emulated registry from outside, through keys, imports and exports, and also by
 * reading and rewriting the hive files on disk behind its back. Nearly all tests run on a fixture
 * whose machine supplies the state folder, the user's SID and the elevated flag. A typical test
 * fills keys through Seed or CreateKey, acts, and then reads back through a second handle, often
 * after ReloadRegistry so that the hive file has to carry the result. Tests of the machine's hive
 * either switch elevation on first or check that its absence is refused. The last part hands an
 * export to Wine's reg and reads Wine's own export back, so the file format is checked against a
 * second implementation.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

extern char** environ;

namespace veltrane::platform::reg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the raw bytes of a file on the host. A file that cannot be opened yields an empty string
// rather than a failure, so a test that compares two readings has to make sure the first one is
// not empty.
std::string readHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes each UTF-16 unit low byte first, with no BOM and no terminator; callers add those where a
// format needs them. For example "文" (U+6587) becomes the bytes 87 65.
std::string utf16(std::string_view utf8) {
  std::string out;
  for (char16_t c : text::ToUTF16(utf8)) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Joins byte pairs, low byte first, and ignores an odd byte at the end. The casts to uint8_t keep
// a byte above 0x7f from being sign-extended into the other half of the unit. A BOM is not
// removed, so callers that compare the whole text cut off the first two bytes themselves.
std::string fromUtf16(std::string_view b) {
  std::u16string u;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    u += static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
  }
  return text::FromUTF16(u);
}

// Drops the value and keeps the error, so that calls with different result types can stand side by
// side in one table of attempts.
template <class T>
Status status(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

// A failed open is recorded without ending the test, and the parent's root key is returned in its
// place so the caller's chained call still has a key to work on. A failure here can therefore be
// followed by further ones that only result from it; the first message is the one to read.
Key mustOpen(const Key& parent, std::string_view path, Access a = Read) {
  auto k = OpenKey(parent, path, a);
  EXPECT_TRUE(k.has_value()) << path << ": " << (k ? "" : k.error().text());
  return k ? *k : Key(parent.root());
}

// Works like mustOpen, but creates what is missing and does not tell whether the key existed. The
// default is all rights because most callers go on to set values or create sub-keys through the
// same handle.
Key mustCreate(const Key& parent, std::string_view path, Access a = AllAccess) {
  auto k = CreateKey(parent, path, a);
  EXPECT_TRUE(k.has_value()) << path << ": " << (k ? "" : k.error().text());
  return k ? k->first : Key(parent.root());
}

class RegistryTest : public ::testing::Test {
 protected:
  // The base is the file name without its ending, such as "HKLM" or "HKU.<SID>". The path is built
  // by hand here, so a change to the storage layout has to be made here too.
  std::string hiveFile(std::string_view base) const { return m_.StateDir() + "/registry/" + std::string(base) + ".reg"; }
  std::string userHive() const { return hiveFile("HKU." + m_.profile().userSid); }

  // googletest builds a new fixture object for each test, so every test starts with its own
  // machine and no test may count on keys left by another.
  testing::FakeMachine m_;
};

TEST_F(RegistryTest, FreshHivesHoldTheRunKeysOfEveryProfile) {
  constexpr const char* kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
  // The machine's Run key is asked for in both views because these are two stored keys: the 32-bit
  // view leads to the one under WOW6432Node. HKCU's Run keys are not redirected, so one view is
  // enough for them.
  for (auto [root, path, view] : {std::tuple{HKCU, kRun, Access(0)},
                                  std::tuple{HKCU, R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)", Access(0)},
                                  std::tuple{HKLM, kRun, Wow64_64Key}, std::tuple{HKLM, kRun, Wow64_32Key}}) {
    EXPECT_TRUE(OpenKey(root, path, QueryValue | view)) << RootName(root) << "\\" << path << " view " << view;
  }
  // The 32-bit Run key must also be reachable by its stored name, with no view flag at all.
  EXPECT_EQ(mustOpen(HKLM, R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Run)", QueryValue).Name().value_or(""),
            R"(HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Run)");

  // The user may set values there without creating anything; the first write makes the file.
  EXPECT_FALSE(std::filesystem::exists(userHive()));
  // The handle has SetValue and nothing more, which shows that a program can register itself for
  // autostart without the right to create keys.
  ASSERT_TRUE(mustOpen(HKCU, kRun, SetValue).SetStringValue("App", "\"C:\\a.exe\""));
  testing::ReloadRegistry();
  EXPECT_EQ(mustOpen(HKCU, kRun, QueryValue).GetStringValue("App").value_or("?"), "\"C:\\a.exe\"");
}

TEST_F(RegistryTest, ThirtyTwoBitViewRedirectsSoftware) {
  m_.SetElevated(true);
  // Created through the 32-bit view, this key is stored as Software\WOW6432Node\Vendor\App. The
  // checks below look for it under that name and make sure it does not appear under the plain one.
  auto k = CreateKey(HKLM, R"(Software\Vendor\App)", SetValue | Wow64_32Key);
  ASSERT_TRUE(k) << k.error().text();
  ASSERT_TRUE(k->first.SetStringValue("Path", "C:\\x86"));

  Key seen64 = mustOpen(HKLM, R"(Software\WOW6432Node\Vendor\App)", QueryValue | Wow64_64Key);
  EXPECT_EQ(seen64.GetStringValue("Path").value_or("?"), "C:\\x86");
  EXPECT_EQ(OpenKey(HKLM, R"(Software\Vendor\App)", QueryValue | Wow64_64Key).error().code(), Errc::kNotFound);
  // With no view flag the default view applies, which sees the same tree as the 64-bit one, so the
  // plain path is missing here as well.
  EXPECT_EQ(OpenKey(HKLM, R"(Software\Vendor\App)", QueryValue).error().code(), Errc::kNotFound);

  // Relative opens below a 32-bit handle stay in the 32-bit view.
  Key soft32 = mustOpen(HKLM, "Software", Read | Wow64_32Key);
  // "Microsoft" comes from the Run key a fresh hive holds in the 32-bit view. WOW6432Node itself
  // is not in the list, which shows that the handle stands on that key and not on the Software key
  // above it.
  EXPECT_THAT(soft32.ReadSubKeyNames().value_or(std::vector<std::string>{}), ElementsAre("Microsoft", "Vendor"));
  // The access mask names no view, so the parent's view is used. The parent's path already holds
  // WOW6432Node and must not be redirected a second time.
  EXPECT_EQ(mustOpen(soft32, R"(Vendor\App)", QueryValue).GetStringValue("Path").value_or("?"), "C:\\x86");

  // The machine's key keeps the case a fresh hive gives it, as Windows does.
  struct Case {
    Root root;
    const char* path;
    // The full name expected from Name(), which shows where the key really went and in which case
    // its parts are stored.
    const char* stored;
  } cases[] = {
      {HKLM, R"(Software\WOW6432Node\Already)", R"(HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Already)"},
      {HKLM, R"(Software\Classes\.txt)", R"(HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.txt)"},
      {HKLM, R"(Software\Classes\CLSID\{1})", R"(HKEY_LOCAL_MACHINE\SOFTWARE\Classes\WOW6432Node\CLSID\{1})"},
      {HKCU, R"(Software\Classes\Interface\{2})", R"(HKEY_CURRENT_USER\Software\Classes\WOW6432Node\Interface\{2})"},
      {HKCU, R"(Software\Tool)", R"(HKEY_CURRENT_USER\Software\Tool)"},
      {HKLM, R"(SYSTEM\Setup)", R"(HKEY_LOCAL_MACHINE\SYSTEM\Setup)"},
  };
  // All cases go through the 32-bit view. In order they show that WOW6432Node in a path is not
  // doubled, that Software\Classes is shared, that CLSID and Interface below it are redirected for
  // the machine and for the user alike, that the rest of the user's Software is left alone, and
  // that a path outside Software is too.
  for (const auto& c : cases) {
    Key key = mustCreate(c.root, c.path, AllAccess | Wow64_32Key);
    EXPECT_EQ(key.Name().value_or("?"), c.stored) << c.path;
  }
}

TEST_F(RegistryTest, NamesIgnoreCaseKeepCaseAndEnumerateByUpperCase) {
  Key base = mustCreate(HKCU, R"(Software\Order)");
  // Created out of order on purpose, so that creation order cannot pass for sorted order.
  for (const char* n : {"b", "A", "_c", "C"}) mustCreate(base, n);
  // Sorted by the upper-cased names: "_" (0x5F) comes after the letters only when they are upper.
  EXPECT_THAT(base.ReadSubKeyNames().value(), ElementsAre("A", "b", "C", "_c"));
  // The limit is applied after sorting: two names are the first two of the sorted list, not the
  // first two created ("b" and "A").
  EXPECT_THAT(base.ReadSubKeyNames(2).value(), ElementsAre("A", "b"));

  // Each part of this path differs in case from the stored one. The call must find the existing
  // key, report that it existed, and leave the stored spelling as it was.
  auto again = CreateKey(HKCU, R"(SOFTWARE\order\a)", AllAccess);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first.Name().value(), R"(HKEY_CURRENT_USER\Software\Order\A)");

  // Values keep the order they were first set in, and their first spelling.
  ASSERT_TRUE(base.SetStringValue("Zeta", "1"));
  ASSERT_TRUE(base.SetStringValue("alpha", "2"));
  // Same value as "Zeta" in another case: the data is replaced, while the place in the order and
  // the spelling stay. Hence three values and not four in the counts below, with "alpha" as the
  // longest name at 5 units.
  ASSERT_TRUE(base.SetStringValue("ZETA", "3"));
  ASSERT_TRUE(base.SetStringValue("", "default"));
  EXPECT_THAT(base.ReadValueNames().value(), ElementsAre("Zeta", "alpha", ""));
  EXPECT_EQ(base.GetStringValue("zeta").value(), "3");
  auto info = base.Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subKeyCount, 4u);
  EXPECT_EQ(info->valueCount, 3u);
  EXPECT_EQ(info->maxValueNameLen, 5u);
  EXPECT_FALSE(info->lastWriteTime.IsZero());
}

TEST_F(RegistryTest, DeleteKeyRemovesOnlyLeaves) {
  Key base = mustCreate(HKCU, R"(Software\Del\Child)");
  // The refusal has the text of a missing right but the code kNotEmpty, so a caller that wants to
  // tell the two apart has to look at the code.
  auto refused = DeleteKey(HKCU, R"(Software\Del)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "拒绝访问。");
  EXPECT_EQ(refused.error().code(), Errc::kNotEmpty);
  EXPECT_TRUE(OpenKey(HKCU, R"(Software\Del\Child)", Read));

  // The Delete right on the parent is enough to remove a child, and the child's name is matched
  // without regard to case.
  Key parent = mustOpen(HKCU, R"(Software\Del)", Delete);
  ASSERT_TRUE(DeleteKey(parent, "child"));
  // The same call that was refused above now succeeds, because removing the child has made this
  // key a leaf.
  ASSERT_TRUE(DeleteKey(HKCU, R"(Software\Del)"));
  auto gone = DeleteKey(HKCU, R"(Software\Del)");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "系统找不到指定的文件。");
  EXPECT_EQ(gone.error().code(), Errc::kNotFound);
  // A handle to a deleted key fails instead of reading something else.
  EXPECT_FALSE(base.SetStringValue("x", "y"));

  // DeleteTree takes in one call what DeleteKey refuses: here Tree goes together with A and B
  // below it.
  mustCreate(HKCU, R"(Software\Tree\A\B)");
  ASSERT_TRUE(DeleteTree(HKCU, R"(Software\Tree)"));
  EXPECT_FALSE(OpenKey(HKCU, R"(Software\Tree)", Read));
}

TEST_F(RegistryTest, MachineWritesNeedElevation) {
  // Seed ignores the profile's rights, which is the only way to fill HKLM here while the machine
  // is not elevated. ".only" exists in the machine's classes alone, so a new key below it through
  // HKCR has to go to the machine's hive.
  ASSERT_TRUE(Seed(R"([HKEY_LOCAL_MACHINE\Software\Seeded\Leaf]
"v"="1"
[HKEY_LOCAL_MACHINE\Software\Classes\.only]
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current\Cfg]
)"));
  std::string before = readHost(hiveFile("HKLM"));
  // Guards the comparison further down: two readings of a missing file would both be empty and so
  // count as equal.
  ASSERT_FALSE(before.empty());

  Key readOnly = mustOpen(HKLM, R"(Software\Seeded\Leaf)", Read);
  EXPECT_EQ(readOnly.GetStringValue("v").value_or("?"), "1");
  // A key made from a root carries all rights, so the refusal of a write through it must come from
  // the check of the profile and not from the handle's own access mask.
  Key root(HKLM);
  // Every attempt runs while this list is being built; the loop below only looks at the results.
  // The import begins with a section the user may write, so that a script applied line by line
  // would leave a trace.
  auto attempts = std::vector<std::pair<const char*, Status>>{
      {"create", status(CreateKey(HKLM, R"(Software\New)", AllAccess))},
      {"open for writing", status(OpenKey(HKLM, R"(Software\Seeded\Leaf)", SetValue))},
      {"open for deleting", status(OpenKey(HKLM, R"(Software\Seeded)", Delete))},
      {"set through a read handle", readOnly.SetStringValue("v", "2")},
      {"set through the root key", root.SetStringValue("v", "2")},
      {"delete", DeleteKey(HKLM, R"(Software\Seeded\Leaf)")},
      {"delete tree", DeleteTree(HKLM, R"(Software\Seeded)")},
      {"classes key of the machine", status(CreateKey(HKCR, R"(.only\shell)", AllAccess))},
      {"current config", status(CreateKey(HKCC, "Cfg2", AllAccess))},
      {"other user", status(CreateKey(HKU, R"(S-1-5-18\Software)", AllAccess))},
      {"import", ImportText("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Ok]\r\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Seeded]\r\n\"w\"=\"x\"\r\n")},
  };
  for (auto& [what, st] : attempts) {
    ASSERT_FALSE(st) << what;
    EXPECT_THAT(st.error().text(), HasSubstr("拒绝访问。")) << what;
    EXPECT_EQ(st.error().code(), Errc::kAccessDenied) << what;
  }
  // Compares the file byte for byte, so even a rewrite with the same keys but another time stamp
  // would show.
  EXPECT_EQ(readHost(hiveFile("HKLM")), before);
  // The refused import changed nothing, not even its allowed first section.
  EXPECT_FALSE(OpenKey(HKCU, R"(Software\Ok)", Read));

  // The user's own classes take writes through HKCR.
  ASSERT_TRUE(Seed("[HKEY_CURRENT_USER\\Software\\Classes\\.mine]\n"));
  // The key exists among the user's classes, so HKCR opens it there and all rights are granted
  // without elevation. The value is then looked up under HKCU to prove where it was written.
  Key mine = mustOpen(HKCR, ".mine", AllAccess);
  ASSERT_TRUE(mine.SetStringValue("", "MyFile"));
  EXPECT_EQ(mustOpen(HKCU, R"(Software\Classes\.mine)").GetStringValue("").value_or("?"), "MyFile");
  // The list joins both hives: ".mine" comes from the user's classes and ".only" from the
  // machine's.
  EXPECT_THAT(mustOpen(HKCR, "", Read).ReadSubKeyNames().value(), ElementsAre(".mine", ".only"));

  m_.SetElevated(true);
  // The write refused earlier succeeds once the profile is elevated, so the refusals above were
  // due to the rights and not to the key.
  ASSERT_TRUE(mustOpen(HKLM, R"(Software\Seeded\Leaf)", SetValue).SetStringValue("v", "2"));
}

TEST_F(RegistryTest, TypedValues) {
  Key k = mustCreate(HKCU, R"(Software\Types)");
  ASSERT_TRUE(k.SetStringValue("sz", "文本"));
  ASSERT_TRUE(k.SetExpandStringValue("ex", "%ProgramFiles%\\A"));
  ASSERT_TRUE(k.SetDWordValue("dw", 0xdeadbeef));
  ASSERT_TRUE(k.SetQWordValue("qw", 0x0102030405060708ull));
  // The length is given because the data starts with a NUL; built from the bare literal, the
  // string would be empty.
  ASSERT_TRUE(k.SetBinaryValue("bin", std::string("\x00\xff", 2)));
  ASSERT_TRUE(k.SetStringsValue("multi", {"a", "", "b"}));

  ValueType t = NONE;
  EXPECT_EQ(k.GetStringValue("ex", &t).value(), "%ProgramFiles%\\A");
  EXPECT_EQ(t, EXPAND_SZ);
  // The getter returns the text with its variables in place; expanding is a separate step left to
  // the caller.
  EXPECT_EQ(ExpandString(k.GetStringValue("ex").value()), "C:\\Program Files\\A");
  EXPECT_EQ(k.GetIntegerValue("dw", &t).value(), 0xdeadbeefu);
  EXPECT_EQ(t, DWORD);
  EXPECT_EQ(k.GetIntegerValue("qw", &t).value(), 0x0102030405060708ull);
  EXPECT_EQ(t, QWORD);
  EXPECT_EQ(k.GetBinaryValue("bin").value(), std::string("\x00\xff", 2));
  EXPECT_THAT(k.GetStringsValue("multi").value(), ElementsAre("a", "", "b"));
  // The raw form of a text value is UTF-16LE with a terminator of one unit, so two zero bytes
  // follow the text.
  EXPECT_EQ(k.GetValue("sz").value().Bytes(), utf16("文本") + std::string(2, '\0'));
  // Six units of two bytes: "a" and its terminator, the lone terminator of the empty string, "b"
  // and its terminator, and the one that ends the list. The empty string in the middle must not be
  // taken for the end of the list.
  EXPECT_EQ(k.GetValue("multi").value().Bytes(), std::string("a\0\0\0\0\0b\0\0\0\0\0", 12));

  auto wrong = k.GetStringValue("dw", &t);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "不支持这种类型的数据。");
  // The type is reported even when the call fails for being of the wrong type. Before the call t
  // held QWORD, so DWORD can only have been set by it.
  EXPECT_EQ(t, DWORD);
  // Values are not converted between kinds: text does not read as a number, nor a list of strings
  // as binary data.
  EXPECT_FALSE(k.GetIntegerValue("sz"));
  EXPECT_FALSE(k.GetBinaryValue("multi"));
  auto missing = k.GetStringValue("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "系统找不到指定的文件。");
  EXPECT_EQ(missing.error().code(), Errc::kNotFound);
  // A NUL inside a string would split it in two in the stored list, so the value is refused and
  // not cut.
  EXPECT_FALSE(k.SetStringsValue("bad", {std::string("a\0b", 3)}));

  ASSERT_TRUE(k.DeleteValue("SZ"));
  // The value is already gone, although it was deleted under the name "SZ"; deleting a missing
  // value is an error and not a silent success.
  EXPECT_EQ(k.DeleteValue("sz").error().code(), Errc::kNotFound);
  // A handle allows what it was opened for.
  EXPECT_EQ(mustOpen(HKCU, R"(Software\Types)", QueryValue).SetDWordValue("dw", 1).error().code(), Errc::kAccessDenied);
  // QueryValue does not include the right to list sub-keys; each right is checked for itself.
  EXPECT_EQ(mustOpen(HKCU, R"(Software\Types)", QueryValue).ReadSubKeyNames().error().code(), Errc::kAccessDenied);
}

TEST_F(RegistryTest, HiveFileKeepsEverythingAcrossReload) {
  Key k = mustCreate(HKCU, R"(Software\Keep\Sub)");
  // The values are chosen for what is hard to write in a text file: quotes and backslashes, line
  // breaks, an empty name with empty data, a type with no data, a type number without a name, long
  // binary data and text outside ASCII.
  ASSERT_TRUE(k.SetStringValue("quote", "a\\b\"c"));
  ASSERT_TRUE(k.SetStringValue("lines", "one\ntwo\r\n"));
  ASSERT_TRUE(k.SetStringValue("", ""));
  ASSERT_TRUE(k.SetRawValue("none", NONE, ""));
  ASSERT_TRUE(k.SetRawValue("odd", 0x4242, "\x01\x02"));
  ASSERT_TRUE(k.SetBinaryValue("big", std::string(300, '\x7f')));
  ASSERT_TRUE(k.SetStringsValue("names", {"甲", "乙"}));
  // Taken after the last write, to be compared with the time read back at the end. Both must be
  // equal to full precision, so the hive file has to store the key's time.
  auto mtime = k.Stat().value().lastWriteTime;

  std::string text = readHost(userHive());
  // In the file a backslash and a quote inside a string are each preceded by a backslash, so the
  // value a\b"c is written as a\\b\"c.
  EXPECT_THAT(text, HasSubstr(R"("quote"="a\\b\"c")"));
  testing::ReloadRegistry();

  Key again = mustOpen(HKCU, R"(software\keep\sub)");
  auto vals = again.ReadValues();
  ASSERT_TRUE(vals);
  ASSERT_EQ(vals->size(), 7u);
  EXPECT_EQ(again.GetStringValue("quote").value(), "a\\b\"c");
  EXPECT_EQ(again.GetStringValue("lines").value(), "one\ntwo\r\n");
  // An existing default value with empty text is not the same as a missing one, which would fail
  // here.
  EXPECT_EQ(again.GetStringValue("").value(), "");
  EXPECT_EQ(again.GetValue("none").value().type, NONE);
  EXPECT_EQ(again.GetValue("odd").value().type, 0x4242u);
  EXPECT_EQ(again.GetValue("odd").value().data, "\x01\x02");
  EXPECT_EQ(again.GetBinaryValue("big").value(), std::string(300, '\x7f'));
  EXPECT_THAT(again.GetStringsValue("names").value(), ElementsAre("甲", "乙"));
  EXPECT_EQ(again.Stat().value().lastWriteTime, mtime);
}

// Uninstall keys are named by installers: any printable character, blanks at either end and the
// script's own punctuation included, must come back from the hive file as it went in.
TEST_F(RegistryTest, PunctuatedKeyNamesSurviveReload) {
  // "]" is the hardest character, as it also closes a section line: "x] ;c" looks like a key "x"
  // followed by a comment. "-dash" could be taken for the mark that deletes a key, and blanks at
  // either end are lost if the reader trims.
  const std::vector<std::string> names = {"x\"|'<", "a]b", "[x]", "tail ", " lead", ";semi", "#hash",
                                          "-dash", "a=b", "@", "x] ;c", "]"};
  Key base = mustCreate(HKCU, R"(Software\Punct)");
  for (const auto& n : names) ASSERT_TRUE(mustCreate(base, n).SetStringValue("DisplayName", n)) << n;
  testing::ReloadRegistry();

  auto kids = mustOpen(HKCU, R"(Software\Punct)").ReadSubKeyNames();
  ASSERT_TRUE(kids);
  // The order is left open here, since sorting has a test of its own; this one is about the names
  // alone.
  EXPECT_THAT(*kids, ::testing::UnorderedElementsAreArray(names));
  for (const auto& n : names) {
    // The path ends in a backslash before the name is added; the raw literal allows that without
    // escaping.
    auto k = OpenKey(HKCU, R"(Software\Punct\)" + n, Read);
    ASSERT_TRUE(k) << "[" << n << "]";
    EXPECT_EQ(k->GetStringValue("DisplayName").value_or("?"), n);
  }
}

TEST_F(RegistryTest, DamagedHiveIsNeverOverwritten) {
  // Creates the hive file and its folder, so that the damaged text below replaces a hive that has
  // already been in use.
  mustCreate(HKCU, R"(Software\Fine)");
  std::string junk = "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\" + m_.profile().userSid + "]\nnot a value\n";
  { std::ofstream(userHive(), std::ios::binary) << junk; }

  auto read = OpenKey(HKCU, "Software", Read);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().text(), HasSubstr("第 4 行"));
  // Creating a key writes the hive whole, which would destroy the user's text. The write must
  // therefore fail as long as the file cannot be read, and the file must keep its exact bytes.
  EXPECT_FALSE(CreateKey(HKCU, R"(Software\More)", AllAccess));
  EXPECT_EQ(readHost(userHive()), junk);
}

// "d\d\…": n names.
std::string deepPath(size_t n) {
  // Starts with one name already in place, so n counts the names from 1 on: deepPath(3) is
  // "d\d\d". Zero also gives "d", so callers pass at least 1.
  std::string p = "d";
  for (size_t i = 1; i < n; ++i) p += "\\d";
  return p;
}

// A key far past the depth limit, written into the hive file by any program of the user: the file
// is kept aside whole, its other keys stay in use and the next write saves them afresh.
TEST_F(RegistryTest, DeepKeyInHiveFileIsKeptAside) {
  std::string hu = "HKEY_USERS\\" + m_.profile().userSid;
  // One good key stands before the deep one and one after it, to show that the reader goes on past
  // the key it drops. The value "x" belongs to the deep key and must go with it.
  std::string text = "Windows Registry Editor Version 5.00\n\n[" + hu + "\\Software\\Fine]\n\"v\"=\"kept\"\n\n[" + hu +
                     "\\Software\\Deep\\" + deepPath(100000) + "]\n\"x\"=dword:1\n\n[" + hu + "\\Software\\After]\n";
  // Nothing has been written through the registry yet, so the folder has to be made by hand before
  // the file can be put there.
  std::filesystem::create_directories(m_.StateDir() + "/registry");
  { std::ofstream(userHive(), std::ios::binary) << text; }

  EXPECT_EQ(mustOpen(HKCU, R"(Software\Fine)").GetStringValue("v").value_or(""), "kept");
  EXPECT_TRUE(OpenKey(HKCU, R"(Software\After)", Read));
  EXPECT_FALSE(OpenKey(HKCU, R"(Software\Deep)", Read));
  // Finds the kept copies by the start of their names, because the time at the end is not known in
  // advance.
  auto keptCopies = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(m_.StateDir() + "/registry")) {
      if (e.path().filename().string().starts_with("HKU." + m_.profile().userSid + ".reg.damaged-")) out.push_back(e.path());
    }
    return out;
  };
  auto copies = keptCopies();
  // Three opens have gone by, yet only one copy may exist: the file is kept aside when it is
  // loaded, not again at each use.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readHost(copies[0]), text);
  auto notice = DamagedNotice();
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, HasSubstr(std::filesystem::path(copies[0]).filename().string()));
  EXPECT_THAT(*notice, HasSubstr("超过 512 层"));

  // This write saves the hive without the deep key. After the reload below no second copy may
  // appear, which shows that the new file no longer counts as damaged.
  ASSERT_TRUE(mustCreate(HKCU, R"(Software\Later)").SetStringValue("App", "a.exe"));
  testing::ReloadRegistry();
  EXPECT_EQ(mustOpen(HKCU, R"(Software\Fine)").GetStringValue("v").value_or(""), "kept");
  EXPECT_EQ(keptCopies().size(), 1u) << "the file written afresh is no damage";
  EXPECT_EQ(mustOpen(HKCU, R"(Software\Later)").GetStringValue("App").value_or(""), "a.exe");
  // The deep path alone takes 199999 characters (100000 names and the backslashes between them),
  // so a file this small cannot hold it any more.
  EXPECT_LT(readHost(userHive()).size(), 10000u);
}

// The limit counts the levels inside the hive: HKU's user is the hive, HKCR lies two levels down
// in Software\Classes.
TEST_F(RegistryTest, KeysPastTheDepthLimitAreRefused) {
  struct Case {
    std::string prefix;  // as the script names it
    Key parent;
    // For HKCR this is 2, for Software and Classes. The other two prefixes stand for the hive's
    // own root and take up none of its levels.
    size_t inHive;  // the levels the prefix itself takes in the hive
  } cases[] = {
      {"HKEY_CURRENT_USER", HKCU, 0},
      {"HKEY_USERS\\" + m_.profile().userSid, Key(HKU), 0},
      {"HKEY_CLASSES_ROOT", HKCR, 2},
  };
  // A new key under HKCR goes to the machine's hive unless its nearest existing ancestor is the
  // user's, and writing there needs elevation.
  m_.SetElevated(true);
  for (const auto& c : cases) {
    // The levels left below the prefix: 512 for HKCU and for the user under HKU, 510 for HKCR.
    size_t top = kMaxDepth - c.inHive;
    // "Software" and "Ok" take two levels, so deepPath(top - 2) ends exactly on the last level
    // allowed and deepPath(top - 1) one past it. Under HKCR that is 2 + 2 + 508 = 512 against 513.
    std::string ok = "Software\\Ok\\" + deepPath(top - 2), over = "Software\\Over\\" + deepPath(top - 1);
    auto script = [&](const std::string& p) { return "Windows Registry Editor Version 5.00\n\n[" + c.prefix + "\\" + p + "]\n@=\"x\"\n"; };
    // Under HKU the first level names the user, so the parent must be that user's key for the same
    // relative paths to work in all three cases.
    Key parent = c.prefix.starts_with("HKEY_USERS") ? mustOpen(HKU, m_.profile().userSid, AllAccess) : c.parent;
    auto refused = ImportText(script(over));
    ASSERT_FALSE(refused) << c.prefix;
    EXPECT_THAT(refused.error().text(), HasSubstr("注册表项层级超过 512 层，没有导入")) << c.prefix;
    EXPECT_EQ(refused.error().code(), Errc::kInvalid) << c.prefix;
    // Not even the upper part of the refused path may have been created: "Software\Over" lies well
    // within the limit but came only with the deep key.
    EXPECT_FALSE(OpenKey(parent, "Software\\Over", Read)) << c.prefix;
    ASSERT_TRUE(ImportText(script(ok))) << c.prefix << ": " << ImportText(script(ok)).error().text();
    EXPECT_EQ(mustOpen(parent, ok).GetStringValue("").value_or(""), "x") << c.prefix;

    // The same path refused by the import is now tried directly; the code is the same, but the
    // text is the one for creating a key.
    auto made = CreateKey(parent, over, AllAccess);
    ASSERT_FALSE(made) << c.prefix;
    EXPECT_EQ(made.error().text(), kDeepKeyText) << c.prefix;
    EXPECT_EQ(made.error().code(), Errc::kInvalid) << c.prefix;
    // Here 2 + (top - 3) + 1 levels make exactly top, so the new leaf lands on the last level
    // allowed; the limit must not refuse one level too early.
    EXPECT_TRUE(CreateKey(parent, "Software\\Ok\\" + deepPath(top - 3) + "\\New", AllAccess)) << c.prefix;
    // The HKCU and HKU cases share one hive, so whatever one case leaves behind would be found by
    // the next.
    ASSERT_TRUE(DeleteTree(parent, "Software\\Ok")) << c.prefix;
  }
}

// A tree as deep as the limit allows exports, imports back and deletes whole.
TEST_F(RegistryTest, TreeAtTheDepthLimitExportsAndDeletes) {
  // "Software\T" takes two levels and the rest 510, so the leaf lies at level 512, the deepest
  // that may exist.
  std::string path = "Software\\T\\" + deepPath(kMaxDepth - 2);
  ASSERT_TRUE(mustCreate(HKCU, path).SetDWordValue("leaf", 7));
  std::string bytes;
  ASSERT_TRUE(ExportKey(HKCU, "Software\\T", 0, bytes));
  EXPECT_THAT(fromUtf16(bytes), HasSubstr("[HKEY_CURRENT_USER\\" + path + "]\r\n\"leaf\"=dword:00000007"));
  ASSERT_TRUE(DeleteTree(HKCU, "Software\\T"));
  EXPECT_FALSE(OpenKey(HKCU, "Software\\T", Read));
  // The export is passed on as it is, BOM included, and must restore the tree just deleted. An
  // export of a permitted tree may thus never run into the import's own depth limit.
  ASSERT_TRUE(ImportText(bytes)) << ImportText(bytes).error().text();
  testing::ReloadRegistry();
  EXPECT_EQ(mustOpen(HKCU, path).GetIntegerValue("leaf").value_or(0), 7u);
  ASSERT_TRUE(DeleteTree(HKCU, "Software\\T"));
}

// Plays a second program that changes the hive file while this process already has it loaded.
// ReloadRegistry is left out on purpose: the change has to be noticed from the file alone.
TEST_F(RegistryTest, SeesChangesOfAnotherWriter) {
  Key k = mustCreate(HKCU, R"(Software\Shared)");
  ASSERT_TRUE(k.SetDWordValue("mine", 1));
  std::string text = readHost(userHive());
  // Added to the text just read, so that the outside version holds our value "mine" as well as the
  // new key.
  text += "[HKEY_USERS\\" + m_.profile().userSid + "\\Software\\Shared\\FromOutside]\n\"theirs\"=dword:00000002\n";
  std::string tmp = userHive() + ".other";
  { std::ofstream(tmp, std::ios::binary) << text; }
  // The rename swaps in the complete file in one step, so a reader sees either the old hive or the
  // new one and never a half-written text.
  std::filesystem::rename(tmp, userHive());

  EXPECT_EQ(mustOpen(k, "FromOutside").GetIntegerValue("theirs").value_or(0), 2u);
  // Every write saves the whole hive, so this one has to start from the file as it now is; from
  // the older state in memory it would wipe out the other writer's key.
  ASSERT_TRUE(k.SetDWordValue("mine", 3));
  EXPECT_TRUE(OpenKey(k, "FromOutside", Read)) << "our write kept the other writer's key";
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  m_.SetElevated(true);
  mustCreate(HKCU, R"(Software\Race)");
  mustCreate(HKLM, R"(Software\Race)");
  constexpr int kEach = 60;
  // Even numbers go to the user's hive and odd ones to the machine's, so both files are contended.
  // The prefix keeps the two processes' value names apart, so a missing name means a lost write
  // and not an overwritten one.
  auto writeAll = [](const char* prefix) {
    bool ok = true;
    for (int i = 0; i < kEach; ++i) {
      auto k = OpenKey(i % 2 ? HKLM : HKCU, R"(Software\Race)", SetValue);
      ok = ok && k && k->SetDWordValue(fmt::format("{}{}", prefix, i), static_cast<uint32_t>(i));
    }
    return ok;
  };
  // Serves as a starting gate and carries no data: the child waits in read until each write end is
  // closed, which gives it end of file.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child closes its own copy of the write end first. As long as that stayed open, read
    // would never see end of file and the child would wait for itself.
    char c;
    ::close(go[1]);
    (void)!::read(go[0], &c, 1);
    // Leaves at once, without running the exit handlers and destructors the child has inherited;
    // the test's clean-up belongs to the parent. The exit code carries the child's result.
    _exit(writeAll("child") ? 0 : 1);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now
  // The result is only checked after waitpid, so that a failed write in the parent does not end
  // the test with the child still running.
  bool ok = writeAll("parent");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  testing::ReloadRegistry();
  // A key that cannot be opened counts as having no values, which then shows up in the total
  // below.
  auto names = [](Root r) {
    auto k = OpenKey(r, R"(Software\Race)", QueryValue);
    return k ? k->ReadValueNames().value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  };
  // Two processes with 60 writes each make 120 values, 60 in each hive.
  EXPECT_EQ(names(HKCU).size() + names(HKLM).size(), 4u * kEach / 2);
  for (int i = 0; i < kEach; ++i) {
    Key k = mustOpen(i % 2 ? HKLM : HKCU, R"(Software\Race)", QueryValue);
    // The fallback 999 lies outside the written range of 0 to 59, so a missing value cannot pass
    // for a real one, not even for i = 0.
    EXPECT_EQ(k.GetIntegerValue(fmt::format("child{}", i)).value_or(999), static_cast<uint64_t>(i));
    EXPECT_EQ(k.GetIntegerValue(fmt::format("parent{}", i)).value_or(999), static_cast<uint64_t>(i));
  }
}

TEST_F(RegistryTest, ExportWritesTheEditorFormat) {
  // The sub-keys are given as "b" before "A", and the export must list them sorted. The text
  // values come as hex where the type asks for it, so the expected text can repeat most lines
  // unchanged.
  ASSERT_TRUE(Seed(R"([HKEY_CURRENT_USER\Software\Exp]
@="默认"
"Path"="C:\\Program Files\\\"A\""
"Count"=dword:0000002a
"Stamp"=hex(b):08,07,06,05,04,03,02,01
"InstallLocation"=hex(2):43,00,3a,00,5c,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,20,00,46,00,69,00,6c,00,65,00,73,00,00,00
"List"=hex(7):61,00,00,00,62,00,00,00,00,00
"Nothing"=hex(0):
[HKEY_CURRENT_USER\Software\Exp\b]
[HKEY_CURRENT_USER\Software\Exp\A]
"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,30,31
)"));
  std::string out;
  // The path is given in lower case, while the section lines must show the stored spelling.
  ASSERT_TRUE(ExportKey(HKCU, R"(software\exp)", 0, out));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(0, 2), "\xff\xfe");
  // Hex data is folded so that a line, its closing backslash included, stays within 80 characters.
  // The InstallLocation line has 25 characters up to the colon and 18 bytes of three characters
  // each, 79 in all, and the backslash makes 80. The Blob line stops after 22 bytes at 78, as one
  // more would make 81. Continued lines are indented by two blanks.
  std::string want =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Exp]\r\n"
      "@=\"默认\"\r\n"
      "\"Path\"=\"C:\\\\Program Files\\\\\\\"A\\\"\"\r\n"
      "\"Count\"=dword:0000002a\r\n"
      "\"Stamp\"=hex(b):08,07,06,05,04,03,02,01\r\n"
      "\"InstallLocation\"=hex(2):43,00,3a,00,5c,00,50,00,72,00,6f,00,67,00,72,00,61,00,\\\r\n"
      "  6d,00,20,00,46,00,69,00,6c,00,65,00,73,00,00,00\r\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Nothing\"=hex(0):\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Exp\\A]\r\n"
      "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
      "  2f,30,31\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Exp\\b]\r\n"
      "\r\n"
      "\r\n";
  EXPECT_EQ(fromUtf16(out.substr(2)), want);

  EXPECT_EQ(ExportKey(HKCU, R"(Software\Missing)", 0, out).error().code(), Errc::kNotFound);
}

TEST_F(RegistryTest, ExportOfThe32BitViewNamesTheStoredKey) {
  ASSERT_TRUE(Seed("[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Old]\n\"v\"=\"1\"\n"));
  std::string out;
  // The stored name must appear in the section line although the key was asked for without
  // WOW6432Node; otherwise opening the file would restore it to another place.
  ASSERT_TRUE(ExportKey(HKLM, R"(Software\Old)", Wow64_32Key, out));
  EXPECT_THAT(fromUtf16(out.substr(2)), HasSubstr("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Old]\r\n\"v\"=\"1\""));
  // The same path in the default view names a key that does not exist, so there is nothing to
  // export.
  EXPECT_FALSE(ExportKey(HKLM, R"(Software\Old)", 0, out));
}

TEST_F(RegistryTest, ExportFileRestoresThroughImportFile) {
  ASSERT_TRUE(Seed("[HKEY_CURRENT_USER\\Software\\Backup\\Sub]\n\"v\"=hex(7):61,00,00,00,00,00\n"));
  m_.Mkdir(R"(C:\bak)");
  ASSERT_TRUE(ExportFile(HKCU, R"(Software\Backup)", 0, R"(C:\bak\b.reg)"));
  ASSERT_TRUE(DeleteTree(HKCU, R"(Software\Backup)"));
  // The folder is spelled in another case than it was created with, since Windows paths do not
  // depend on case.
  ASSERT_TRUE(ImportFile(R"(C:\BAK\b.reg)"));
  EXPECT_THAT(mustOpen(HKCU, R"(Software\Backup\Sub)").GetStringsValue("v").value_or(std::vector<std::string>{}),
              ElementsAre("a"));
  EXPECT_EQ(ImportFile(R"(C:\bak\missing.reg)").error().code(), Errc::kNotFound);
}

TEST_F(RegistryTest, ImportForms) {
  m_.SetElevated(true);
  // Lays out what the script is to remove: a tree with a key below it and a single value.
  ASSERT_TRUE(Seed("[HKEY_CURRENT_USER\\Software\\Imp\\Gone\\Deep]\n[HKEY_CURRENT_USER\\Software\\Imp]\n\"drop\"=\"x\"\n"));
  std::string script =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Imp\\Gone]\r\n"
      "[HKEY_CURRENT_USER\\Software\\Imp]\r\n"
      "\"drop\"=-\r\n"
      "\"wrapped\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"tail\"=\"ends with \\\\\"\r\n"
      "[HKLM\\Software\\Imp]\r\n"
      "@=dword:1\r\n";
  // The same script as UTF-16LE, UTF-16BE and UTF-8 with a BOM.
  std::string le = "\xff\xfe" + utf16(script);
  std::string be = "\xfe\xff";
  // Skips the BOM and swaps the two bytes of each unit. The limit is the length without the BOM,
  // since the reads are shifted by two.
  for (size_t i = 0; i + 1 < le.size() - 2; i += 2) be += std::string{le[i + 3], le[i + 2]};
  // All three forms are applied to the same keys one after another. From the second on, "Gone" and
  // "drop" no longer exist, so deleting something that is missing must not fail an import, unlike
  // a direct call of DeleteTree.
  for (const std::string& bytes : {le, be, "\xef\xbb\xbf" + script}) {
    ASSERT_TRUE(ImportText(bytes)) << ImportText(bytes).error().text();
    Key k = mustOpen(HKCU, R"(Software\Imp)");
    EXPECT_FALSE(OpenKey(k, "Gone", Read));
    EXPECT_FALSE(k.GetValue("drop"));
    EXPECT_EQ(k.GetBinaryValue("wrapped").value_or(""), "\x01\x02\x03\x04");
    // In the script the text ends in two backslashes and a quote. The pair stands for one
    // backslash, so the quote closes the string and is not part of it.
    EXPECT_EQ(k.GetStringValue("tail").value_or(""), "ends with \\");
    // The script names this key by the short root "HKLM", which is accepted like the long form.
    EXPECT_EQ(mustOpen(HKLM, R"(Software\Imp)").GetIntegerValue("").value_or(0), 1u);
  }

  // REGEDIT4 scripts carry ANSI text in hex(2) and hex(7).
  ASSERT_TRUE(ImportText("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Old]\n\"e\"=hex(2):25,41,25,00\n"
                         "\"m\"=hex(7):61,00,62,00,00\n"));
  Key old = mustOpen(HKCU, R"(Software\Old)");
  // One byte per character: 25 41 25 00 is "%A%" with its terminator. Read as UTF-16, the same
  // four bytes would be two unrelated units.
  EXPECT_EQ(old.GetStringValue("e").value_or(""), "%A%");
  EXPECT_THAT(old.GetStringsValue("m").value_or(std::vector<std::string>{}), ElementsAre("a", "b"));

  // Into the 32-bit view.
  ASSERT_TRUE(ImportText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\V32]\n", Wow64_32Key));
  EXPECT_TRUE(OpenKey(HKLM, R"(Software\WOW6432Node\V32)", Read));
}

TEST_F(RegistryTest, ImportRefusesBadScriptsWhole) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"[HKEY_CURRENT_USER\\Software\\A]\n", "不是注册表脚本"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=word:1\n", "第 3 行"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=hex:1g\n", "第 3 行"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=dword:123456789\n", "第 3 行"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n[HKEY_NOWHERE\\B]\n", "第 3 行"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"value before a key\"\n", "第 2 行"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\A]\n\"open=\"x\n", "第 3 行"},
  };
  for (const auto& c : cases) {
    auto st = ImportText(c.script);
    ASSERT_FALSE(st) << c.script;
    EXPECT_THAT(st.error().text(), HasSubstr(c.error)) << c.script;
    EXPECT_EQ(st.error().code(), Errc::kInvalid) << c.script;
    // In most cases the key line before the bad one is valid in itself, so this shows that nothing
    // is applied until the whole script has been read.
    EXPECT_FALSE(OpenKey(HKCU, R"(Software\A)", Read)) << c.script;
  }
}

TEST(RegistryKeyName, Parse) {
  struct Case {
    const char* in;
    Root root;
    const char* path;
  } ok[] = {
      {R"(HKLM\Software\X)", HKLM, R"(Software\X)"},
      {R"(hkey_local_machine\Software\X\)", HKLM, R"(Software\X)"},
      {"HKCU", HKCU, ""},
      {R"(HKEY_CURRENT_USER\)", HKCU, ""},
      {R"(HKCR\.txt)", HKCR, ".txt"},
      {R"(HKU\S-1-5-18)", HKU, "S-1-5-18"},
      {R"(HKEY_CURRENT_CONFIG\System)", HKCC, "System"},
  };
  // A single backslash at the end is dropped, after a bare root as well as after a path, and the
  // rest keeps its case.
  for (const auto& c : ok) {
    auto r = ParseKeyName(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.root) << c.in;
    EXPECT_EQ(r->second, c.path) << c.in;
  }
  // In turn: no name at all, a root that only begins like a known one, a path without a root, and
  // an empty part between two backslashes.
  for (const char* bad : {"", "HKLMX\\Software", "Software\\X", "HKLM\\a\\\\b"}) {
    auto r = ParseKeyName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "无效的项名。");
  }
}

// ---- Wine's reg as the outside reader ----

class RegistryWineTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    wine_ = testing::Wine::Get();
    // A missing Wine fails the test and does not skip it, so the comparison cannot drop out
    // unnoticed. The fatal failure in SetUp also keeps the test body, which uses the pointer, from
    // running.
    if (!wine_) FAIL() << "wine is not installed (apt-get install -y wine wine64)";
  }
  testing::Wine* wine_ = nullptr;
};

// Every value kind, named in the order Wine lists values, so the two exports compare as text.
constexpr const char* kAllTypes = R"([HKEY_CURRENT_USER\Software\VeltraneWine]
@="默认值"
"bin"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,ff
"dword"=dword:fedcba98
"expand"=hex(2):25,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,46,00,69,00,6c,00,65,00,73,00,25,00,5c,00,87,65,f6,4e,00,00
"multi"=hex(7):6f,00,6e,00,65,00,00,00,8c,4e,00,00,74,00,68,00,72,00,65,00,65,00,00,00,00,00
"none"=hex(0):
"qword"=hex(b):ef,cd,ab,89,67,45,23,01
"sz"="C:\\Program Files\\\"quoted\""
"长名字的值长名字的值"=hex:aa,bb,cc,dd,ee,ff,aa,bb,cc,dd,ee,ff,aa,bb,cc,dd,ee,ff,aa,bb,cc,dd,ee,ff,aa,bb,cc,dd
[HKEY_CURRENT_USER\Software\VeltraneWine\Sub]
"x"=dword:00000001
)";

// Checks the values of kAllTypes after they have gone through Wine and back, so the numbers here
// have to be kept in step with that script.
void expectAllTypes(const Key& k) {
  EXPECT_EQ(k.GetStringValue("").value_or("?"), "默认值");
  std::string bin;
  // The bytes 00 to 3f and then ff, 65 in all, which is long enough to be folded over several
  // lines in the export.
  for (int i = 0; i < 64; ++i) bin += static_cast<char>(i);
  bin += '\xff';
  EXPECT_EQ(k.GetBinaryValue("bin").value_or("?"), bin);
  // The highest bit is set, so a DWORD read as a signed number would come back with its upper half
  // filled.
  EXPECT_EQ(k.GetIntegerValue("dword").value_or(0), 0xfedcba98u);
  ValueType t = NONE;
  EXPECT_EQ(k.GetStringValue("expand", &t).value_or("?"), "%ProgramFiles%\\文件");
  EXPECT_EQ(t, EXPAND_SZ);
  EXPECT_THAT(k.GetStringsValue("multi").value_or(std::vector<std::string>{}), ElementsAre("one", "二", "three"));
  EXPECT_EQ(k.GetValue("none").value_or(Value{}).type, NONE);
  EXPECT_EQ(k.GetIntegerValue("qword").value_or(0), 0x0123456789abcdefull);
  EXPECT_EQ(k.GetStringValue("sz").value_or("?"), "C:\\Program Files\\\"quoted\"");
  EXPECT_EQ(k.GetBinaryValue("长名字的值长名字的值").value_or("?").size(), 28u);
  EXPECT_EQ(mustOpen(k, "Sub").GetIntegerValue("x").value_or(0), 1u);
}

// Takes off one line end at a time while two stand at the end, so that exactly one is left: "x"
// with three line ends becomes "x" with one. Text that ends in a single line end is returned
// unchanged.
std::string trimTrailingBlankLines(std::string utf8) {
  while (utf8.size() >= 4 && utf8.ends_with("\r\n\r\n")) utf8.resize(utf8.size() - 2);
  return utf8;
}

TEST_F(RegistryWineTest, WineReadsOurExportAndWeReadWines) {
  ASSERT_TRUE(Seed(kAllTypes));
  std::string ours;
  ASSERT_TRUE(ExportKey(HKCU, R"(Software\VeltraneWine)", 0, ours));
  std::string oursFile = wine_->dir() + "/ours.reg";
  std::string wineFile = wine_->dir() + "/wine.reg";
  { std::ofstream(oursFile, std::ios::binary) << ours; }

  // The result is ignored, because the key is usually not there; the call only clears what an
  // earlier run may have left in Wine's registry.
  wine_->run({"wine", "reg", "delete", R"(HKCU\Software\VeltraneWine)", "/f"});
  ASSERT_EQ(wine_->run({"wine", "reg", "import", testing::Wine::Z(oursFile)}), 0);
  // "/y" lets reg overwrite an existing file without asking, which would otherwise stall a run
  // with nobody to answer.
  ASSERT_EQ(wine_->run({"wine", "reg", "export", R"(HKCU\Software\VeltraneWine)", testing::Wine::Z(wineFile), "/y"}), 0);
  std::string theirs = readHost(wineFile);
  ASSERT_GE(theirs.size(), 2u);

  // Wine wrote back exactly what we wrote (Wine leaves out the last blank line).
  EXPECT_EQ(theirs.substr(0, 2), "\xff\xfe");
  // Compares the whole text, so the order of values, the folding of hex lines and the escapes all
  // have to agree, not just the data.
  EXPECT_EQ(trimTrailingBlankLines(fromUtf16(theirs.substr(2))), trimTrailingBlankLines(fromUtf16(ours.substr(2))));

  // And our import reads Wine's file back to the same values.
  ASSERT_TRUE(DeleteTree(HKCU, R"(Software\VeltraneWine)"));
  ASSERT_TRUE(ImportText(theirs)) << ImportText(theirs).error().text();
  expectAllTypes(mustOpen(HKCU, R"(Software\VeltraneWine)"));
}

}  // namespace
}  // namespace veltrane::platform::reg

/*
 * Checks how Windows paths and host paths map onto each other, how the in-memory environment block
 * behaves, and how a machine profile is loaded from machine.json or built from the host. The
 * current profile and the process environment are shared by the whole process, so tests that
 * change them use helpers that put the old values back on destruction. A fake machine becomes
 * current when constructed and gives way to the previous one when destroyed; edits made through
 * mutableProfile count once Apply has run. LoadProfile and HostProfile just return a profile,
 * which must be passed to Install before path, file or environment calls see it.
 */
#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Sets process variables for one test and puts the old values back.
class ProcessEnv {
 public:
  // A variable that did not exist before is removed again, not set to "", because a set but empty
  // variable differs from an unset one.
  ~ProcessEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, std::optional<std::string> v) {
    // Only the first Set of a name records the old value. A test that clears TMPDIR and later sets
    // it to /var/tmp/t would otherwise save its own cleared state and lose the user's value.
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      // The value is copied into a string at once, since the pointer from getenv may not survive
      // the setenv or unsetenv that follows.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

 private:
  // Old values by name; nullopt marks a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts the profile that was current back after a test that installs its own.
class KeepProfile {
 public:
  // Takes a copy, because the reference from Current() is good only until the next Install.
  // Current() also loads the machine on first use, so constructing this before the process
  // environment is changed keeps the saved profile free of the test's variables.
  KeepProfile() : saved_(Current()) {}
  // Install also resets the environment block to the saved profile's, which drops variables the
  // test's profile brought in.
  ~KeepProfile() { Install(saved_); }

 private:
  Profile saved_;
};

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller reads it. An existing file is replaced.
void writeText(const std::string& path, const std::string& s) { std::ofstream(path) << s; }

TEST(HostPath, MapsThroughTheLongestMountAtElementBoundaries) {
  testing::FakeMachine m;
  m.AddDrive('D');
  testing::TempDir games;
  m.Mount(R"(D:\Games)", games.path());
  const std::string c = m.Root() + "/c", d = m.Root() + "/d";

  struct Case {
    const char* win;
    // nullopt means the path must have no host path: no mount covers it, or one of its names
    // cannot exist on Windows.
    std::optional<std::string> host;
  } cases[] = {
      {R"(C:\Users\u\x.txt)", c + "/Users/u/x.txt"},
      {"c:/users/u", c + "/users/u"},  // text only: case is fs::Resolve's job
      {R"(C:\)", c},
      {"C:", c},
      {R"(\Windows\System32)", c + "/Windows/System32"},  // rooted, no drive: the system drive
      {R"(C:\a\..\..\..\b)", c + "/b"},                    // never above the mount root
      {R"(\\?\D:\a)", d + "/a"},
      {R"(D:\Games\x)", games.path() + "/x"},
      {R"(d:\GAMES)", games.path()},
      {R"(D:\GamesX\y)", d + "/GamesX/y"},
      {R"(E:\x)", std::nullopt},
      {R"(\\server\share\x)", std::nullopt},
      {R"(\\.\COM1)", std::nullopt},
      {R"(C:\a*b)", std::nullopt},
      {R"(C:\a:b)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(HostPath(k.win), k.host) << k.win;

  // The reverse direction also honours the nested mount: the games folder lies outside d, but
  // appears as D:\Games.
  EXPECT_EQ(WindowsPath(games.path() + "/x/y"), R"(D:\Games\x\y)");
  EXPECT_EQ(WindowsPath(d + "/y"), R"(D:\y)");
  EXPECT_EQ(WindowsPath(c), R"(C:\)");
  // Doubled slashes, "." elements and a trailing slash are cleaned away before the mount is looked
  // up.
  EXPECT_EQ(WindowsPath(c + "//Users/./u/"), R"(C:\Users\u)");
  EXPECT_EQ(WindowsPath(c + "/a\\b"), "C:\\a\uF05Cb");  // "\\" is spelled U+F05C
  EXPECT_EQ(HostPath("C:\\a\uF05Cb"), c + "/a\\b");
  EXPECT_EQ(WindowsPath("/nowhere/at/all"), std::nullopt);
}

TEST(HostPath, RelativePathsFollowTheWorkingFolder) {
  testing::FakeMachine m;
  m.AddDrive('D');
  m.Mkdir(R"(C:\Users\u\docs)");
  std::string here(4096, '\0');
  ASSERT_NE(::getcwd(here.data(), here.size()), nullptr);
  // getcwd writes a NUL-terminated path into the 4096-byte buffer; the unused tail is cut so that
  // the string compares and prints as the path alone.
  here.resize(std::strlen(here.c_str()));
  // The working folder belongs to the whole process, so the three results are stored and checked
  // after the old folder is back. A failed check then cannot leave later tests running inside the
  // fake drive.
  ASSERT_EQ(::chdir((m.Root() + "/c/Users/u").c_str()), 0);
  auto rel = HostPath(R"(docs\a.txt)");
  auto sameDrive = HostPath("C:docs");
  auto otherDrive = HostPath("D:x");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(rel, m.Root() + "/c/Users/u/docs/a.txt");
  EXPECT_EQ(sameDrive, m.Root() + "/c/Users/u/docs");
  EXPECT_EQ(otherDrive, m.Root() + "/d/x");  // no working folder on D:: its root
}

TEST(Env, CaseInsensitiveInMemoryBlock) {
  testing::FakeMachine m;
  EXPECT_EQ(Getenv("userprofile"), R"(C:\Users\u)");
  EXPECT_EQ(LookupEnv("NOPE_NOT_SET"), std::nullopt);
  EXPECT_EQ(Getenv("NOPE_NOT_SET"), "");

  Setenv("Veltrane_Probe", "1");
  Setenv("VELTRANE_PROBE", "2");  // the same variable: one entry, the first spelling kept
  EXPECT_EQ(Getenv("veltrane_probe"), "2");
  EXPECT_EQ(std::getenv("VELTRANE_PROBE"), nullptr);  // the real environment is never touched
  int n = 0;
  for (const auto& [k, v] : Environ()) {
    // The compare is exact, so a count of 1 shows that the first spelling survived the second
    // Setenv, which replaced just the value.
    if (k == "Veltrane_Probe") n++;
  }
  EXPECT_EQ(n, 1);

  Setenv("EMPTY", "");
  // Set but empty is told apart from unset here; Getenv answers "" in both cases.
  EXPECT_EQ(LookupEnv("empty"), "");
  Unsetenv("veltrane_PROBE");
  EXPECT_EQ(LookupEnv("VELTRANE_PROBE"), std::nullopt);

  m.Apply();  // installing resets the block to the profile's
  EXPECT_EQ(LookupEnv("EMPTY"), std::nullopt);
}

TEST(Env, ExpandEnvironmentStringsAsWindows) {
  testing::FakeMachine m;
  m.SetEnv("A", "x%B%y");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(%USERPROFILE%\Desktop)", R"(C:\Users\u\Desktop)"},
      {R"(%localappdata%\Temp;%TEMP%)", R"(C:\Users\u\AppData\Local\Temp;C:\Users\u\AppData\Local\Temp)"},
      {"%NOPE%", "%NOPE%"},
      {"%NOPE%USERNAME%", "%NOPE%USERNAME%"},  // an unknown name is kept whole; scanning goes on after it
      {"100%", "100%"},
      {"50% of %USERNAME%", "50% of %USERNAME%"},  // "% of " is looked up as a name and kept
      {"%%", "%%"},
      {"%%USERNAME%", "%%USERNAME%"},
      {"%A%", "x%B%y"},  // values are not expanded again
      {"", ""},
  };
  // Each "%" pairs with the next one and the text between is looked up. In "%%USERNAME%" the first
  // two form an empty name and are kept together, so USERNAME is left with just a closing "%" and
  // stays as it is.
  for (const auto& k : cases) EXPECT_EQ(ExpandEnvironmentStrings(k.in), k.out) << k.in;
}

TEST(Profile, LoadsMachineJsonWithDefaultsAndTheProcessEnvironment) {
  // Declared before penv, so it is destroyed after it: the process variables are put back first,
  // then the old profile.
  KeepProfile keep;
  ProcessEnv penv;
  penv.Set("VELTRANE_HOME_PROBE", "/from/process");
  // USERPROFILE is set both here and in the file's env, to show which of the two wins.
  penv.Set("USERPROFILE", "/process/profile");
  testing::TempDir dir;
  ::mkdir(dir.Join("c").c_str(), 0755);
  writeText(dir.Join("machine.json"), R"({
    "mounts": {"c:": "c", "D:\\Games\\": "/abs/games"},
    "env": {"USERPROFILE": "C:\\Users\\u"},
    "userName": "u", "elevated": true, "stateDir": "st"
  })");
  auto p = LoadProfile(dir.path());
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->mounts.size(), 2u);
  // Looked up by prefix, so the test does not depend on the order in which the mounts are loaded.
  std::map<std::string, std::string> mounts;
  for (const auto& mt : p->mounts) mounts[mt.prefix] = mt.host;
  EXPECT_EQ(mounts[R"(C:\)"], dir.Join("c"));
  EXPECT_EQ(mounts[R"(D:\Games)"], "/abs/games");
  // D:\Games is not a drive root, so it brings no drive D with it.
  ASSERT_EQ(p->drives.size(), 1u);  // one per drive-root mount
  EXPECT_EQ(p->drives[0].letter, 'C');
  // The file names no volume GUID, so one is made up; just its form can be checked here.
  EXPECT_THAT(p->drives[0].volumeGuid, MatchesRegex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})"));
  EXPECT_EQ(p->stateDir, dir.Join("st"));
  EXPECT_TRUE(p->elevated);
  EXPECT_FALSE(p->hostProfile);
  EXPECT_EQ(p->searchPath.front(), R"(C:\Windows\System32)");

  // Getenv reads the installed block, so the loaded profile has to become current before the
  // overlay of process and file variables can be seen.
  Install(*p);
  EXPECT_EQ(Getenv("veltrane_home_probe"), "/from/process");  // what the user set reaches the program
  EXPECT_EQ(Getenv("USERPROFILE"), R"(C:\Users\u)");           // the file wins for its own names
}

// Each bad file must give an error that names the full path of machine.json and the faulty entry,
// since this text is what start-up reports before it stops.
TEST(Profile, LoadErrorsNameTheFileAndTheCause) {
  testing::TempDir dir;
  struct Case {
    const char* body;  // nullptr: no file at all
    const char* text;
    Errc code;
  } cases[] = {
      {nullptr, "读取机器配置", Errc::kNotFound},
      {"{\"mounts\": ", "不是有效的 JSON", Errc::kInvalid},
      {"[]", "顶层应为对象", Errc::kInvalid},
      {"{}", "mounts", Errc::kInvalid},
      {R"({"mounts": {"relative": "c"}})", "“relative”不是 Windows 绝对路径", Errc::kInvalid},
      {R"({"mounts": {"C:\\": 5}})", "主机文件夹", Errc::kInvalid},
      {R"({"mounts": {"C:\\": {"host": "c", "members": "m"}}})", "“C:\\”的主机文件夹", Errc::kInvalid},
      {R"({"mounts": {"C:\\": {"host": "c", "ofItsDrive": 1}}})", "“C:\\”的主机文件夹", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "drives": [{"letter": "CD"}]})", "盘符", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "env": {"A": 1}})", "“A”的值应为字符串", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "userName": 7})", "“userName”应为字符串", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "drives": [{"letter": "C", "totalBytes": -1}]})", "“totalBytes”应为非负整数", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "memory": {"avail": "lots"}})", "“avail”应为非负整数", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "memory": 5})", "“memory”应为对象", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "services": {"BFE": "running"}})", "“services”应为数组", Errc::kInvalid},
      {R"({"mounts": {"C:\\": "c"}, "services": ["BFE"]})", "“services”的每一项", Errc::kInvalid},
  };
  for (const auto& k : cases) {
    ::unlink(dir.Join("machine.json").c_str());
    // The file of the previous round has just been deleted, so a null body really means a missing
    // file.
    if (k.body) writeText(dir.Join("machine.json"), k.body);
    auto p = LoadProfile(dir.path());
    ASSERT_FALSE(p) << (k.body ? k.body : "(none)");
    EXPECT_THAT(p.error().text(), HasSubstr(k.text)) << p.error().text();
    EXPECT_THAT(p.error().text(), HasSubstr(dir.Join("machine.json")));
    // A missing file is kNotFound and bad content is kInvalid, so a caller can tell the two apart
    // without reading the text.
    EXPECT_EQ(p.error().code(), k.code) << p.error().text();
  }
}

TEST(Profile, FakeMachineWritesWhatLoadProfileReadsBack) {
  testing::FakeMachine m;
  m.AddDrive('D', "removable");
  m.SetElevated(true);
  // Gives the bin mount two further host folders, so that members and ofItsDrive are part of the
  // round trip.
  m.SpanBin('D', {m.Root() + "/far/bin", m.Root() + "/farther/bin"});
  auto p = LoadProfile(m.Dir());
  ASSERT_TRUE(p) << p.error().text();
  const Profile& want = m.profile();
  ASSERT_EQ(p->mounts.size(), want.mounts.size());
  // Compared index by index: the order of the mounts must survive writing and reading, not just
  // their content.
  for (size_t i = 0; i < want.mounts.size(); i++) {
    EXPECT_EQ(p->mounts[i].prefix, want.mounts[i].prefix);
    EXPECT_EQ(p->mounts[i].host, want.mounts[i].host);
    EXPECT_EQ(p->mounts[i].ofItsDrive, want.mounts[i].ofItsDrive) << want.mounts[i].prefix;
    EXPECT_EQ(p->mounts[i].members, want.mounts[i].members) << want.mounts[i].prefix;
  }
  EXPECT_TRUE(p->mounts.back().ofItsDrive);
  ASSERT_EQ(p->drives.size(), 2u);
  EXPECT_EQ(p->drives[1].letter, 'D');
  EXPECT_EQ(p->drives[1].type, "removable");
  EXPECT_EQ(p->drives[1].volumeGuid, want.drives[1].volumeGuid);
  EXPECT_EQ(p->drives[1].serial, want.drives[1].serial);
  EXPECT_EQ(p->userSid, want.userSid);
  EXPECT_EQ(p->exePath, want.exePath);
  EXPECT_EQ(p->stateDir, want.stateDir);
  EXPECT_TRUE(p->elevated);
  // The loaded block also holds the process environment, so it may be larger than the fake
  // machine's. The check is therefore that each wanted pair is present with its exact spelling,
  // not that the blocks are equal.
  for (const auto& [k, v] : want.env) {
    bool found = false;
    for (const auto& [k2, v2] : p->env) found = found || (k2 == k && v2 == v);
    EXPECT_TRUE(found) << k;
  }
}

TEST(Profile, FakeMachineRestoresThePreviousProfile) {
  // The machine before the test may have no mounts, as when its configuration failed to load, so
  // the first mount is read only if there is one. The host is copied because the reference ends
  // with the next Install.
  std::string before = Current().mounts.empty() ? "" : Current().mounts[0].host;
  {
    testing::FakeMachine outer;
    {
      testing::FakeMachine inner;
      EXPECT_EQ(Current().mounts[0].host, inner.Root() + "/c");
    }
    // Destroying the inner machine brings back the outer one, not the profile from before the
    // test, so fake machines nest like a stack.
    EXPECT_EQ(Current().mounts[0].host, outer.Root() + "/c");
    EXPECT_EQ(Getenv("USERNAME"), "u");
  }
  EXPECT_EQ(Current().mounts.empty() ? "" : Current().mounts[0].host, before);
}

TEST(HostProfile, ProfileFoldersComeFromTheHostUser) {
  ProcessEnv penv;
  // A variable already set wins over the value derived from HOME, so those the test runner may
  // have set are cleared before the defaults are checked.
  for (const char* k : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "TMPDIR", "XDG_CONFIG_HOME",
                        "XDG_STATE_HOME", "PUBLIC", "SystemRoot"}) {
    penv.Set(k, std::nullopt);
  }
  penv.Set("HOME", "/home/tester");
  penv.Set("XDG_DATA_HOME", "/data/xdg");
  penv.Set("VELTRANE_HOME_PROBE", "/srv/h");
  penv.Set("VELTRANE_LIST_PROBE", "/a:/b");

  Profile p = HostProfile();
  std::map<std::string, std::string> env(p.env.begin(), p.env.end());
  EXPECT_TRUE(p.hostProfile);
  EXPECT_FALSE(p.elevated);
  EXPECT_EQ(env["USERPROFILE"], R"(C:\home\tester)");
  EXPECT_EQ(env["APPDATA"], R"(C:\home\tester\.config)");
  EXPECT_EQ(env["LOCALAPPDATA"], R"(C:\data\xdg)");
  EXPECT_EQ(env["TEMP"], R"(C:\home\tester\.cache\tmp)");  // never the shared /tmp
  EXPECT_EQ(env["TMP"], env["TEMP"]);
  // Windows programs join these two to get the home folder, so together they must spell
  // USERPROFILE.
  EXPECT_EQ(env["HOMEDRIVE"] + env["HOMEPATH"], R"(C:\home\tester)");
  EXPECT_EQ(env["PATH"], R"(C:\Windows\system32;C:\Windows)");
  EXPECT_EQ(env["SystemRoot"], R"(C:\Windows)");
  EXPECT_EQ(env["ProgramFiles(x86)"], R"(C:\Program Files (x86))");
  EXPECT_EQ(env["VELTRANE_HOME_PROBE"], R"(C:\srv\h)");  // a host path is seen on C:
  EXPECT_EQ(env["VELTRANE_LIST_PROBE"], "/a:/b");        // a list is not one path
  EXPECT_EQ(p.stateDir, "/home/tester/.local/state/veltrane");
  EXPECT_EQ(p.searchPath, (std::vector<std::string>{R"(C:\Windows\System32)", R"(C:\Windows)",
                                                     R"(C:\Windows\System32\WindowsPowerShell\v1.0)"}));
  EXPECT_THAT(p.exePath, StartsWith(R"(C:\)"));
  EXPECT_THAT(p.exePath, ::testing::EndsWith("platform_test"));
  // The last part of the SID is the host user id plus 1000, so user 1000 gets 2000. The three
  // numbers before it are checked for form only.
  EXPECT_THAT(p.userSid, MatchesRegex(fmt::format(R"(S-1-5-21-[0-9]+-[0-9]+-[0-9]+-{})", ::getuid() + 1000)));
  ASSERT_EQ(p.drives.size(), 1u);
  EXPECT_EQ(p.drives[0].letter, 'C');

  // GUID, serial and SID must come out the same on each call. Values made at random would make the
  // same host look like a new machine at every start.
  Profile again = HostProfile();  // stable per host
  EXPECT_EQ(again.drives[0].volumeGuid, p.drives[0].volumeGuid);
  EXPECT_EQ(again.drives[0].serial, p.drives[0].serial);
  EXPECT_EQ(again.userSid, p.userSid);

  // TMPDIR now names a folder that is not the shared one itself, so it replaces ~/.cache/tmp, and
  // XDG_STATE_HOME replaces ~/.local/state. HostProfile has to be called again because a profile
  // already built does not follow the environment.
  penv.Set("TMPDIR", "/var/tmp/t");
  penv.Set("XDG_STATE_HOME", "/state");
  penv.Set("APPDATA", "/srv/roaming");  // a Windows name already set wins, seen on C:
  p = HostProfile();
  env = std::map<std::string, std::string>(p.env.begin(), p.env.end());
  EXPECT_EQ(env["TEMP"], R"(C:\var\tmp\t)");
  EXPECT_EQ(env["APPDATA"], R"(C:\srv\roaming)");
  EXPECT_EQ(p.stateDir, "/state/veltrane");
}

TEST(HostProfile, UsersBinOnCLivesInTheStateFolderAndTakesHomeFilesByRename) {
  testing::TempDir home("veltrane-home");
  ProcessEnv penv;
  for (const char* k : {"XDG_STATE_HOME", "TMPDIR", "TEMP", "TMP"}) penv.Set(k, std::nullopt);
  // HOME must be set before HostProfile() reads it, or the bin would land in the real user's state
  // folder.
  penv.Set("HOME", home.path());
  Profile saved = Current();
  Install(HostProfile());
  std::string doc = WindowsPath(home.path() + "/doc.txt").value_or("");
  ASSERT_TRUE(fs::WriteFile(doc, "x"));

  ASSERT_EQ(shell::RecycleFiles({doc}, 0).code, 0);
  std::string hostBin = home.path() + "/.local/state/veltrane/RecycleBin";
  std::vector<std::string> names;
  for (const auto& e : fs::List(shell::RecycleBinFolder('C')).value_or(std::vector<fs::Info>{})) names.push_back(e.name);
  // One recycled file leaves two entries in the bin, a record and the content. names[1] is the
  // content, as the rename below shows by bringing the "x" back.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(hostBin + "/" + names[1]));
  // Access for the owner alone (0700), so other users of the host cannot read what was deleted.
  EXPECT_EQ(std::filesystem::status(hostBin).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/doc.txt"));
  // And back, as a restore moves it.
  EXPECT_TRUE(fs::Rename(shell::RecycleBinFolder('C') + "\\" + names[1], doc));
  EXPECT_EQ(fs::ReadFile(doc).value_or(""), "x");
  Install(saved);
}

// A rename cannot cross host file systems, so a single bin folder could not take files from
// another one without copying. Hence the bin gets one member on each further file system where the
// user has a folder of their own.
TEST(HostProfile, UsersBinHasAMemberOnEachOtherFileSystemHoldingTheUsersFiles) {
  auto second = testing::SecondFileSystem();
  if (!second) GTEST_SKIP() << "only one host file system here";
  // The "far" folder lies on the second file system. Its "shared" subfolder gets mode 01777
  // through chmod, because the umask would cut the mode given to mkdir.
  testing::TempDir home("veltrane-home"), far("veltrane-far", *second);
  ::mkdir(far.Join("mine").c_str(), 0700);
  ::mkdir(far.Join("shared").c_str(), 0700);
  ::chmod(far.Join("shared").c_str(), 01777);
  ProcessEnv penv;
  for (const char* k : {"XDG_STATE_HOME", "TEMP", "TMP", "LOCALAPPDATA"}) penv.Set(k, std::nullopt);
  penv.Set("HOME", home.path());
  struct Case {
    // An empty string stands for a variable that is not set.
    std::string dataHome, tmpDir;
    std::vector<std::string> members;
  } cases[] = {
      {"", "", {}},  // all on the home's file system: the state folder's bin alone
      {far.Join("data"), "", {far.Join("data") + "/veltrane/RecycleBin"}},
      {"", far.Join("mine/tmp"), {far.Join("mine") + "/.veltrane-RecycleBin"}},  // beside TEMP, never in it
      {"", far.Join("shared/tmp"), {}},  // TEMP is in a shared folder: no place of the user's there
      {far.Join("data"), far.Join("mine/tmp"), {far.Join("data") + "/veltrane/RecycleBin"}},  // one per file system
  };
  for (const auto& c : cases) {
    penv.Set("XDG_DATA_HOME", c.dataHome.empty() ? std::nullopt : std::optional<std::string>(c.dataHome));
    penv.Set("TMPDIR", c.tmpDir.empty() ? std::nullopt : std::optional<std::string>(c.tmpDir));
    Profile p = HostProfile();
    // The host profile lists the bin mount last.
    const Mount& bin = p.mounts.back();
    EXPECT_EQ(bin.host, home.path() + "/.local/state/veltrane/RecycleBin");
    EXPECT_TRUE(bin.ofItsDrive);
    // When data and mine/tmp both lie on the far file system, one member serves both, and the one
    // in the data folder is taken.
    EXPECT_EQ(bin.members, c.members) << c.dataHome << " " << c.tmpDir;
  }
  // The bin paths are merely named in the profile. Making the folders is left to later use, since
  // building a profile must change nothing on the host.
  EXPECT_EQ(std::filesystem::exists(far.Join("data")), false);  // reading the host changed nothing
}

TEST(HostProfile, PseudoFileSystemsAreHidden) {
  KeepProfile keep;
  Install(HostProfile());
  EXPECT_EQ(HostPath(R"(C:\tmp)"), "/tmp");
  EXPECT_EQ(HostPath(R"(C:\tmp\x)"), "/tmp/x");
  // The hidden places must stay hidden in other letter cases, below the folder itself, and for a
  // rooted path without a drive, which means C:.
  for (const char* p : {R"(C:\proc)", R"(c:\PROC\self\exe)", R"(C:\sys)", R"(C:\dev\null)", R"(\run)"}) {
    EXPECT_EQ(HostPath(p), std::nullopt) << p;
  }
  // Hidden in the reverse direction too, so a host path found by other means gets no Windows name
  // that HostPath would refuse.
  EXPECT_EQ(WindowsPath("/proc/self/exe"), std::nullopt);
  EXPECT_EQ(WindowsPath("/tmp/x"), R"(C:\tmp\x)");
  EXPECT_EQ(WindowsPath("/"), R"(C:\)");
}

TEST(HostProfile, HostsFileCrashDumpsAndTheRestartFlagAreTheHostsOwn) {
  KeepProfile keep;
  Install(HostProfile());
  // The mount's longer prefix beats C:\, which would give /Windows/System32/drivers/etc/hosts.
  EXPECT_EQ(HostPath(R"(C:\Windows\System32\drivers\etc\hosts)"), "/etc/hosts");
  EXPECT_EQ(HostPath(R"(c:\windows\system32\DRIVERS\etc\hosts)"), "/etc/hosts");
  EXPECT_EQ(HostPath(R"(C:\Windows\Minidump\a.dmp)"), "/var/crash/a.dmp");
  EXPECT_EQ(Current().rebootFlag, "/run/reboot-required");
  // The host's own paths keep their C: names.
  EXPECT_EQ(WindowsPath("/etc/hosts"), R"(C:\etc\hosts)");
  // The root mount and the Minidump mount both hold this file. The reverse answers with the root's
  // name, where a plain longest match on the host side would give C:\Windows\Minidump\a.dmp.
  EXPECT_EQ(WindowsPath("/var/crash/a.dmp"), R"(C:\var\crash\a.dmp)");
  for (const auto& m : Current().mounts) {
    if (m.host == "/etc/hosts" || m.host == "/var/crash") EXPECT_TRUE(m.readOnly) << m.prefix;
  }
  std::ifstream in("/etc/hosts");
  ASSERT_TRUE(in) << "this host has no /etc/hosts";
  // Read straight from the host, to compare with what fs returns through the mount.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fs::ReadFile(R"(C:\Windows\System32\drivers\etc\hosts)").value_or("<unread>"), want);
}

TEST(Profile, AFakeMachineHasNoneOfTheHostsPlacesUnlessItSaysSo) {
  testing::FakeMachine m;
  EXPECT_EQ(Current().rebootFlag, "");
  // Without a mount of its own, the hosts path is just a place on the fake C: drive, so a test
  // does not reach the real /etc/hosts through it.
  EXPECT_EQ(HostPath(R"(C:\Windows\System32\drivers\etc\hosts)"), m.Root() + "/c/Windows/System32/drivers/etc/hosts");

  testing::TempDir host("veltrane-ro");
  writeText(host.path() + "/hosts", "1.2.3.4 a\n");
  // The prefix names a single file, not a folder. The last three values are ofItsDrive, members
  // and readOnly.
  m.mutableProfile().mounts.push_back({R"(C:\Windows\System32\drivers\etc\hosts)", host.path() + "/hosts", false, {}, true});
  m.mutableProfile().rebootFlag = host.path() + "/reboot-required";
  // Apply both writes machine.json, which LoadProfile reads next, and installs the profile, which
  // fs::ReadFile uses at the end.
  m.Apply();
  auto p = LoadProfile(m.Dir());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->mounts.back().readOnly);
  EXPECT_EQ(p->mounts.back().host, host.path() + "/hosts");
  EXPECT_EQ(p->rebootFlag, host.path() + "/reboot-required");
  EXPECT_EQ(fs::ReadFile(R"(C:\Windows\System32\drivers\etc\hosts)").value_or(""), "1.2.3.4 a\n");
}

TEST(Profile, AReadOnlyMountRefusesEveryChange) {
  testing::FakeMachine m;
  testing::TempDir host("veltrane-ro");
  ASSERT_EQ(::mkdir((host.path() + "/d").c_str(), 0755), 0);
  writeText(host.path() + "/d/a.dmp", "dump");
  writeText(host.path() + "/hosts", "h");
  m.mutableProfile().mounts.push_back({R"(C:\Windows\Minidump)", host.path() + "/d", false, {}, true});
  // Here the prefix is the file itself, so the refusal must cover the mount point and not just
  // what lies below it.
  m.mutableProfile().mounts.push_back({R"(C:\etc\hosts)", host.path() + "/hosts", false, {}, true});
  m.Apply();
  const std::string dump = R"(C:\Windows\Minidump\a.dmp)";
  EXPECT_EQ(fs::ReadFile(dump).value_or(""), "dump");
  auto names = fs::List(R"(C:\Windows\Minidump)");
  ASSERT_TRUE(names) << names.error().text();
  ASSERT_EQ(names->size(), 1u);
  // An existing, writable source for the rename and copy below, so that their refusal comes from
  // the read-only target and not from a missing file.
  m.Write(R"(C:\x.txt)", "x");

  // A failed ASSERT inside the lambda leaves just the lambda, so the remaining operations are
  // still tried.
  auto denied = [](const Status& st, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(st.error().Is(Errc::kAccessDenied)) << what << ": " << st.error().text();
  };
  denied(fs::WriteFile(dump, "y"), "write");
  denied(fs::AppendFile(dump, "y"), "append");
  denied(fs::WriteFileAtomic(dump, "y"), "atomic write");
  denied(fs::WriteFile(R"(C:\Windows\Minidump\new.dmp)", "y"), "new file");
  denied(fs::WriteFile(R"(C:\etc\hosts)", "y"), "file mount");
  denied(fs::MkdirAll(R"(C:\Windows\Minidump\sub)"), "mkdir");
  denied(fs::Remove(dump), "remove");
  denied(fs::RemoveAll(dump), "remove all");
  // Both ends lie in the same read-only mount, so the refusal cannot rest on the move crossing
  // mounts.
  denied(fs::Rename(dump, R"(C:\Windows\Minidump\b.dmp)"), "rename inside");
  denied(fs::Rename(R"(C:\x.txt)", R"(C:\Windows\Minidump\x.txt)"), "rename in");
  denied(fs::CopyFile(R"(C:\x.txt)", R"(C:\Windows\Minidump\x.txt)"), "copy in");
  // Looks at the host files directly, not through fs: a call that changed something and still
  // reported a refusal would show up here.
  std::ifstream in(host.path() + "/d/a.dmp");
  std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "dump");
  EXPECT_FALSE(std::filesystem::exists(host.path() + "/d/new.dmp"));
  EXPECT_FALSE(std::filesystem::exists(host.path() + "/d/sub"));
  std::ifstream h(host.path() + "/hosts");
  std::string hl((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
  EXPECT_EQ(hl, "h");
}

TEST(Profile, TheRestartFlagShowsAsWindowsUpdatesRebootRequiredKey) {
  testing::FakeMachine m;
  testing::TempDir host("veltrane-flag");
  m.mutableProfile().rebootFlag = host.path() + "/reboot-required";
  m.Apply();
  constexpr const char* kKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\WindowsUpdate\Auto Update\RebootRequired)";
  constexpr auto access = reg::QueryValue | reg::Wow64_64Key;
  // Naming a flag file is not enough; the key is absent as long as the file does not exist.
  EXPECT_FALSE(reg::OpenKey(reg::HKLM, kKey, access));
  // The flag appears while the program runs.
  writeText(host.path() + "/reboot-required", "*** System restart required ***\n");
  // No reload comes in between, so the key follows the file while the program runs.
  EXPECT_TRUE(reg::OpenKey(reg::HKLM, kKey, access));
  testing::ReloadRegistry();
  EXPECT_TRUE(reg::OpenKey(reg::HKLM, kKey, access));
  // Shown, never saved into the machine's own hive.
  m.SetElevated(true);
  // Creating a key makes the machine's hive change while the flag key is on show. If that key were
  // saved along with it, it would still open after the flag file is gone and the registry is
  // reloaded.
  ASSERT_TRUE(reg::CreateKey(reg::HKLM, R"(SOFTWARE\Veltrane)", reg::AllAccess | reg::Wow64_64Key));
  std::filesystem::remove(host.path() + "/reboot-required");
  testing::ReloadRegistry();
  EXPECT_FALSE(reg::OpenKey(reg::HKLM, kKey, access));
}

TEST(Profile, DriveOf) {
  testing::FakeMachine m;
  // Added as 'e' and found as 'E', while the default drive is found as 'c': the letter's case does
  // not matter on either side.
  m.AddDrive('e', "removable");
  ASSERT_TRUE(DriveOf('c'));
  EXPECT_EQ(DriveOf('E')->type, "removable");
  EXPECT_EQ(DriveOf('Z'), std::nullopt);
}

}  // namespace
}  // namespace veltrane::platform

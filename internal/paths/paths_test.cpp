/*
 * Checks on a fake machine which data directory results from the environment, the executable's
 * path and the flag file. A table covers the override, the edition and the install rules; a second
 * test covers the fallback to the temporary folder and the path joining.
 */
#include "internal/paths/paths.h"

#include <gtest/gtest.h>

#include "testing/fake_machine.h"

namespace veltrane::paths {
namespace {

// One row of the table; a null home or edition means that the variable is unset, which differs
// from the blank home of the last row.
struct HomeCase {
  const char* name;
  const char* home;      // VELTRANE_HOME, nullptr = unset
  const char* edition;   // VELTRANE_EDITION
  const char* exe;
  bool installedFlag;
  const char* want;
};

TEST(Paths, HomeTable) {
  const HomeCase cases[] = {
      {"home trimmed and kept as given", "  /x  ", nullptr, R"(C:\Apps\v.exe)", false, "/x"},
      {"not installed", nullptr, nullptr, R"(C:\Apps\v.exe)", false, R"(C:\Users\u\AppData\Local\Veltrane-dev)"},
      {"installed flag", nullptr, nullptr, R"(C:\Apps\v.exe)", true, R"(C:\Users\u\AppData\Local\Veltrane)"},
      {"under Program Files", nullptr, nullptr, R"(C:\program files\Veltrane\v.exe)", false,
       R"(C:\Users\u\AppData\Local\Veltrane)"},
      {"under Program Files (x86)", nullptr, nullptr, R"(C:\Program Files (x86)\V\v.exe)", false,
       R"(C:\Users\u\AppData\Local\Veltrane)"},
      {"a sibling of Program Files is not under it", nullptr, nullptr, R"(C:\Program Files2\v.exe)", false,
       R"(C:\Users\u\AppData\Local\Veltrane-dev)"},
      {"dev edition in any case", nullptr, "DeV", R"(C:\Program Files\V\v.exe)", true,
       R"(C:\Users\u\AppData\Local\Veltrane-dev)"},
      {"blank home falls through", "   ", "release", R"(C:\Program Files\V\v.exe)", false,
       R"(C:\Users\u\AppData\Local\Veltrane)"},
  };
  for (const auto& c : cases) {
    testing::FakeMachine m;
    // The trailing backslash is deliberate: IsDev must strip it before it compares. The other
    // folder is set without one, so both forms are covered.
    m.SetEnv("ProgramFiles", R"(C:\Program Files\)");
    m.SetEnv("ProgramFiles(x86)", R"(C:\Program Files (x86))");
    m.SetEnv("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
    if (c.home) m.SetEnv("VELTRANE_HOME", c.home); else m.UnsetEnv("VELTRANE_HOME");
    if (c.edition) m.SetEnv("VELTRANE_EDITION", c.edition); else m.UnsetEnv("VELTRANE_EDITION");
    m.SetExePath(c.exe);
    m.Write(c.exe, "");
    // Cuts the path at its last backslash to put the flag beside the executable: "C:\Apps\v.exe"
    // gives "C:\Apps\installed.flag".
    if (c.installedFlag) m.Write(std::string(c.exe).substr(0, std::string(c.exe).rfind('\\')) + "\\installed.flag");
    EXPECT_EQ(Home(), c.want) << c.name;
  }
}

TEST(Paths, HomeWithoutLocalAppDataUsesTempAndJoinCleans) {
  testing::FakeMachine m;
  m.UnsetEnv("VELTRANE_HOME");
  m.UnsetEnv("VELTRANE_EDITION");
  m.UnsetEnv("LOCALAPPDATA");
  // TMP is the first variable that TempDir tries, so it becomes the base once LOCALAPPDATA is
  // gone.
  m.SetEnv("TMP", R"(C:\T)");
  m.SetExePath(R"(C:\Apps\v.exe)");
  EXPECT_EQ(Home(), R"(C:\T\Veltrane-dev)");
  // The ".." cancels "a", so the file lands directly in the data directory.
  EXPECT_EQ(Join("a", "..", "b.json"), R"(C:\T\Veltrane-dev\b.json)");
  EXPECT_EQ(Join("av", "hashes.tsv"), R"(C:\T\Veltrane-dev\av\hashes.tsv)");
  m.SetExePath("");
  EXPECT_TRUE(IsDev());  // no own path: counts as not installed
}

}  // namespace
}  // namespace veltrane::paths

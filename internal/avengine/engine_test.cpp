/*
 * Checks which folder DataDir picks and that it creates it, on a fake machine whose environment
 * and files each test sets up anew.
 */
#include "internal/avengine/engine.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {
namespace {

TEST(DataDir, FromTheVariableCreatedOnEveryCall) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  m.SetEnv("VELTRANE_AV_DIR", R"(C:\x\y\engine)");
  EXPECT_EQ(DataDir(), R"(C:\x\y\engine)");
  EXPECT_TRUE(platform::fs::IsDir(R"(C:\x\y\engine)"));
  // Removing the parent takes the folder with it, so the second call has to create the whole chain
  // again, not only the last level.
  ASSERT_TRUE(platform::fs::RemoveAll(R"(C:\x)"));
  EXPECT_FALSE(platform::fs::Exists(R"(C:\x)"));
  EXPECT_EQ(DataDir(), R"(C:\x\y\engine)");
  EXPECT_TRUE(platform::fs::IsDir(R"(C:\x\y\engine)"));
}

TEST(DataDir, EmptyOrUnsetUsesAvUnderTheDataDirectory) {
  for (bool set : {false, true}) {
    testing::FakeMachine m;
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    if (set) m.SetEnv("VELTRANE_AV_DIR", ""); else m.UnsetEnv("VELTRANE_AV_DIR");
    EXPECT_EQ(DataDir(), R"(C:\h\av)");
    EXPECT_TRUE(platform::fs::IsDir(R"(C:\h\av)"));
  }
}

TEST(DataDir, AFileInTheWayIsIgnored) {
  testing::FakeMachine m;
  // A plain file sits where a parent folder would have to be; the path must come back all the
  // same.
  m.Write(R"(C:\f)", "x");
  m.SetEnv("VELTRANE_AV_DIR", R"(C:\f\av)");
  EXPECT_EQ(DataDir(), R"(C:\f\av)");
}

}  // namespace
}  // namespace veltrane::av::engine

/*
 * Checks, on a fake machine, that Init records the engine directory named by the environment
 * variable, that it exists afterwards, and that ResetForTest empties the record.
 */
#include "internal/av/start.h"

#include <gtest/gtest.h>

#include "internal/avengine/engine.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av {
namespace {

TEST(Init, RecordsTheLoadedDirAndResets) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_AV_DIR", R"(C:\eng)");
  ResetForTest();
  EXPECT_EQ(engine::LoadedDir(), "");
  Init();
  EXPECT_EQ(engine::LoadedDir(), R"(C:\eng)");
  EXPECT_TRUE(platform::fs::IsDir(R"(C:\eng)"));
  ResetForTest();
  EXPECT_EQ(engine::LoadedDir(), "");
}

}  // namespace
}  // namespace veltrane::av

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs_bounded.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

TEST(ReadBounded, ReadsRegularFilesUpToTheirCapAndNothingElse) {
  testing::FakeMachine m;
  m.Write(R"(C:\s\small.png)", "0123456789");
  m.Mkdir(R"(C:\s\dir.png)");
  std::string s = m.Host(R"(C:\s)");
  std::filesystem::resize_file(m.Host(R"(C:\s\small.png)"), 10);
  m.Write(R"(C:\s\big.png)", "x");
  std::filesystem::resize_file(s + "/big.png", 600ull << 20);  // sparse
  ASSERT_EQ(::mkfifo((s + "/fifo.png").c_str(), 0644), 0);    // no writer: a plain open would wait
  ASSERT_EQ(::symlink("/dev/zero", (s + "/zero.png").c_str()), 0);
  ASSERT_EQ(::symlink((s + "/small.png").c_str(), (s + "/link.png").c_str()), 0);
  ASSERT_EQ(::symlink((s + "/fifo.png").c_str(), (s + "/fifolink.png").c_str()), 0);

  EXPECT_EQ(ReadBounded(R"(C:\s\small.png)", 10).value_or("?"), "0123456789");
  EXPECT_EQ(ReadBounded(R"(C:\s\link.png)", 10).value_or("?"), "0123456789") << "a link to a regular file is read";
  // The file holds 10 bytes, so the cap of 10 above just admits it and 9 is one short; the result
  // must be an error, not the first 9 bytes.
  auto over = ReadBounded(R"(C:\s\small.png)", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Errc::kInvalid);
  auto big = ReadBounded(R"(C:\s\big.png)", 4u << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), Errc::kInvalid);
  // A link is judged by what it leads to: link.png was read above, while fifolink.png and zero.png
  // fail because their targets are a FIFO and a device.
  for (const char* name : {"dir.png", "fifo.png", "zero.png", "fifolink.png"}) {
    auto r = ReadBounded(std::string(R"(C:\s\)") + name, 4u << 20);
    EXPECT_FALSE(r) << name;
    auto f = OpenBounded(std::string(R"(C:\s\)") + name);
    EXPECT_FALSE(f) << name;
  }
  auto missing = ReadBounded(R"(C:\s\missing.png)", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Errc::kNotFound);
}

}  // namespace
}  // namespace veltrane::platform::fs

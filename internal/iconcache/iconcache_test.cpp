/*
 * Tests the icon cache on a fake machine: what is stored and how it is typed on a second read,
 * that concurrent callers of one key share one extraction, and the type sniffer's size limits.
 * Local is called as in real use, with the loader replaced only where extractions are counted.
 */
#include "internal/iconcache/iconcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::iconcache {
namespace {

namespace fs = platform::fs;

struct Cache : ::testing::Test {
  void SetUp() override { m.SetEnv("VELTRANE_HOME", R"(C:\h)"); }
  testing::FakeMachine m;
};

TEST_F(Cache, StoresOnceAndSniffsAgain) {
  m.Write(R"(C:\a\logo.png)", "<?xml?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // The loader has no type for this GIF, so Local files it under ".png"; on the second call Cached
  // sniffs the bytes and names it image/gif.
  m.Write(R"(C:\a\anim.png)", "GIF89a" + std::string(20, '\1'));
  m.Write(R"(C:\a\tiny.ico)", std::string(15, '\0'));
  struct {
    const char* key;
    const char* src;
    const char* first;
    const char* again;
  } cases[] = {
      {"sw-svg", R"(C:\a\logo.png)", "image/svg+xml", "image/svg+xml"},
      {"sw-gif", R"(C:\a\anim.png)", "application/octet-stream", "image/gif"},
  };
  for (auto& c : cases) {
    auto a = Local(c.key, c.src, 0);
    ASSERT_TRUE(a) << c.key;
    EXPECT_EQ(a->mime, c.first) << c.key;
    EXPECT_TRUE(fs::Exists(std::string(R"(C:\h\icons\)") + c.key + ".png")) << c.key;
    auto b = Local(c.key, R"(C:\gone.png)", 0);  // a stored key ignores its source from now on
    ASSERT_TRUE(b) << c.key;
    EXPECT_EQ(b->mime, c.again) << c.key;
    EXPECT_EQ(b->bytes, a->bytes);
  }
  auto bad = Local("sw-tiny", R"(C:\a\tiny.ico)", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "本机图标取不出来：图标文件读不出来");
  // A failed extraction leaves no file under either extension, so a later call would try again.
  EXPECT_FALSE(fs::Exists(R"(C:\h\icons\sw-tiny.ico)"));
  EXPECT_FALSE(fs::Exists(R"(C:\h\icons\sw-tiny.png)"));
}

std::atomic<int> loads{0};
Result<winicon::Icon> countingLoad(std::string_view, int, int) {
  ++loads;
  // Lets the other threads run while this one is still extracting, so a missing lock would show as
  // a higher count.
  std::this_thread::yield();
  return winicon::Icon{"\x89PNG\r\n\x1a\nxxxxxxxx", "image/png"};
}

TEST_F(Cache, OneExtractionPerKey) {
  // Declared before the threads and destroyed after the joins, since the loader pointer is not
  // locked.
  ScopedLoader counting(countingLoad);
  loads = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] { EXPECT_TRUE(Local("proc-42", R"(C:\x.exe)", 0)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(Flight("proc-42"), Flight("proc-42"));
  EXPECT_NE(Flight("proc-42"), Flight("proc-43"));
}

TEST(SniffType, Table) {
  using namespace std::string_literals;
  // The 300-space row puts the tag past the 256 bytes searched, so the fallback is returned; with
  // 200 spaces it is found.
  struct {
    std::string bytes;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0"s, "", "image/png"},
      {"\x89PNG\r\n\x1a\n", "", "application/octet-stream"},  // 8 bytes is too short
      {std::string("\0\0\1\0\1", 5), "", "image/x-icon"},
      {"GIF89a\0"s, "", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "", "image/webp"},
      {"RIFF\0\0\0\0AVI LIST"s, "image/png", "image/png"},
      {std::string(200, ' ') + "<svg>", "", "image/svg+xml"},
      {std::string(300, ' ') + "<svg>", "image/x-icon", "image/x-icon"},
      {"\xff\xd8\xff\xe0 jpeg", "", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(SniffType(c.bytes, c.fallback), c.want) << c.bytes;
}

}  // namespace
}  // namespace veltrane::iconcache

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

// Each version is long enough that a torn write would show.
std::string version(int i) {
  return "{\"writer\":" + std::to_string(i) + ",\"pad\":\"" + std::string(4096, static_cast<char>('a' + i % 26)) + "\"}";
}

// Two saves of one file used to share one temp name and rename each other's temp away.
TEST(WriteFileAtomic, ParallelSavesOfOneFileAllSucceedAndLeaveOneWholeVersion) {
  testing::FakeMachine m;
  m.Write(R"(C:\d\cfg.json)", "{}");
  constexpr int kWriters = 200;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  for (int i = 0; i < kWriters; ++i) {
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (auto s = WriteFileAtomic(R"(C:\d\cfg.json)", version(i), 0600); !s) {
        failures++;
        errors[i] = s.error().text();
      }
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto got = ReadFile(R"(C:\d\cfg.json)");
  ASSERT_TRUE(got);
  size_t pos = got->find(",\"pad\":\"");
  ASSERT_NE(pos, std::string::npos) << *got;
  int writer = std::stoi(got->substr(10, pos - 10));
  EXPECT_EQ(*got, version(writer));
  struct stat st;
  ASSERT_EQ(::stat(m.Host(R"(C:\d\cfg.json)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp is left behind by a write that succeeded.
  auto list = List(R"(C:\d)");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "cfg.json");
}

// A temp some other writer holds (or a crash left) is not ours to remove.
TEST(WriteFileAtomic, NeverRemovesAnotherWritersTemp) {
  testing::FakeMachine m;
  m.Write(R"(C:\d\cfg.json.tmp)", "someone else's");
  m.Write(R"(C:\d\cfg.json.1-0.tmp)", "someone else's too");
  ASSERT_TRUE(WriteFileAtomic(R"(C:\d\cfg.json)", "new"));
  EXPECT_EQ(ReadFile(R"(C:\d\cfg.json)").value(), "new");
  EXPECT_EQ(ReadFile(R"(C:\d\cfg.json.tmp)").value(), "someone else's");
  EXPECT_EQ(ReadFile(R"(C:\d\cfg.json.1-0.tmp)").value(), "someone else's too");
}

}  // namespace
}  // namespace veltrane::platform::fs

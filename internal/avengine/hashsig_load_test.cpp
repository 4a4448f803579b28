#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/avengine/hashsig.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {
namespace {

// The load counts the rows first and sizes every array once: nothing spare is held afterwards,
// whatever the mix of kinds and odd lines.
TEST(HashTSVLoad, ArraysHoldTheirRowsAndNothingSpare) {
  testing::FakeMachine m;
  std::string body;
  constexpr int kMd5 = 3000, kSha = 1000;
  size_t nameBytes = 0;
  for (int i = 0; i < kMd5; ++i) {
    std::string name = fmt::format("Test.Md5-{}", i);
    nameBytes += name.size();
    body += fmt::format("m\t{:032x}\t{}\t{}\t\n", i, i + 1, name);
  }
  for (int i = 0; i < kSha; ++i) body += fmt::format("s\t{:064x}\t0\tTest.Sha-{}\tmax\r\n", i, i % 10);
  for (int i = 0; i < 10; ++i) nameBytes += fmt::format("Test.Sha-{}", i).size();
  body += "x\todd\t1\tOdd.Name\t\n";  // kept as text
  body += "m\tshort\n";               // too few fields: skipped
  body += fmt::format("m\t{:032x}\t7\tTest.Again\t", 5);  // a duplicate key, no line end: the later wins
  nameBytes += std::string_view("Odd.Name").size() + std::string_view("Test.Again").size();
  m.Write(R"(C:\h.tsv)", body);
  auto t = ReadHashTSV(R"(C:\h.tsv)");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Size(), size_t{kMd5 + kSha + 1});
  auto again = (*t)->Find('m', fmt::format("{:032x}", 5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "Test.Again");
  auto sha = (*t)->Find('s', fmt::format("{:064x}", 13));
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->Name, "Test.Sha-3");
  EXPECT_TRUE(sha->Max);
  EXPECT_TRUE((*t)->FindKey("x:odd"));
  // Rows of 32 and 48 bytes, name offsets, the names and the two prefix indexes, with small slack.
  size_t rows = kMd5 * 32 + kSha * 48;
  size_t names = nameBytes + (kMd5 + kSha + 3) * 4;
  size_t index = ((size_t{1} << 11) + 1 + (size_t{1} << 9) + 1) * 4;
  size_t odd = 200;
  EXPECT_LE((*t)->MemoryBytes(), rows + names + index + odd + 1024) << "spare capacity left in the arrays";
}

TEST(HashTSVLoad, AMissingFileFails) {
  testing::FakeMachine m;
  EXPECT_FALSE(ReadHashTSV(R"(C:\none.tsv)"));
}

}  // namespace
}  // namespace veltrane::av::engine

/*
 * Drives the allow list through its public calls on a fake machine and checks both their answers
 * and the bytes of C:\eng\allow.json. Some tests write that file by hand to get states that
 * AllowAdd would not produce, such as repeats or a cut-off record, and one blocks reading to show
 * when the kept list is used.
 */
#include "internal/avengine/allow.h"

#include <gmock/gmock.h>

#include "base/time.h"
#include "internal/avengine/test_engine.h"

namespace veltrane::av::engine {
namespace {

using ::testing::HasSubstr;
using platform::fs::Exists;

class Allow : public EngineTest {};

TEST_F(Allow, AddTrimsCleansAndRefusesRepeats) {
  m_.Mkdir(R"(C:\Tools)");
  auto e = AllowAdd("  C:\\Tools\\.\\  ", "工具");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->path, R"(C:\Tools)");
  EXPECT_TRUE(e->dir);
  // Pins the stored form to the byte: key order, two-space indent and no newline at the end.
  EXPECT_EQ(read(R"(C:\eng\allow.json)"), "[\n  {\n    \"path\": \"C:\\\\Tools\",\n    \"note\": \"工具\",\n"
                                          "    \"dir\": true,\n    \"time\": \"" +
                                              FormatRFC3339Nano(clk_.Now()) + "\"\n  }\n]");

  auto again = AllowAdd(R"(c:\tools)", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "这个路径已经在白名单里了");

  // The error quotes the path after trimming, and an ideographic space counts as a blank.
  struct {
    const char* path;
    const char* error;
  } bad[] = {{"  \u3000", "路径不能为空"}, {R"( C:\nope )", "路径不存在：C:\\nope"}};
  for (const auto& b : bad) {
    auto r = AllowAdd(b.path, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.error);
  }
  EXPECT_EQ(AllowList()->size(), 1u);
}

TEST_F(Allow, FolderEntriesCoverTheirTreeOnly) {
  m_.Mkdir(R"(D:\Work)");
  m_.Write(R"(C:\f.txt)", "x");
  ASSERT_TRUE(AllowAdd(R"(D:\Work)", ""));
  ASSERT_TRUE(AllowAdd(R"(C:\f.txt)", ""));
  // The near misses matter most: Workshop shares only a prefix with Work, and a file entry covers
  // neither f.txt.bak nor a path below it.
  struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {R"(d:\work\a\b.exe)", true}, {R"(D:\WORK)", true},      {R"(D:\Work\)", true},
      {R"(D:\Workshop\x.exe)", false}, {R"(D:\Wor)", false},   {R"(C:\F.TXT)", true},
      {R"(C:\f.txt\x)", false},     {R"(C:\f.txt.bak)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.path), c.allowed) << c.path;
}

TEST_F(Allow, ADriveRootCoversTheDrive) {
  // The root already ends in a backslash, unlike other folder entries, and must still match what
  // lies below it.
  ASSERT_TRUE(AllowAdd(R"(D:\)", ""));
  EXPECT_TRUE(Allowed(R"(d:\any\where.exe)"));
  EXPECT_FALSE(Allowed(R"(C:\x.exe)"));
}

TEST_F(Allow, RemoveDropsEveryCaseAndABrokenFileIsKeptAside) {
  // Two spellings of one path, which AllowAdd would refuse; a single removal has to drop both.
  m_.Write(R"(C:\eng\allow.json)", R"([{"path": "C:\\A", "dir": true}, {"path": "c:\\a"}, {"path": "C:\\B"}])");
  ASSERT_TRUE(AllowRemove(R"(C:\a)"));
  ASSERT_EQ(AllowList()->size(), 1u);
  EXPECT_EQ((*AllowList())[0].path, R"(C:\B)");
  auto missing = AllowRemove(R"(C:\a)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "白名单里没有这个路径");
  ASSERT_TRUE(AllowRemove(R"(C:\B)"));
  EXPECT_EQ(read(R"(C:\eng\allow.json)"), "[]");

  // What a damaged file still holds stays trusted; the rest is in the kept copy, named.
  m_.Write(R"(C:\eng\allow.json)", R"([{"path": "C:\\B", "dir": true}, {"path": "C:\\A", "di)");
  auto damaged = AllowList();
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->size(), 1u);
  EXPECT_THAT(AllowDamage().value_or(""), HasSubstr("allow.json 已损坏，原文件原样留在 C:\\eng\\allow.json.damaged-"));
  EXPECT_TRUE(Allowed(R"(C:\B\x.exe)"));
  EXPECT_FALSE(Allowed(R"(C:\A)"));
  m_.Mkdir(R"(C:\A)");
  ASSERT_TRUE(AllowAdd(R"(C:\A)", ""));
  // C:\B came through the damage and the rewrite, next to the new C:\A.
  EXPECT_EQ(AllowList()->size(), 2u);
  // The damaged file is still there to mend, beside the new one.
  auto files = platform::fs::List(R"(C:\eng)");
  ASSERT_TRUE(files);
  EXPECT_EQ(std::count_if(files->begin(), files->end(),
                          [](const platform::fs::Info& i) { return i.name.starts_with("allow.json.damaged-"); }),
            1);
}

TEST_F(Allow, AllowedReadsTheFileOnlyWhenItChanged) {
  m_.Mkdir(R"(C:\A)");
  ASSERT_TRUE(AllowAdd(R"(C:\A)", ""));
  // Fills the kept list; without this call the blocked read below would leave nothing to answer
  // from.
  EXPECT_TRUE(Allowed(R"(c:\a\x.exe)"));
  // Access refused to reading but not to stat: a cached list answers without a read.
  platform::fs::FaultScope faults(R"(C:\eng\allow.json)", platform::fs::Fault::kAccessDenied);
  EXPECT_TRUE(Allowed(R"(C:\A\y.exe)"));
  faults.Clear();
  // The new content has another size, so the kept list no longer matches the file.
  m_.Write(R"(C:\eng\allow.json)", "[]");
  EXPECT_FALSE(Allowed(R"(C:\A\y.exe)"));
}

}  // namespace
}  // namespace veltrane::av::engine

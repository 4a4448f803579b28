#include "internal/skin/skin.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/fake_machine.h"

namespace veltrane::skin {
namespace {

TEST(SkinParse, RepairsWhatItCannotUse) {
  const Config d = Default();
  struct Case {
    const char* file;
    bool hasImage;
    Config want;
  } cases[] = {
      {R"({"mode":"neon","color":"red","opacity":5,"blur":-3})", false, [] { Config c; c.opacity = 1; return c; }()},
      {R"({"mode":"image","blur":99,"dim":-1,"cardAlpha":0,"heroFade":2,"dialogAlpha":0.1,"topbarAlpha":7})", true,
       [] { Config c; c.mode = "image"; c.blur = 24; c.dim = 0; c.cardAlpha = 0.4; c.heroFade = 1; c.dialogAlpha = 0.7;
            c.topbarAlpha = 1; return c; }()},
      {R"({"mode":"image"})", false, d},
      // A key of the wrong type keeps its default; the others still count.
      {R"({"blur":"8","dim":0.3,"dark":1,"accent":"#ABC","from":"#12345g","to":"#0a0b0c"})", false,
       [] { Config c; c.dim = 0.3; c.accent = "#ABC"; c.to = "#0a0b0c"; return c; }()},
      {R"({"blur":2.5,"opacity":0.5})", false, [] { Config c; c.opacity = 0.5; return c; }()},
      {R"({"mode":"color","color":"#000000")", false, d},  // not JSON: all defaults
      {"", false, d},
  };
  for (const auto& c : cases) {
    Config got = Parse(c.file, c.hasImage);
    EXPECT_EQ(json::Encode(got).value(), json::Encode(c.want).value()) << c.file;
  }
  EXPECT_EQ(json::Encode(d).value(),
            R"({"mode":"default","color":"#f5f7fb","from":"#eaf1ff","to":"#f7f9fd","opacity":0.9,"blur":0,"dim":0.15,)"
            R"("cardAlpha":0.86,"heroFade":0.22,"dialogAlpha":0.94,"topbarAlpha":0.72,"accent":"#2f6feb","dark":false})");
}

TEST(SkinParse, Colours) {
  for (const char* ok : {"#0af", "#0AF", "#12ab9F", "#000"}) EXPECT_TRUE(validColor(ok)) << ok;
  for (const char* bad : {"", "#", "#12345", "#1234567", "0af", "#0ag", "red", "#0af ", "#\xef\xbc\x90\x61\x66"})
    EXPECT_FALSE(validColor(bad)) << bad;
}

class SkinFiles : public ::testing::Test {
 protected:
  void SetUp() override { m_.SetEnv("VELTRANE_HOME", R"(C:\h)"); }
  std::string host(const char* name) const { return m_.Root() + "/c/h/" + name; }
  std::string read(const char* name) const {
    std::ifstream f(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int mode(const char* name) const {
    struct stat st {};
    ::stat(host(name).c_str(), &st);
    return st.st_mode & 0777;
  }
  testing::FakeMachine m_;
};

TEST_F(SkinFiles, LoadWithoutAFileGivesTheDefaults) {
  EXPECT_EQ(json::Encode(Load()).value(), json::Encode(Default()).value());
  m_.Write(R"(C:\h\skin.json)", R"({"mode":"neon","color":"red","opacity":5,"blur":-3,"accent":"#0af"})");
  Config got = Load();
  EXPECT_EQ(got.mode, "default");
  EXPECT_EQ(got.color, "#f5f7fb");
  EXPECT_EQ(got.opacity, 1);
  EXPECT_EQ(got.blur, 0);
  EXPECT_EQ(got.accent, "#0af");
}

TEST_F(SkinFiles, SaveChecksClampsAndWritesPrivately) {
  struct Case {
    Config c;
    const char* err;
  } refused[] = {
      {[] { Config c; c.mode = "neon"; c.color = "x"; return c; }(), "不支持的背景类型: neon"},
      {[] { Config c; c.mode = ""; return c; }(), "不支持的背景类型: "},
      {[] { Config c; c.from = "#12"; c.accent = "#12345"; return c; }(), "颜色格式不对: #12"},
      {[] { Config c; c.accent = "#12345"; return c; }(), "颜色格式不对: #12345"},
      {[] { Config c; c.accent = ""; return c; }(), "颜色格式不对: "},
  };
  for (const auto& r : refused) {
    auto s = Save(r.c);
    ASSERT_FALSE(s) << r.err;
    EXPECT_EQ(s.error().text(), r.err);
  }
  EXPECT_FALSE(std::filesystem::exists(host("skin.json")));

  // What a body with only the mode and the colours decodes to: every number zero.
  m_.Write(R"(C:\h\skin.json)", "{}");
  ::chmod(host("skin.json").c_str(), 0644);
  Config zero{"image", "#111", "#222", "#333", 0, 0, 0, 0, 0, 0, 0, "#444", false};
  ASSERT_TRUE(Save(zero));
  EXPECT_EQ(read("skin.json"),
            "{\n  \"mode\": \"default\",\n  \"color\": \"#111\",\n  \"from\": \"#222\",\n  \"to\": \"#333\",\n"
            "  \"opacity\": 0.15,\n  \"blur\": 0,\n  \"dim\": 0,\n  \"cardAlpha\": 0.4,\n  \"heroFade\": 0,\n"
            "  \"dialogAlpha\": 0.7,\n  \"topbarAlpha\": 0.5,\n  \"accent\": \"#444\",\n  \"dark\": false\n}");
  EXPECT_EQ(mode("skin.json"), 0600);
  EXPECT_FALSE(std::filesystem::exists(host("skin.json.tmp")));
}

TEST_F(SkinFiles, RefusedPictureLeavesTheOldOne) {
  EXPECT_FALSE(HasImage());
  ASSERT_TRUE(SaveImage("old"));
  EXPECT_EQ(mode("skin-image.bin"), 0600);
  for (size_t n : {size_t(0), kMaxImage + 1}) {
    auto s = SaveImage(std::string(n, 'x'));
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().text(), n ? "图片太大（上限 12MB）" : "图片为空");
  }
  EXPECT_EQ(ReadImage().value_or(""), "old");
  ASSERT_TRUE(SaveImage(std::string(kMaxImage, 'y')));
  EXPECT_EQ(ReadImage().value_or("").size(), kMaxImage);

  m_.Write(R"(C:\h\skin-image.bin)", "");
  EXPECT_FALSE(HasImage()) << "an empty file is no picture";
}

TEST_F(SkinFiles, ClearingThePictureResetsAStoredImageMode) {
  EXPECT_TRUE(ClearImage()) << "nothing to clear";
  EXPECT_FALSE(std::filesystem::exists(host("skin.json")));

  ASSERT_TRUE(SaveImage("png"));
  Config c;
  c.mode = "image";
  c.accent = "#ef4444";
  c.blur = 30;
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(Load().mode, "image");
  ASSERT_TRUE(ClearImage());
  EXPECT_FALSE(HasImage());
  EXPECT_FALSE(ReadImage());
  Config after = Parse(read("skin.json"), true);  // as stored, whatever the picture
  EXPECT_EQ(after.mode, "default");
  EXPECT_EQ(after.accent, "#ef4444");
  EXPECT_EQ(after.blur, 24);

  // Another mode is left as it is, and the file is not rewritten.
  c.mode = "gradient";
  ASSERT_TRUE(Save(c));
  std::string before = read("skin.json");
  ASSERT_TRUE(ClearImage());
  EXPECT_EQ(read("skin.json"), before);
}

}  // namespace
}  // namespace veltrane::skin

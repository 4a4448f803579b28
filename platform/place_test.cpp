#include "platform/place.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::place {
namespace {

namespace stdfs = std::filesystem;

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.SetExePath(R"(C:\Tools\Veltrane\veltrane.exe)");
    m.SetEnv("VELTRANE_HOME", R"(C:\Users\u\AppData\Local\Veltrane)");
    m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
    m.Write(R"(C:\Windows\Temp\t.tmp)", "t");
    m.Write(R"(C:\ProgramData\Microsoft\Crypto\key.bin)", "key");
    m.Write(R"(C:\Program Files\X\app.exe)", "app");
    m.Write(R"(C:\Users\Public\Documents\shared.docx)", "s");
    m.Write(R"(C:\Users\other\note.txt)", "o");
    m.Write(R"(C:\Users\u\Desktop\mine.txt)", "m");
    m.Write(R"(C:\Users\u\Documents\real\a.txt)", "a");
    m.Mkdir(R"(C:\Users\u\AppData\Local\Veltrane)");
    m.AddDrive('D');
    m.Write(R"(D:\data\Temp\x.tmp)", "x");
    // Links as Windows has them.
    link(R"(C:\Users\All Users)", R"(C:\ProgramData)");
    link(R"(C:\Users\u\Desktop\lnk)", R"(C:\Windows\System32)");
    link(R"(C:\Users\u\Documents\mid)", R"(C:\Users\u\Documents\real)");
    link(R"(C:\Users\u\Documents\lnkdir)", R"(C:\Windows\System32)");
  }
  void link(std::string_view at, std::string_view target) { stdfs::create_directory_symlink(m.Host(target), m.Host(at)); }

  testing::FakeMachine m;
};

TEST_F(PlaceTest, JudgesWhereThePathReallyLies) {
  struct {
    std::string path;
    Purpose purpose;
    bool allowed;
    std::string reasonHas;  // part of the refusal
  } cases[] = {
      {R"(C:\Users\u\Desktop\mine.txt)", Purpose::kShred, true, ""},
      {R"(C:\Users\u\Desktop\lnk\kernel32.dll)", Purpose::kShred, false, "系统目录"},
      {R"(C:\Users\All Users\Microsoft\Crypto\key.bin)", Purpose::kShred, false, "程序数据目录"},
      {R"(C:\Users)", Purpose::kShred, false, "用户目录"},
      {R"(C:\Users\Public\Documents\shared.docx)", Purpose::kShred, false, "公用文件夹"},
      {R"(C:\Users\other\note.txt)", Purpose::kClean, false, "其他用户"},
      {R"(C:\Users\u)", Purpose::kDedup, false, "当前用户的个人文件夹"},
      {R"(C:\Users\u\Documents\mid\a.txt)", Purpose::kShred, true, ""},
      {R"(C:\Users\u\Documents\lnkdir\new.txt)", Purpose::kRestoreInto, false, "系统目录"},
      {R"(C:\Windows\Temp)", Purpose::kClean, true, ""},
      {R"(C:\Windows)", Purpose::kClean, false, "系统目录"},
      {R"(C:\)", Purpose::kClean, false, "磁盘根目录"},
      {R"(D:\)", Purpose::kShred, false, "磁盘根目录"},
      {R"(C:\Tools)", Purpose::kShred, false, "本程序自身目录"},
      {R"(C:\Users\u\AppData\Local\Veltrane)", Purpose::kClean, false, "本程序的数据目录"},
      {R"(C:\Program Files\X)", Purpose::kClean, false, "程序安装目录"},
      // The leftover remover and the mover work inside program folders by their own rules.
      {R"(C:\Program Files\X)", Purpose::kLeftover, true, ""},
      {R"(C:\Program Files\X)", Purpose::kMoveAway, true, ""},
      {R"(C:\Program Files)", Purpose::kMoveAway, false, "程序安装目录"},
      {R"(C:\Windows\System32\x)", Purpose::kMoveAway, false, "系统目录"},
      {R"(\\?\c:\users\U\.)", Purpose::kClean, false, "当前用户的个人文件夹"},
      {R"(C:\Users\u\Documents\..\Desktop)", Purpose::kClean, true, ""},
      {R"(\\localhost\C$\Users\u)", Purpose::kClean, false, "真实位置"},
      {R"(\??\C:\Users\u)", Purpose::kClean, false, ""},
      {R"(relative\x)", Purpose::kShred, false, "真实位置"},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.path, c.purpose);
    EXPECT_EQ(a.allowed, c.allowed) << c.path << ": " << a.reason;
    EXPECT_NE(a.reason.find(c.reasonHas), std::string::npos) << c.path << ": " << a.reason;
    EXPECT_EQ(a.held != nullptr, a.allowed) << c.path;
  }
}

TEST_F(PlaceTest, AnExceptionCountsOnlyWhereItReallyLies) {
  m.Mkdir(R"(C:\Windows\Logs)");
  link(R"(C:\Windows\Cachelink)", R"(C:\Windows\System32)");
  EXPECT_FALSE(Ask(R"(C:\Windows\Logs)", Purpose::kClean).allowed);
  EXPECT_TRUE(Ask(R"(C:\Windows\Logs)", Purpose::kClean, {{R"(C:\Windows\Logs)"}}).allowed);
  EXPECT_FALSE(Ask(R"(C:\Windows\Cachelink)", Purpose::kClean, {{R"(C:\Windows\Cachelink)"}}).allowed);
}

TEST_F(PlaceTest, TempIsATempFolder) {
  link(R"(C:\Users\u\AppData\LinkedLocal)", R"(C:\Users\u\AppData\Local)");
  struct {
    std::string temp;
    bool allowed;
  } cases[] = {
      {R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(C:\Users\u\AppData\LinkedLocal\Temp)", true},  // a junction in TEMP's parent: the real place
      {R"(C:\Users\u\AppData\Local\Temp\2)", true},
      {R"(C:\Windows\Temp)", true},
      {R"(D:\data\Temp)", true},
      {R"(C:\Windows\System32)", false},
      {R"(C:\ProgramData)", false},
      {R"(C:\ProgramData\Microsoft)", false},
      {R"(C:\Program Files\X)", false},
      {R"(C:\Users\u\AppData\Roaming)", false},
      {R"(C:\Users\Public)", false},
      {R"(C:\Users\other)", false},
      {R"(D:\data)", false},
      {R"(C:\Users\u\Desktop)", false},
      {R"(C:\Users\u\Documents\..\Desktop)", false},
      {R"(\\?\UNC\localhost\C$\Users\u)", false},
      {R"(\\127.0.0.1\c$\Users\u)", false},
      {R"(C:\Users\u.)", false},
      {"C:\\Users\\u ", false},
  };
  for (const auto& c : cases) {
    Answer a = AskTemp(c.temp);
    EXPECT_EQ(a.allowed, c.allowed) << c.temp << ": " << a.reason;
    if (!c.allowed) EXPECT_FALSE(a.reason.empty()) << c.temp;
  }
}

TEST_F(PlaceTest, ActsOnTheObjectJudged) {
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a\b.tmp)", "b");
  Answer a = AskTemp(R"(C:\Users\u\AppData\Local\Temp)");
  ASSERT_TRUE(a.allowed) << a.reason;
  // The folder is swapped for a link into System32 after the answer: nothing there goes.
  stdfs::rename(m.Host(R"(C:\Users\u\AppData\Local\Temp)"), m.Host(R"(C:\Users\u\AppData\Local\Temp.old)"));
  link(R"(C:\Users\u\AppData\Local\Temp)", R"(C:\Windows\System32)");
  fs::RemoveOptions keep;
  keep.keepRoot = true;
  EXPECT_FALSE(RemoveAll(a, keep));
  EXPECT_TRUE(fs::Exists(R"(C:\Windows\System32\kernel32.dll)"));

  Answer file = Ask(R"(C:\Users\u\Desktop\mine.txt)", Purpose::kShred);
  ASSERT_TRUE(file.allowed);
  // Made while the first still exists, so it cannot take over its inode number.
  m.Write(R"(C:\Users\u\Desktop\mine.new)", "another file");
  stdfs::rename(m.Host(R"(C:\Users\u\Desktop\mine.new)"), m.Host(R"(C:\Users\u\Desktop\mine.txt)"));
  EXPECT_FALSE(Unlink(file));
  EXPECT_TRUE(fs::Exists(R"(C:\Users\u\Desktop\mine.txt)"));

  Answer refused = Ask(R"(C:\Windows\System32)", Purpose::kClean);
  EXPECT_FALSE(RemoveAll(refused, keep));
  EXPECT_TRUE(fs::Exists(R"(C:\Windows\System32\kernel32.dll)"));

  Answer temp = AskTemp(R"(C:\Users\u\AppData\Local\Temp.old)");
  EXPECT_FALSE(temp.allowed);  // not a temp folder by name or place
  Answer ok = Ask(R"(C:\Users\u\AppData\Local\Temp.old\a)", Purpose::kClean);
  ASSERT_TRUE(ok.allowed) << ok.reason;
  EXPECT_TRUE(RemoveAll(ok));
  EXPECT_FALSE(fs::Exists(R"(C:\Users\u\AppData\Local\Temp.old\a)"));
}

TEST_F(PlaceTest, MovesIntoTheHeldFolderWithoutReplacing) {
  m.Write(R"(C:\Users\u\Desktop\from.txt)", "f");
  Answer dst = Ask(R"(C:\Users\u\Documents\real\to.txt)", Purpose::kRestoreInto);
  ASSERT_TRUE(dst.allowed) << dst.reason;
  EXPECT_TRUE(MoveInto(R"(C:\Users\u\Desktop\from.txt)", dst));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\to.txt)").value_or(""), "f");
  m.Write(R"(C:\Users\u\Desktop\from.txt)", "g");
  Answer again = Ask(R"(C:\Users\u\Documents\real\to.txt)", Purpose::kRestoreInto);
  auto st = MoveInto(R"(C:\Users\u\Desktop\from.txt)", again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kExists));
  EXPECT_EQ(fs::ReadFile(R"(C:\Users\u\Documents\real\to.txt)").value_or(""), "f");
}

}  // namespace
}  // namespace veltrane::platform::place

/*
 * Drives Scan, Apply and Undo against a fake machine and checks the returned counts and errors as
 * well as the files left on it. A typical case lays files out on one or both desktops, applies a
 * batch and then undoes it. Two records matter: undo.json, which holds finished batches, and the
 * pending journal, which belongs to the batch under way. Some cases write one of them by hand to
 * imitate tampering or a kill, and others inject file system faults to make saving fail. The last
 * case needs no machine, as it calls only the rules in detail.
 */
#include "internal/deskorg/deskorg.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/deskorg/pending.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::deskorg {
namespace {

namespace fs = platform::fs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These paths are written out in full, not built from kArchiveName, so a changed folder name shows
// up as failing expectations. kArchive has to stay directly below kDesk.
constexpr const char* kDesk = R"(C:\Users\u\Desktop)";
constexpr const char* kArchive = R"(C:\Users\u\Desktop\整理归档)";
// Lies under the VELTRANE_HOME that SetUp sets, so the two have to change together.
constexpr const char* kJournal = R"(C:\h\deskorg\undo.json)";

class DeskorgTest : public ::testing::Test {
 protected:
  // The desktop folder has to exist before any call, because only existing folders count as
  // desktops.
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.Mkdir(kDesk);
  }
  // A file that cannot be read yields "<missing>", so a comparison fails with a readable text
  // instead of using an absent value.
  std::string read(std::string_view p) { return fs::ReadFile(p).value_or("<missing>"); }
  // A missing journal and one that does not parse both come back as an empty list, so check the
  // size before indexing into the result.
  std::vector<Batch> journal() {
    return detail::ParseJournal(fs::ReadFile(kJournal).value_or("")).value_or(std::vector<Batch>{});
  }
  // The public desktop on D:, both desktops known from their keys as on Windows.
  void publicDesktopOnD() {
    // A second drive matters: the archive is on C:, so a file from this desktop has to be copied
    // and then deleted, where one from the user's desktop can simply be renamed.
    m.AddDrive('D');
    m.Mkdir(R"(D:\Users\Public\Desktop)");
    m.SetEnv("PUBLIC", R"(D:\Users\Public)");
    // A failing ASSERT here only leaves this helper, and the calling test runs on. Backslashes are
    // escaped twice, once for C++ and once for the registry text.
    ASSERT_TRUE(platform::reg::Seed(
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
        "\"Common Desktop\"=\"D:\\\\Users\\\\Public\\\\Desktop\"\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
        "\"Desktop\"=\"C:\\\\Users\\\\u\\\\Desktop\"\n"));
  }

  testing::FakeMachine m;
};

// Puts name, category and source desktop into one string per item, so a single ElementsAre checks
// all three together with the order of the plan.
std::vector<std::string> names(const Plan& p) {
  std::vector<std::string> out;
  for (const Item& i : p.items) out.push_back(i.name + "/" + i.category + "/" + i.from);
  return out;
}

TEST_F(DeskorgTest, ScanListsLooseFilesByCategoryAndCountsFolders) {
  // Only a.pdf and b.tar.gz should be listed. The other four are dropped by SkipName: two by their
  // full name in any case, two by the prefixes "~$" and ".".
  for (const char* n : {"a.pdf", "b.tar.gz", "desktop.ini", "Thumbs.db", "~$x.docx", ".hidden"}) {
    m.Write(std::string(kDesk) + "\\" + n, "x");
  }
  m.Mkdir(std::string(kDesk) + R"(\folder)");
  m.Mkdir(kArchive);
  m.Write(R"(C:\Users\Public\Desktop\p.lnk)", "l");
  // The key's value, blanks and case aside: the same folder once, named where it really lies.
  ASSERT_TRUE(platform::reg::Seed(
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
      "\"Desktop\"=\" c:\\\\users\\\\u\\\\DESKTOP \"\n"));

  Plan p = Scan();
  EXPECT_THAT(p.sources, ElementsAre(R"(C:\Users\u\Desktop)", R"(C:\Users\Public\Desktop)"));
  EXPECT_EQ(p.root, R"(C:\Users\u\Desktop\整理归档)");
  // The order follows the category names by code point, 压 (U+538B), 快 (U+5FEB), 文 (U+6587), and
  // not the order of Categories(), which starts with 文档.
  EXPECT_THAT(names(p), ElementsAre("b.tar.gz/压缩包/用户桌面", "p.lnk/快捷方式/公共桌面", "a.pdf/文档/用户桌面"));
  EXPECT_EQ(p.count, 3);
  // Two directories lie on the desktop, but the archive folder is not counted as one of the
  // user's.
  EXPECT_EQ(p.folders, 1);
  EXPECT_FALSE(p.lastBatch);
  auto out = json::Encode(p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("lastBatch"), std::string::npos);
  EXPECT_EQ(out->find("refused"), std::string::npos);
}

// A Desktop value that points outside the profile is not organised, and the plan says why.
TEST_F(DeskorgTest, ARefusedDesktopValueIsNamedInThePlan) {
  // The folder has to exist, since only existing folders are reported as refused.
  m.Mkdir(R"(C:\Windows\System32)");
  m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
  m.Write(std::string(kDesk) + R"(\a.pdf)", "a");
  ASSERT_TRUE(platform::reg::Seed(
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
      "\"Desktop\"=\"C:\\\\Windows\\\\System32\"\n"));
  Plan p = Scan();
  // Refusing the registry value does not end the search: the profile's own Desktop is still found,
  // and nothing from System32 gets into the items.
  EXPECT_THAT(p.sources, ElementsAre(kDesk));
  EXPECT_THAT(names(p), ElementsAre("a.pdf/文档/用户桌面"));
  ASSERT_EQ(p.refused.size(), 1u);
  EXPECT_THAT(p.refused[0], ::testing::StartsWith("不整理这个桌面目录："));
  EXPECT_THAT(p.refused[0], ::testing::HasSubstr(R"(C:\Windows\System32)"));
}

TEST_F(DeskorgTest, NamesClashingAcrossDesktopsGetNumbersAndUndoPutsBothBack) {
  publicDesktopOnD();
  m.Write(std::string(kDesk) + R"(\a.pdf)", "user");
  m.Write(R"(D:\Users\Public\Desktop\a.pdf)", "public");
  // A fixed time far in the past, so a copy that took the current time instead of the source's
  // would be noticed.
  auto old = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  m.SetMtime(R"(D:\Users\Public\Desktop\a.pdf)", old);

  auto r = Apply({std::string(kDesk) + R"(\a.pdf)", R"(D:\Users\Public\Desktop\a.pdf)"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, 2);
  EXPECT_THAT(r->errors, IsEmpty());
  // Paths are handled in the order given: the user's file takes the plain name and the public one,
  // arriving second, gets the number.
  EXPECT_EQ(read(std::string(kArchive) + R"(\文档\a.pdf)"), "user");
  EXPECT_EQ(read(std::string(kArchive) + R"(\文档\a (2).pdf)"), "public");
  EXPECT_EQ(fs::Stat(std::string(kArchive) + R"(\文档\a (2).pdf)")->mtime, old);
  EXPECT_FALSE(fs::Exists(R"(D:\Users\Public\Desktop\a.pdf)"));
  ASSERT_TRUE(Scan().lastBatch);

  // Occupies the original name before the undo. The file going back must then take a number
  // itself, so "user" returns as "a (2).pdf", while the public file, whose old place is free,
  // loses the number it had in the archive.
  m.Write(std::string(kDesk) + R"(\a.pdf)", "new");
  auto u = Undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->moved, 2);
  EXPECT_EQ(read(std::string(kDesk) + R"(\a.pdf)"), "new");
  EXPECT_EQ(read(std::string(kDesk) + R"(\a (2).pdf)"), "user");
  EXPECT_EQ(read(R"(D:\Users\Public\Desktop\a.pdf)"), "public");
  EXPECT_EQ(fs::Stat(R"(D:\Users\Public\Desktop\a.pdf)")->mtime, old);
  EXPECT_FALSE(fs::Exists(kArchive));  // the folders it made, left empty, go with it
  EXPECT_FALSE(Scan().lastBatch);
}

// An undo takes away the archive folders its batch made and left empty, and nothing else: not a
// folder that was there before, not one someone filled since, not a link put in a folder's place.
TEST_F(DeskorgTest, UndoTakesAwayOnlyTheEmptyFoldersItsBatchMade) {
  const std::string a = kArchive;
  struct {
    const char* name;
    std::function<void()> before, after;  // before the apply, between apply and undo
    // Paths that must still be there after the undo, and paths that must not.
    std::vector<std::string> stay, gone;
  } cases[] = {
      {"a fresh desktop", [] {}, [] {}, {}, {a}},
      {"a category folder the user made", [&] { m.Mkdir(a + R"(\图片)"); }, [] {},
       {a + R"(\图片)"}, {a + R"(\文档)", a + R"(\压缩包)"}},
      {"a folder filled since", [] {}, [&] { m.Write(a + R"(\文档\mine.txt)", "m"); },
       {a + R"(\文档\mine.txt)"}, {a + R"(\图片)", a + R"(\压缩包)"}},
      {"a link in a folder's place", [] {},
       [&] {
         // Moves the real folder away with its file and puts a link to it at the old path, so the
         // path still leads to a folder but is no longer the one the batch made.
         std::filesystem::rename(m.Host(a + R"(\文档)"), m.Host(R"(C:\elsewhere)"));
         std::filesystem::create_directory_symlink(m.Host(R"(C:\elsewhere)"), m.Host(a + R"(\文档)"));
       },
       {a + R"(\文档)", R"(C:\elsewhere)"}, {a + R"(\图片)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a desktop without an archive. remove_all deletes a link but not its target,
    // so the link's target needs a removal of its own.
    std::filesystem::remove_all(m.Host(a));
    std::filesystem::remove_all(m.Host(R"(C:\elsewhere)"));
    c.before();
    std::vector<std::string> files;
    for (const char* n : {"a.pdf", "b.png", "c.zip"}) {
      files.push_back(std::string(kDesk) + "\\" + n);
      m.Write(files.back(), n);
    }
    ASSERT_EQ(Apply(files)->moved, 3);
    c.after();
    auto u = Undo();
    ASSERT_TRUE(u) << u.error().text();
    // files[0] is left out on purpose: its category folder is the one that the link case replaces.
    EXPECT_TRUE(fs::Exists(files[1]) && fs::Exists(files[2]));
    // symlink_status looks at the link itself, so a link counts as present whatever it points to.
    for (const auto& p : c.stay) EXPECT_TRUE(std::filesystem::symlink_status(m.Host(p)).type() != std::filesystem::file_type::not_found) << p;
    for (const auto& p : c.gone) EXPECT_FALSE(fs::Exists(p)) << p;
  }
}

// A batch a kill cut short knows the folders it made from its own journal.
TEST_F(DeskorgTest, ABatchCutShortTakesAwayTheFoldersItsJournalNames) {
  // Ends in a backslash so file names can be appended; the "made" line below cuts it off again to
  // name the folder.
  std::string a = std::string(kArchive) + R"(\图片\)";
  m.Write(a + "p.png", "p");
  // JSON strings need each backslash doubled.
  auto esc = [](std::string s) { return text::ReplaceAll(s, "\\", "\\\\"); };
  std::string d = std::string(kDesk) + "\\";
  // A header line comes first, then one line per step. A line for a created folder has empty from
  // and to and precedes the move that needs the folder. The root is named before its category
  // folder, so removal has to run backwards: the root is empty only once 图片 is gone.
  m.Write(detail::PendingPath(), "{\"id\":\"20240101000000\",\"time\":\"2024-01-01 00:00:00\"}\n"
          "{\"from\":\"\",\"to\":\"\",\"size\":0,\"made\":\"" + esc(kArchive) + "\"}\n"
          "{\"from\":\"\",\"to\":\"\",\"size\":0,\"made\":\"" + esc(a.substr(0, a.size() - 1)) + "\"}\n"
          "{\"from\":\"" + esc(d + "p.png") + "\",\"to\":\"" + esc(a + "p.png") + "\",\"size\":1}\n");
  auto u = Undo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->moved, 1);
  EXPECT_EQ(read(d + "p.png"), "p");
  EXPECT_FALSE(fs::Exists(kArchive));
}

TEST_F(DeskorgTest, ApplyNamesEachRefusedFileAndRefusesBadCallsWhole) {
  m.Write(std::string(kDesk) + R"(\sub\x.pdf)", "x");
  m.Mkdir(std::string(kDesk) + R"(\folder)");
  // One path per reason: a file below the top level, a directory, a file that does not exist and a
  // relative path. None of them fails the call as a whole; each is counted and gets a line in
  // errors, in the order given.
  auto r = Apply({std::string(kDesk) + R"(\sub\x.pdf)", std::string(kDesk) + R"(\folder)",
                  std::string(kDesk) + R"(\gone.txt)", "x.pdf"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, 0);
  EXPECT_EQ(r->failed, 4);
  EXPECT_THAT(r->errors, ElementsAre("x.pdf：不在桌面顶层", "folder：文件已不存在", "gone.txt：文件已不存在",
                                     "x.pdf：不在桌面顶层"));
  EXPECT_FALSE(fs::Exists(kJournal));  // a batch with no move is not written

  // Calls refused before any file is looked at. 5001 is one more than kMaxFiles, and repeats of
  // the same path count towards the limit.
  struct {
    std::vector<std::string> paths;
    std::string text;
  } cases[] = {
      {{}, "没有选中任何文件"},
      {std::vector<std::string>(5001, std::string(kDesk) + R"(\a.pdf)"), "一次最多整理 5000 个文件"},
  };
  for (const auto& c : cases) {
    auto f = Apply(c.paths);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), c.text);
  }
  auto u = Undo();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "没有可撤销的整理记录");
}

TEST_F(DeskorgTest, AFileThatAppearsAtTheChosenNameIsNeitherReplacedNorTruncated) {
  publicDesktopOnD();
  // The first source shares the archive's drive and the second does not, so both ways of moving
  // are covered.
  for (const char* src : {R"(C:\Users\u\Desktop\r.txt)", R"(D:\Users\Public\Desktop\c.txt)"}) {  // rename, copy
    m.Write(src, "moved");
    std::string taken;
    // The hook runs when the name has been chosen but the move has not been tried, which is the
    // gap another program could hit. It writes only once: without the check on taken, each further
    // name would be occupied as well and the move could not succeed.
    ScopedBeforeMoveHook hook([&](const std::string& dst) {
      if (taken.empty()) {
        taken = dst;
        m.Write(dst, "someone else's");
      }
    });
    auto r = Apply({src});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->moved, 1) << src;
    EXPECT_EQ(read(taken), "someone else's") << src;
    std::string stem = std::string(src).ends_with("r.txt") ? "r" : "c";
    EXPECT_EQ(read(std::string(kArchive) + R"(\文档\)" + stem + " (2).txt"), "moved") << src;
    EXPECT_FALSE(fs::Exists(src));
  }
}

TEST_F(DeskorgTest, JournalKeepsTheNewestFiftyAndUndoWalksBack) {
  // One batch more than kMaxBatches. The oldest, with f0, falls out, so the journal starts at f1
  // and ends at f50.
  for (int i = 0; i < 51; ++i) {
    m.Write(std::string(kDesk) + "\\f" + std::to_string(i) + ".txt", "x");
    ASSERT_TRUE(Apply({std::string(kDesk) + "\\f" + std::to_string(i) + ".txt"}));
  }
  auto j = journal();
  ASSERT_EQ(j.size(), 50u);
  EXPECT_EQ(j.front().moves[0].to, std::string(kArchive) + R"(\文档\f1.txt)");
  EXPECT_FALSE(fs::Exists(std::string(kJournal) + ".tmp"));

  // An undo marks its batch and leaves it in the list, so the size stays 50. f50 is at index 49
  // and f49 at 48; with both marked, f48 at index 47 is the newest one still on offer.
  for (int i : {50, 49}) {
    auto u = Undo();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->moved, 1);
    EXPECT_TRUE(fs::Exists(std::string(kDesk) + "\\f" + std::to_string(i) + ".txt")) << i;
  }
  EXPECT_FALSE(fs::Exists(std::string(kDesk) + R"(\f48.txt)"));
  j = journal();
  EXPECT_TRUE(j[49].undone && j[48].undone && !j[47].undone);
  EXPECT_EQ(Scan().lastBatch->moves[0].from, std::string(kDesk) + R"(\f48.txt)");
}

TEST_F(DeskorgTest, TamperedJournalMovesAreSkipped) {
  m.Write(std::string(kArchive) + R"(\文档\ok.txt)", "ok");
  m.Write(R"(C:\secret\s.txt)", "s");
  m.Write(std::string(kArchive) + R"(\文档\o.txt)", "o");
  m.Write(std::string(kArchive) + R"(\文档\d.txt)", "d");
  std::string a = std::string(kArchive) + R"(\文档\)";
  // The count of 4 does not match the five moves below. The result is worked out from the moves
  // themselves: one moved and four failed.
  Batch b{.id = "20260101000000", .count = 4};
  // The first three entries fail the Trusted check, each for a different reason. The last two pass
  // it, but gone.txt has no file in the archive and so fails later with another message.
  b.moves = {
      {R"(C:\Users\u\Desktop\s.txt)", R"(C:\secret\s.txt)"},                    // to outside the archive
      {R"(C:\Windows\o.txt)", a + "o.txt"},                                    // from outside the desktops
      {R"(C:\Users\u\Desktop\sub\..\d.txt)", a + "d.txt"},                     // a ".." element
      {R"(C:\Users\u\Desktop\ok.txt)", a + "ok.txt"},
      {R"(C:\Users\u\Desktop\gone.txt)", a + "gone.txt"},
  };
  ASSERT_TRUE(fs::MkdirAll(R"(C:\h\deskorg)"));
  ASSERT_TRUE(fs::WriteFile(kJournal, json::EncodeIndent(std::vector<Batch>{b}).value()));
  auto u = Undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->moved, 1);
  EXPECT_THAT(u->errors, ElementsAre("s.txt：撤销记录不对，跳过", "o.txt：撤销记录不对，跳过", "d.txt：撤销记录不对，跳过",
                                     "gone.txt：原文件已不在归档里"));
  EXPECT_EQ(u->failed, 4);
  EXPECT_EQ(read(R"(C:\secret\s.txt)"), "s");
  EXPECT_EQ(read(a + "o.txt"), "o");
  EXPECT_EQ(read(a + "d.txt"), "d");
  EXPECT_FALSE(fs::Exists(R"(C:\Windows\o.txt)"));
  EXPECT_EQ(read(std::string(kDesk) + R"(\ok.txt)"), "ok");
}

TEST_F(DeskorgTest, ADamagedJournalIsKeptAsideReportedAndNeverSavedOver) {
  ASSERT_TRUE(fs::MkdirAll(R"(C:\h\deskorg)"));
  // An array cut off in the middle, which cannot be decoded.
  ASSERT_TRUE(fs::WriteFile(kJournal, "[{\"id\": 1"));
  auto u = Undo();
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().text(), ::testing::HasSubstr("undo.json 已损坏，已另存为 undo.json.damaged-"));
  m.Write(std::string(kDesk) + R"(\a.txt)", "a");
  // The damaged file was already set aside by the failed undo, so this batch starts a new journal
  // and is the only one in it.
  ASSERT_TRUE(Apply({std::string(kDesk) + R"(\a.txt)"}));
  EXPECT_EQ(journal().size(), 1u);
  auto listed = fs::List(R"(C:\h\deskorg)");
  ASSERT_TRUE(listed);
  std::vector<std::string> aside;
  for (const auto& i : *listed) {
    if (i.name.starts_with("undo.json.damaged-")) aside.push_back(i.name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(std::string(R"(C:\h\deskorg\)") + aside[0]), "[{\"id\": 1");
}

// The batch's own journal is written as it goes: a journal file that cannot be saved at the end
// still leaves this batch, not an older one, for the undo.
TEST_F(DeskorgTest, AJournalThatCannotBeSavedAtTheEndStillUndoesThisBatch) {
  m.Write(std::string(kDesk) + R"(\old.txt)", "old");
  ASSERT_TRUE(Apply({std::string(kDesk) + R"(\old.txt)"}));
  m.Write(std::string(kDesk) + R"(\a.txt)", "a");
  // Only undo.json is blocked. The pending journal can still be written, so the moves are on
  // record when the final save fails.
  fs::FaultScope faults(kJournal, fs::Fault::kInUse);
  auto r = Apply({std::string(kDesk) + R"(\a.txt)"});
  // The call still succeeds because the file did move; the failed save is reported as an entry in
  // errors.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, 1);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_TRUE(r->errors[0].starts_with("撤销日志写入失败：")) << r->errors[0];
  EXPECT_EQ(read(std::string(kArchive) + R"(\文档\a.txt)"), "a");
  faults.Clear();
  auto u = Undo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->moved, 1);
  EXPECT_EQ(read(std::string(kDesk) + R"(\a.txt)"), "a");
  EXPECT_EQ(read(std::string(kArchive) + R"(\文档\old.txt)"), "old") << "the older batch stays";
}

// An undo on a full data disk puts every file back but cannot write that down: the batch is not
// offered again, neither in this run nor after a restart, and the older batch comes next.
TEST_F(DeskorgTest, AnUndoThatCannotBeWrittenDownIsNotOfferedAgain) {
  m.Write(std::string(kDesk) + R"(\old.txt)", "old");
  ASSERT_TRUE(Apply({std::string(kDesk) + R"(\old.txt)"}));
  std::vector<std::string> files;
  for (const char* n : {"1.txt", "2.png", "3.mp3"}) {
    files.push_back(std::string(kDesk) + "\\" + n);
    m.Write(files.back(), n);
  }
  ASSERT_EQ(Apply(files)->moved, 3);
  // The first round keeps what the run remembers. The second forgets it before scanning, so the
  // answer has to come from what is on disk.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    {
      // The fault covers the data folder and not the desktop, so files can go back while nothing
      // can be recorded. The inner block ends it before the next undo, which has to be able to
      // save.
      fs::FaultScope full(R"(C:\h)", fs::Fault::kDiskFull);
      auto u = Undo();
      ASSERT_TRUE(u) << u.error().text();
      EXPECT_EQ(u->moved, 3);
      EXPECT_THAT(u->errors, ElementsAre(::testing::AllOf(::testing::StartsWith("撤销日志写入失败："),
                                                          ::testing::EndsWith("磁盘空间不足。"))));
    }
    for (const auto& f : files) EXPECT_TRUE(fs::Exists(f)) << f;
    if (restart) detail::RestartForTest();
    Plan p = Scan();
    ASSERT_TRUE(p.lastBatch);
    EXPECT_EQ(p.lastBatch->moves[0].from, std::string(kDesk) + R"(\old.txt)");
    auto u = Undo();
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->moved, 1);
    EXPECT_THAT(u->errors, IsEmpty());
    EXPECT_EQ(read(std::string(kDesk) + R"(\old.txt)"), "old");
    // Once more for the next round.
    ASSERT_EQ(Apply({std::string(kDesk) + R"(\old.txt)"})->moved, 1);
    // Applied after old.txt, so that these three are again the newest batch.
    ASSERT_EQ(Apply(files)->moved, 3);
  }
}

TEST_F(DeskorgTest, AJournalThatCannotBeStartedMovesNothing) {
  m.Write(std::string(kDesk) + R"(\a.txt)", "a");
  ASSERT_TRUE(fs::MkdirAll(R"(C:\h\deskorg)"));
  // The folder already exists, so the blocked pending journal is the only thing in the way. Here
  // the whole call fails, unlike a failed save at the end, because a move without a record could
  // not be undone.
  fs::FaultScope faults(detail::PendingPath(), fs::Fault::kAccessDenied);
  auto r = Apply({std::string(kDesk) + R"(\a.txt)"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("撤销日志写入失败，没有移动任何文件")) << r.error().text();
  EXPECT_EQ(read(std::string(kDesk) + R"(\a.txt)"), "a");
}

TEST_F(DeskorgTest, AFailedJournalLineStopsTheBatchAndUndoTakesBackOnlyWhatMoved) {
  m.Write(std::string(kDesk) + R"(\old.txt)", "old");
  ASSERT_TRUE(Apply({std::string(kDesk) + R"(\old.txt)"}));
  std::vector<std::string> files;
  for (const char* n : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) {
    files.push_back(std::string(kDesk) + "\\" + n);
    m.Write(files.back(), n);
  }
  // Lets two move lines through and fails the third. Since a line is written before its move,
  // 3.txt and the files after it stay on the desktop.
  detail::FailJournalAfterForTest(2);
  auto r = Apply(files);
  // Switched off before the first ASSERT, which could otherwise leave the test with the failure
  // still set.
  detail::FailJournalAfterForTest(-1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, 2);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_TRUE(r->errors[0].starts_with("撤销日志写入失败，后面的文件没有移动")) << r->errors[0];
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(fs::Exists(files[i])) << files[i];
  auto u = Undo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->moved, 2);
  for (const auto& f : files) EXPECT_TRUE(fs::Exists(f)) << f;
  EXPECT_EQ(read(std::string(kArchive) + R"(\文档\old.txt)"), "old");
}

// What a kill in the middle of a batch leaves: the batch's journal and some files moved.
TEST_F(DeskorgTest, ABatchCutShortByAKillIsUndoneFromItsJournal) {
  m.Write(std::string(kDesk) + R"(\old.txt)", "old");
  ASSERT_TRUE(Apply({std::string(kDesk) + R"(\old.txt)"}));
  std::string a = std::string(kArchive) + R"(\文档\)";
  // a.txt and b.txt are in the archive as if already moved. c.txt has a line but is still on the
  // desktop, and the line for e.txt breaks off in the middle, as a write cut short would leave it.
  m.Write(a + "a.txt", "a");
  m.Write(a + "b.txt", "b");
  m.Write(std::string(kDesk) + R"(\c.txt)", "c");  // its move had not happened yet
  auto esc = [](std::string s) { return text::ReplaceAll(s, "\\", "\\\\"); };
  std::string d = std::string(kDesk) + "\\";
  m.Write(detail::PendingPath(), "{\"id\":\"20240101000000\",\"time\":\"2024-01-01 00:00:00\"}\n"
          "{\"from\":\"" + esc(d + "a.txt") + "\",\"to\":\"" + esc(a + "a.txt") + "\",\"size\":1}\n"
          "{\"from\":\"" + esc(d + "b.txt") + "\",\"to\":\"" + esc(a + "b.txt") + "\",\"size\":1}\n"
          "{\"from\":\"" + esc(d + "c.txt") + "\",\"to\":\"" + esc(a + "c.txt") + "\",\"size\":1}\n"
          "{\"from\":\"" + esc(d + "e.txt") + "\",\"to");
  Plan p = Scan();
  ASSERT_TRUE(p.lastBatch);
  // Only a.txt and b.txt count: c.txt is not at its destination and the broken last line is
  // dropped.
  EXPECT_EQ(p.lastBatch->count, 2);
  auto u = Undo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->moved, 2);
  EXPECT_EQ(read(d + "a.txt"), "a");
  EXPECT_EQ(read(d + "b.txt"), "b");
  EXPECT_EQ(read(d + "c.txt"), "c");
  EXPECT_FALSE(fs::Exists(detail::PendingPath()));
  EXPECT_EQ(read(a + "old.txt"), "old");
  // With the pending journal gone, the next undo falls back to the older batch in undo.json.
  u = Undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(read(d + "old.txt"), "old");
}

TEST_F(DeskorgTest, ACopiedFileWhoseSourceCannotBeDeletedIsNotLeftTwice) {
  publicDesktopOnD();
  m.Write(R"(D:\Users\Public\Desktop\c.txt)", "c");
  // The source cannot be removed after the copy. The copy in the archive then has to be taken
  // back, or the file would exist in both places.
  fs::FaultScope faults(R"(D:\Users\Public\Desktop\c.txt)", fs::Fault::kInUse);
  auto r = Apply({R"(D:\Users\Public\Desktop\c.txt)"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, 0);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_TRUE(r->errors[0].starts_with("c.txt：")) << r->errors[0];
  EXPECT_EQ(read(R"(D:\Users\Public\Desktop\c.txt)"), "c");
  EXPECT_FALSE(fs::Exists(std::string(kArchive) + R"(\文档\c.txt)"));
  EXPECT_FALSE(fs::Exists(kArchive)) << "a batch that moved nothing leaves no folders";
}

TEST(DeskorgRules, CategoriesSkippedNamesAndShortErrors) {
  struct {
    const char* name;
    const char* cat;
  } cats[] = {{"b.tar.gz", "压缩包"}, {"X.PDF", "文档"}, {"noext", "其他"}, {"a.unknown", "其他"},
              {"s.LNK", "快捷方式"}, {"v.rmvb", "视频"}, {"setup.msix", "安装包"}};
  for (const auto& c : cats) EXPECT_EQ(detail::Category(c.name), c.cat) << c.name;
  for (const char* n : {".DS_Store", "THUMBS.DB", "Desktop.ini", ".x", "~$a.docx"}) EXPECT_TRUE(detail::SkipName(n)) << n;
  // The prefix "~$" counts only at the start of a name.
  EXPECT_FALSE(detail::SkipName("a~$.docx"));

  // 18 bytes before the run of x, 78 in all: over the 60 that allow a cut at ": ", yet under the
  // 80 that would force a cut by length.
  std::string longColon = "rename C:\\a C:\\b: " + std::string(60, 'x');
  std::string chinese(78, 'a');
  chinese += "拒绝访问";  // byte 80 falls inside the first character
  struct {
    std::string in, out;
  } errs[] = {
      {longColon, std::string(60, 'x')},  // the drive's colon is not the separator
      {"short: text", "short: text"},
      {":" + std::string(90, 'y'), ":" + std::string(79, 'y')},
      {chinese, std::string(78, 'a')},
      {std::string(80, 'z'), std::string(80, 'z')},
  };
  for (const auto& e : errs) EXPECT_EQ(detail::ShortErr(e.in), e.out) << e.in;
}

}  // namespace
}  // namespace veltrane::deskorg
